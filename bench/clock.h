// The benchmark's clock: 16 MHz HSI cycles since reset, the clock the image runs on (its core,
// its timers and its USART). The board counts in its own time units; Session converts.
#pragma once

#include "sim/time_units.h"

namespace f401bench {

using f401emu::Cycle;

inline constexpr Cycle kCyclesPerSecond = f401emu::kHsiHz;
inline constexpr Cycle kCyclesPerMs = kCyclesPerSecond / 1000;
inline constexpr double kCyclesPerUs = 16.0;
// One 10-bit frame at USART2->BRR = 139: 139 cycles per bit, 86.875 us.
inline constexpr Cycle kFrameCycles = 1390;

inline Cycle cycles_of(Cycle board_time) { return f401emu::time_to_cycles(board_time, f401emu::kHsiHz); }
inline Cycle time_of(Cycle cycles) { return f401emu::hsi_cycles(cycles); }

}  // namespace f401bench
