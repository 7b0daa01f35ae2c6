// Which core registers (bit n = Rn; 13 SP, 14 LR, 15 PC) a Thumb-2 instruction may write.
// Conservative: an encoding not recognised here writes all of them.
#pragma once

#include <cstdint>

namespace f401emu {

inline constexpr std::uint16_t kAllRegisters = 0xFFFF;

std::uint16_t written_registers(std::uint16_t hw1, std::uint16_t hw2);

}  // namespace f401emu
