#include "protocol/record.h"

namespace f401daq {

ValueRange value_range(Mode mode) { return mode == Mode::Adc ? ValueRange::Adc : ValueRange::Signed; }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits as "%d" prints them: at least one, no leading zero unless the number is 0.
std::optional<int> parse_plain_uint(std::string_view s)
{
    if (s.empty() || s.size() > 4 || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    int v = 0;
    for (char c : s) {
        if (!is_digit(c)) {
            return std::nullopt;
        }
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

std::optional<Record> parse_record(std::string_view line, ValueRange range)
{
    // Shortest "   0.0000, 0;" is 13 characters, longest "3599.9999, -4095;" 17.
    if (line.size() < 13 || line.size() > 17) {
        return std::nullopt;
    }
    std::size_t first = 0;
    while (first < 4 && line[first] == ' ') {
        ++first;
    }
    if (first == 4) {
        return std::nullopt;
    }
    auto seconds = parse_plain_uint(line.substr(first, 4 - first));
    if (!seconds || *seconds > 3599 || line[4] != '.') {
        return std::nullopt;
    }
    int fraction = 0;
    for (std::size_t i = 5; i < 9; ++i) {
        if (!is_digit(line[i])) {
            return std::nullopt;
        }
        fraction = fraction * 10 + (line[i] - '0');
    }
    if (line[9] != ',' || line[10] != ' ' || line.back() != ';') {
        return std::nullopt;
    }
    std::string_view v = line.substr(11, line.size() - 12);
    bool negative = !v.empty() && v[0] == '-';
    if (negative) {
        v.remove_prefix(1);
    }
    auto magnitude = parse_plain_uint(v);
    if (!magnitude || *magnitude > 4095 || (negative && (*magnitude == 0 || range == ValueRange::Adc))) {
        return std::nullopt;
    }
    return Record{static_cast<std::int64_t>(*seconds) * kTicksPerSecond + fraction,
                  negative ? -*magnitude : *magnitude};
}

}  // namespace f401daq
