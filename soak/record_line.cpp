#include "record_line.h"

#include <algorithm>

namespace soak {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A decimal number without leading zeros (a lone "0" allowed), at most `maxDigits` long.
std::optional<int> plainNumber(std::string_view s, std::size_t maxDigits)
{
    if (s.empty() || s.size() > maxDigits || !std::all_of(s.begin(), s.end(), digit) || (s.size() > 1 && s[0] == '0')) {
        return std::nullopt;
    }
    int n = 0;
    for (char c : s) {
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

std::optional<RecordLine> parseRecordLine(std::string_view line)
{
    // 4 seconds characters, '.', 4 digits, ", ", at least one value character, ";\n".
    if (line.size() < 14 || line.size() > 18 || line.substr(line.size() - 2) != ";\n" || line[4] != '.' ||
        line.substr(9, 2) != ", ") {
        return std::nullopt;
    }
    const std::string_view secondsField = line.substr(0, 4);
    const std::size_t firstDigit = secondsField.find_first_not_of(' ');
    if (firstDigit == std::string_view::npos) {
        return std::nullopt;
    }
    const auto seconds = plainNumber(secondsField.substr(firstDigit), 4);
    const std::string_view fraction = line.substr(5, 4);
    if (!seconds || *seconds > 3599 || !std::all_of(fraction.begin(), fraction.end(), digit)) {
        return std::nullopt;
    }
    std::string_view valueField = line.substr(11, line.size() - 13);
    const bool negative = !valueField.empty() && valueField[0] == '-';
    if (negative) {
        valueField.remove_prefix(1);
    }
    const auto magnitude = plainNumber(valueField, 4);
    if (!magnitude || *magnitude > 4095 || (negative && *magnitude == 0)) {
        return std::nullopt;
    }
    RecordLine r;
    r.count = static_cast<std::uint32_t>(*seconds) * 10000U +
              static_cast<std::uint32_t>((fraction[0] - '0') * 1000 + (fraction[1] - '0') * 100 +
                                         (fraction[2] - '0') * 10 + (fraction[3] - '0'));
    r.value = negative ? -*magnitude : *magnitude;
    return r;
}

bool looksMixed(std::string_view line)
{
    return std::count(line.begin(), line.end(), '.') > 1 || std::count(line.begin(), line.end(), ';') > 1 ||
           std::count(line.begin(), line.end(), ',') > 1 || line.size() > 18;
}

}  // namespace soak
