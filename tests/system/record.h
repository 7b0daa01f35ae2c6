// One record of the board's output stream, "%4d.%04d, %d;\n": a timestamp count in 0.1 ms
// units and one value. The parser accepts exactly what that format prints for a count in
// 0..35999999 and a value in -4095..4095, and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace f401sys {

inline constexpr std::uint32_t kTimestampWrap = 36'000'000;  // counts per 3600 s cycle

struct Record {
    std::uint32_t count = 0;  // seconds * 10000 + fraction
    int value = 0;
};

// `line` includes its final line feed.
std::optional<Record> parse_record(std::string_view line);

// The text a record with these fields must have on the line.
std::string format_record(std::uint32_t count, int value);

// Forward distance from one timestamp count to a later one, across the 3600 s wrap.
inline std::uint32_t count_delta(std::uint32_t from, std::uint32_t to)
{
    return to >= from ? to - from : kTimestampWrap - from + to;
}

}  // namespace f401sys
