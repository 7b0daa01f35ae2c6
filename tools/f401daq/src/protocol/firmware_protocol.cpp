#include "protocol/firmware_protocol.h"

#include <cctype>
#include <cstdio>

namespace f401daq {

double real_rate(int rate) { return 1000.0 / sample_period_ms(rate); }

std::string rate_line(int rate) { return "fvz=" + std::to_string(rate); }
std::string table_hz_line(int hz) { return "fper=" + std::to_string(hz); }
std::string start_line(Mode mode) { return mode == Mode::Adc ? "adc" : "start"; }

std::string unsendable_reason(std::string_view line)
{
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            return "contains a control character; the board ends a line at CR or LF and the "
                   "tool adds the CR itself";
        }
    }
    if (line.size() > kMaxCommandChars) {
        return "is " + std::to_string(line.size()) + " characters long; the board takes at most " +
               std::to_string(kMaxCommandChars);
    }
    return "";
}

namespace {

// The interpreter reads the argument like "%d" would: blanks skipped, an optional sign, the
// digits; anything after them is ignored. Returns false when no number can be read.
bool scan_int(std::string_view s, long long& out)
{
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        ++i;
    }
    std::size_t start = i;
    long long v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        if (v < 100000000000LL) {
            v = v * 10 + (s[i] - '0');
        }
        ++i;
    }
    if (i == start) {
        return false;
    }
    out = neg ? -v : v;
    return true;
}

std::string range_warning(std::string_view line, std::string_view key, int lo, int hi)
{
    long long n = 0;
    if (!scan_int(line.substr(key.size()), n) || n < lo || n > hi) {
        return "'" + std::string(line) + "' has no number from " + std::to_string(lo) + " to " + std::to_string(hi) +
               " after " + std::string(key) + "; the board ignores it";
    }
    return "";
}

}  // namespace

std::string ignored_reason(std::string_view line)
{
    // The interpreter compares the start of the line with each keyword (case-sensitive).
    for (std::string_view key : {"adc", "tim_rst", "stop", "start"}) {
        if (line.substr(0, key.size()) == key) {
            return "";
        }
    }
    if (line.substr(0, 4) == "fvz=") {
        return range_warning(line, "fvz=", kRateMin, kRateMax);
    }
    if (line.substr(0, 5) == "fper=") {
        return range_warning(line, "fper=", kTableHzMin, kTableHzMax);
    }
    return "'" + std::string(line) +
           "' does not start with a command the board knows (adc, start, stop, tim_rst, fvz=N, "
           "fper=N); the board ignores it";
}

std::string format_rate(double per_second)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", per_second);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') {
        s.pop_back();
    }
    if (!s.empty() && s.back() == '.') {
        s.pop_back();
    }
    return s;
}

}  // namespace f401daq
