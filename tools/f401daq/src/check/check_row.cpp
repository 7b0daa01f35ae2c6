#include "check/check_row.h"

#include <algorithm>
#include <cstdio>

namespace f401daq::check {

const char* verdict_json(Verdict v)
{
    switch (v) {
    case Verdict::Pass: return "pass";
    case Verdict::Fail: return "fail";
    case Verdict::NotChecked: return "not checked";
    case Verdict::Info: return "info";
    }
    return "?";
}

// The same words, a failure in capitals so that it stands out in the table.
const char* verdict_text(Verdict v) { return v == Verdict::Fail ? "FAIL" : verdict_json(v); }

namespace {

// Characters on the screen: UTF-8 continuation bytes ("±") take no column of their own.
std::size_t columns(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s) {
        n += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    return n;
}

}  // namespace

std::string format_table(const std::vector<CheckRow>& rows)
{
    std::size_t w_name = 5;
    std::size_t w_meas = 8;
    std::size_t w_exp = 8;
    std::vector<const CheckRow*> table;
    std::vector<const CheckRow*> info;
    for (const auto& r : rows) {
        (r.verdict == Verdict::Info ? info : table).push_back(&r);
    }
    for (const auto* rp : table) {
        const CheckRow& r = *rp;
        w_name = std::max(w_name, columns(r.name));
        w_meas = std::max(w_meas, columns(r.measured));
        w_exp = std::max(w_exp, columns(r.expected));
    }
    auto pad = [](const std::string& s, std::size_t w) {
        return s + std::string(w > columns(s) ? w - columns(s) : 0, ' ');
    };
    std::string out =
        pad("check", w_name) + "  " + pad("measured", w_meas) + "  " + pad("expected", w_exp) + "  result\n";
    for (const auto* rp : table) {
        const CheckRow& r = *rp;
        out += pad(r.name, w_name) + "  " + pad(r.measured, w_meas) + "  " + pad(r.expected, w_exp) + "  " +
               verdict_text(r.verdict) + "\n";
    }
    bool any_note = false;
    for (const auto* rp : table) {
        if (rp->note.empty()) {
            continue;
        }
        if (!any_note) {
            out += "\n";
            any_note = true;
        }
        out += rp->name + ": " + rp->note + "\n";
    }
    // Figures shown for information only, not judged, below the table.
    for (const auto* rp : info) {
        out += "\n" + rp->name + " (information, not judged): " + rp->measured;
        if (!rp->note.empty()) {
            out += "; " + rp->note;
        }
        out += "\n";
    }
    return out;
}

std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string ms_text(double ticks) { return fixed(ticks / 10.0, 1) + " ms"; }

std::string seconds_text4(double ticks) { return fixed(ticks / 10000.0, 4) + " s"; }

std::string printable(const std::string& line)
{
    std::string out;
    for (unsigned char c : line) {
        if (out.size() >= 40) {
            out += "...";
            break;
        }
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace f401daq::check
