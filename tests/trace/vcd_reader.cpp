/*
 * Reads the text of a dump into a VcdDump in one pass and throws at the first thing it does not
 * accept. The header lines fill a table from identifier codes to names, and $enddefinitions
 * switches the parser to the body. There each change is looked up in that table, checked against
 * the declared width and stored under its name with the latest timestamp. Start values and later
 * changes are kept apart, so edges() reports only changes that happened after the start.
 */
#include "vcd_reader.h"

#include <sstream>
#include <stdexcept>

namespace f401trace {

// An unknown name, or a variable that never changed, gives an empty result rather than an error.
// The value must match exactly, so for a vector this finds the times it took that whole value.
std::vector<std::uint64_t> VcdDump::edges(const std::string& name, std::uint32_t value) const
{
    std::vector<std::uint64_t> out;
    const auto it = changes.find(name);
    if (it != changes.end()) {
        for (const VcdChange& c : it->second) {
            if (c.value == value) {
                out.push_back(c.t);
            }
        }
    }
    return out;
}

VcdDump parse_vcd(const std::string& text)
{
    VcdDump d;
    // getline returns an unterminated last line like any other, so a cut could go unnoticed:
    // "#1000" cut to "#100" is still a valid timestamp.
    if (!text.empty() && text.back() != '\n') {
        throw std::runtime_error("the dump ends inside a line");
    }
    std::map<std::string, std::string> by_code;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    bool defs_done = false, in_dumpvars = false, have_time = false;
    std::uint64_t t = 0;
    // The lambda refers to n and line, so the message names the line being parsed at the time of
    // the call. It always throws, so the code after a failed check can rely on that check.
    const auto fail = [&](const std::string& what) {
        throw std::runtime_error("line " + std::to_string(n) + " '" + line + "': " + what);
    };
    while (std::getline(in, line)) {
        ++n;
        if (!defs_done) {
            std::istringstream w(line);
            std::string kw;
            w >> kw;
            if (kw == "$var") {
                std::string type, code, name, tail;
                unsigned width = 0;
                w >> type >> width >> code >> name;
                // Widths stop at 32 because values are held in a std::uint32_t.
                if (type != "wire" || width == 0 || width > 32 || code.empty() || name.empty()) {
                    fail("bad $var");
                }
                // Words between the name and $end, such as the range in "V [11:0] $end", are
                // skipped. If $end is missing, tail holds some other word and the next check
                // fails.
                while (w >> tail) {
                    if (tail == "$end") {
                        break;
                    }
                }
                if (tail != "$end" || by_code.count(code) != 0) {
                    fail("bad $var end or duplicate code");
                }
                by_code[code] = name;
                d.widths[name] = width;
                d.order.push_back(name);
            } else if (kw == "$timescale") {
                std::string a, b;
                w >> a >> b;
                d.timescale = a + " " + b;
            } else if (kw == "$scope") {
                std::string type;
                w >> type >> d.module;
            } else if (kw == "$enddefinitions") {
                defs_done = true;
            } else if (kw != "$version" && kw != "$comment" && kw != "$upscope" && kw != "$date") {
                fail("unexpected in the header");
            }
            // Header lines stop here, so the code below sees only lines after $enddefinitions.
            continue;
        }
        if (line.empty()) {
            fail("empty line");
        }
        if (line[0] == '#') {
            std::size_t used = 0;
            const std::uint64_t nt = std::stoull(line.substr(1), &used);
            // stoull stops at the first non-digit, so "#12x" has used = 2 while the line has 4
            // characters, and it is refused. have_time lets the first timestamp be 0, which would
            // otherwise fail against the initial t.
            if (used + 1 != line.size() || (have_time && nt <= t)) {
                fail("bad or non-increasing timestamp");
            }
            t = nt;
            have_time = true;
            d.end = t;
            continue;
        }
        if (line == "$dumpvars") {
            in_dumpvars = true;
            continue;
        }
        if (line == "$end") {
            if (!in_dumpvars) {
                fail("$end outside $dumpvars");
            }
            in_dumpvars = false;
            continue;
        }
        // The $dumpvars values need a timestamp in front of them as well.
        if (!have_time) {
            fail("a change before the first timestamp");
        }
        std::string code;
        std::uint32_t value = 0;
        unsigned bits = 0;
        if (line[0] == 'b') {
            const std::size_t sp = line.find(' ');
            // A space at index 1 would mean "b" without digits. For "b101 !" the space is at 4,
            // which gives bits = 3, value = 5 and the code "!".
            if (sp == std::string::npos || sp < 2) {
                fail("bad vector change");
            }
            for (std::size_t i = 1; i < sp; ++i) {
                if (line[i] != '0' && line[i] != '1') {
                    fail("not a binary digit");
                }
                // More than 32 digits would push the leading ones out of value, but the width
                // check below refuses such a line before the value is stored.
                value = (value << 1) | static_cast<std::uint32_t>(line[i] - '0');
            }
            bits = static_cast<unsigned>(sp - 1);
            code = line.substr(sp + 1);
        } else if (line[0] == '0' || line[0] == '1') {
            value = static_cast<std::uint32_t>(line[0] - '0');
            bits = 1;
            code = line.substr(1);
        } else {
            fail("not a value change");
        }
        const auto it = by_code.find(code);
        if (it == by_code.end()) {
            fail("unknown identifier code");
        }
        const unsigned width = d.widths[it->second];
        // One-bit variables must use the short form "1!" and wider ones the "b" form. Fewer digits
        // than the width are accepted, since leading zeros may be left out.
        if ((width == 1) != (line[0] != 'b') || bits > width) {
            fail("value does not fit the variable's width");
        }
        if (in_dumpvars) {
            d.initial[it->second] = value;
        } else {
            d.changes[it->second].push_back({t, value});
        }
    }
    if (!defs_done) {
        throw std::runtime_error("the dump has no $enddefinitions");
    }
    // This also catches a dump that ends before its $dumpvars block has given each variable a
    // value.
    for (const auto& [name, width] : d.widths) {
        if (d.initial.count(name) == 0) {
            throw std::runtime_error("no start value for " + name);
        }
    }
    return d;
}

}  // namespace f401trace
