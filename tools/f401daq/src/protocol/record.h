// One record of the board's stream, "%4d.%04d, %d;\n": the timestamp count in 0.1 ms ticks
// (seconds right-aligned in 4 characters, a full stop, 4 fraction digits), ", ", the value, ";".
#pragma once

#include "protocol/firmware_protocol.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace f401daq {

struct Record {
    std::int64_t ticks;  // 0 .. 35999999
    int value;
};

// Which values a line may carry: 0..4095 from the ADC, -4095..4095 from the sine table.
enum class ValueRange { Adc, Signed };
ValueRange value_range(Mode mode);

// Parses one line without its line feed. Anything that the firmware cannot have printed
// (other spacing, leading zeros, a CR, a value out of range, a partial line) gives nullopt.
std::optional<Record> parse_record(std::string_view line, ValueRange range);

}  // namespace f401daq
