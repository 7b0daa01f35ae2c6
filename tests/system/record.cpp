/*
 * Converts records to and from text, with the parser checking shape, then ranges, and finally
 * comparing against the formatter's own output.
 */
#include "record.h"

#include <cstdio>
#include <regex>

namespace f401sys {

std::string format_record(std::uint32_t count, int value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%4d.%04d, %d;\n", static_cast<int>(count / 10000),
                  static_cast<int>(count % 10000), value);
    return text;
}

std::optional<Record> parse_record(std::string_view line)
{
    static const std::regex shape(R"(^[ 0-9]{4}\.[0-9]{4}, -?[0-9]+;\n$)");
    // The longest valid record has 18 characters, so the size limit just keeps overlong input from
    // the regex.
    if (line.size() > 24 || !std::regex_match(line.begin(), line.end(), shape)) {
        return std::nullopt;
    }
    const std::string text(line);
    // Fixed columns: seconds at 0, fraction at 5, value at 11. Base 10 keeps a fraction such as
    // "0012" from being read as octal.
    const long seconds = std::strtol(text.substr(0, 4).c_str(), nullptr, 10);
    const long fraction = std::strtol(text.substr(5, 4).c_str(), nullptr, 10);
    const long value = std::strtol(text.c_str() + 11, nullptr, 10);
    if (seconds > 3599 || value < -4095 || value > 4095) {
        return std::nullopt;
    }
    Record r;
    r.count = static_cast<std::uint32_t>(seconds * 10000 + fraction);
    r.value = static_cast<int>(value);
    // The shape allows "0 12", "  07" or "-0"; printing the fields back rejects them.
    if (format_record(r.count, r.value) != text) {
        return std::nullopt;
    }
    return r;
}

}  // namespace f401sys
