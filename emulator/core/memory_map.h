// Where things lie in the STM32F401RE's address space, as the core maps it.
#pragma once

#include <cstdint>

namespace f401emu::memory_map {

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 512 * 1024;
inline constexpr std::uint32_t kBootAliasBase = 0x00000000;  // flash seen again at 0 (boot from flash)
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 96 * 1024;
// The processor's bit-band alias of SRAM: word n of the alias is bit n % 8 of SRAM byte n / 8
// (0x22000000 + 32 * byte offset + 4 * bit); only the part over the 96 KiB of SRAM is mapped.
inline constexpr std::uint32_t kSramBitBandBase = 0x22000000;
inline constexpr std::uint32_t kSramBitBandSize = kSramSize * 32;
// System memory: bootloader ROM, OTP, device ID and calibration words (the first 32 KiB),
// and the page of the option bytes. The board answers them (the core maps them to the board
// like the peripherals). The reserved space between and after them holds nothing: an access
// there is a bus error, as anywhere else outside the memory map (a stack that overflows the
// bottom of SRAM runs into it).
inline constexpr std::uint32_t kSystemMemoryBase = 0x1FFF0000;
inline constexpr std::uint32_t kSystemMemorySize = 0x00008000;
inline constexpr std::uint32_t kOptionBytesPage = 0x1FFFC000;
inline constexpr std::uint32_t kOptionBytesPageSize = 0x00001000;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000;  // APB1, APB2, AHB1, AHB2
inline constexpr std::uint32_t kPeripheralSize = 0x20000000;
inline constexpr std::uint32_t kPpbBase = 0xE0000000;  // private peripheral bus
inline constexpr std::uint32_t kPpbSize = 0x00100000;
inline constexpr std::uint32_t kScsBase = 0xE000E000;  // system control space: NVIC, SysTick, SCB
inline constexpr std::uint32_t kScsSize = 0x1000;
inline constexpr std::uint32_t kSysTickOffset = 0x010;  // within the system control space
// A branch to 0xF0000000 or above in handler mode is an exception return (EXC_RETURN).
inline constexpr std::uint32_t kExcReturnBase = 0xF0000000;

inline bool in_flash(std::uint32_t a) { return a - kFlashBase < kFlashSize; }
inline bool in_boot_alias(std::uint32_t a) { return a < kFlashSize; }
inline bool in_sram(std::uint32_t a) { return a - kSramBase < kSramSize; }
inline bool in_peripherals(std::uint32_t a) { return a - kPeripheralBase < kPeripheralSize; }
inline bool in_ppb(std::uint32_t a) { return a - kPpbBase < kPpbSize; }
inline bool in_sram_bit_band(std::uint32_t a) { return a - kSramBitBandBase < kSramBitBandSize; }
// The regions of the default memory map that never hold code: peripheral (0x40000000),
// device (0xA0000000) and system (0xE0000000). A fetch there is a MemManage fault.
inline bool execute_never(std::uint32_t a) { return (a >= 0x40000000u && a < 0x60000000u) || a >= 0xA0000000u; }

}  // namespace f401emu::memory_map
