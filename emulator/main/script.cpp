#include "script.h"

#include "file_checks.h"

#include "excerpt.h"
#include "number.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace f401emu {

std::string unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) {
            throw std::invalid_argument("a lone '\\' ends the text (write \\\\ for a backslash)");
        }
        switch (text[i]) {
        case 'r': out += '\r'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case '\\': out += '\\'; break;
        case 'x': {
            const int hi = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                throw std::invalid_argument("\\x needs two hex digits, as in \\x0d");
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        default:
            throw std::invalid_argument("unknown escape \\" + excerpt(text.substr(i, 1)) +
                                        " (use \\r, \\n, \\t, \\\\ or \\xHH)");
        }
    }
    return out;
}

std::vector<ScriptEntry> parse_script(std::istream& in, const std::string& name)
{
    std::vector<ScriptEntry> entries;
    std::string raw;
    int number = 0;
    double last_seconds = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);  // a file saved with CR LF line ends
        }
        line = trim(line);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const auto fail = [&](const std::string& why) {
            throw std::runtime_error(name + ":" + std::to_string(number) + ": " + why);
        };
        const auto gap = line.find_first_of(" \t");
        const std::string_view time_text = line.substr(0, gap);
        const auto seconds = parse_real(time_text);
        if (!seconds) {
            fail(quoted_excerpt(time_text) + " is not a time in seconds (write 'SECONDS TEXT', e.g. '0.5 start\\r')");
        }
        if (*seconds < 0) {
            fail("time " + excerpt(time_text) + " is negative");
        }
        if (*seconds > 1e11) {
            fail("time " + excerpt(time_text) + " is too far away");
        }
        if (*seconds < last_seconds) {
            fail("time " + excerpt(time_text) + " is before the previous line's; times must not decrease");
        }
        if (gap == std::string_view::npos) {
            fail("no text after the time " + excerpt(time_text));
        }
        const std::string_view text = trim(line.substr(gap));
        if (!text.empty() && text.front() == '@') {
            if (text != "@button press" && text != "@button release" && text != "@reset") {
                fail(quoted_excerpt(text) +
                     " is no board action (@button press, @button release or @reset; "
                     "write \\x40 for an '@' sent on the line)");
            }
            last_seconds = *seconds;
            entries.push_back({from_seconds(*seconds),
                               {},
                               number,
                               text == "@reset"          ? ScriptEntry::Kind::ResetButton
                               : text == "@button press" ? ScriptEntry::Kind::ButtonPress
                                                         : ScriptEntry::Kind::ButtonRelease});
            continue;
        }
        std::string bytes;
        try {
            bytes = unescape(text);
        } catch (const std::invalid_argument& e) {
            fail(e.what());
        }
        last_seconds = *seconds;
        entries.push_back({from_seconds(*seconds), std::move(bytes), number});
    }
    return entries;
}

std::vector<ScriptEntry> load_script(const std::string& path)
{
    std::istringstream in(read_text_file(path, "the script"));
    return parse_script(in, path);
}

}  // namespace f401emu
