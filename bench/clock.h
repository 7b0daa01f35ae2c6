// The board's one clock: 16 MHz HSI cycles since reset.
#pragma once

#include "sim/scheduler.h"

namespace f401bench {

using f401emu::Cycle;

inline constexpr Cycle kCyclesPerSecond = f401emu::kHsiHz;
inline constexpr Cycle kCyclesPerMs = kCyclesPerSecond / 1000;
inline constexpr double kCyclesPerUs = 16.0;
// One 10-bit frame at USART2->BRR = 139: 139 cycles per bit, 86.875 us.
inline constexpr Cycle kFrameCycles = 1390;

}  // namespace f401bench
