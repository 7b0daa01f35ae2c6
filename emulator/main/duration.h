// Simulated-time durations as the command line writes them: "10s", "250ms", "1.5s", "2m",
// "500us", "1h"; a bare number is seconds.
#pragma once

#include "sim/time_units.h"

#include <string_view>

namespace f401emu {

// The duration in the board's time units, rounded to the nearest. Throws std::invalid_argument
// with a message that says what is accepted.
Cycle parse_duration(std::string_view text);

}  // namespace f401emu
