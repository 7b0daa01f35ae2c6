#pragma once
// One line of the board's output read as a record, "%4d.%04d, %d;\n": exactly what that
// format prints for a timestamp count of 0..35999999 and a value of -4095..4095. The parser
// is f401daq's (tools/f401daq/src/protocol/record.h); this is the soak's view of its result.
#include <cstdint>
#include <optional>
#include <string_view>

namespace soak {

inline constexpr std::uint32_t kCountWrap = 36'000'000;  // 3600 s of 0.1 ms counts

struct RecordLine {
    std::uint32_t count = 0;  // seconds * 10000 + ten-thousandths
    int value = 0;
};

// `line` ends with its line feed.
std::optional<RecordLine> parseRecordLine(std::string_view line);

// Two records run into each other: more than one field separator or end mark on one line.
bool looksMixed(std::string_view line);

}  // namespace soak
