// Register addresses of the STM32F401xE blocks that the system tests peek and poke, from the
// device's memory map and the register descriptions of its reference manual. They are kept
// here, apart from the firmware's own register header and the models' maps, so that a wrong
// address on either side shows up in a test instead of being mirrored.
#pragma once

#include <cstdint>

namespace f401sys::reg {

inline constexpr std::uint32_t kTim2 = 0x40000000;
inline constexpr std::uint32_t kTim4 = 0x40000800;
inline constexpr std::uint32_t kTim5 = 0x40000C00;
inline constexpr std::uint32_t kTimCr1 = 0x00;
inline constexpr std::uint32_t kTimCnt = 0x24;
inline constexpr std::uint32_t kTimPsc = 0x28;
inline constexpr std::uint32_t kTimArr = 0x2C;
inline constexpr std::uint32_t kTimCcmr2 = 0x1C;
inline constexpr std::uint32_t kTimCcer = 0x20;
inline constexpr std::uint32_t kTimCcr4 = 0x40;
inline constexpr std::uint32_t kTimCr1Cen = 1u << 0;

inline constexpr std::uint32_t kUsart2 = 0x40004400;
inline constexpr std::uint32_t kUsartBrr = 0x08;
inline constexpr std::uint32_t kUsartCr1 = 0x0C;

inline constexpr std::uint32_t kPwr = 0x40007000;
inline constexpr std::uint32_t kPwrCr = 0x00;

inline constexpr std::uint32_t kGpioa = 0x40020000;
inline constexpr std::uint32_t kGpioModer = 0x00;
inline constexpr std::uint32_t kGpioAfrl = 0x20;

inline constexpr std::uint32_t kRcc = 0x40023800;
inline constexpr std::uint32_t kRccCfgr = 0x08;
inline constexpr std::uint32_t kRccAhb1enr = 0x30;
inline constexpr std::uint32_t kRccApb1enr = 0x40;
inline constexpr std::uint32_t kRccApb2enr = 0x44;

inline constexpr std::uint32_t kFlashIf = 0x40023C00;
inline constexpr std::uint32_t kFlashAcr = 0x00;

inline constexpr std::uint32_t kAdc1 = 0x40012000;
inline constexpr std::uint32_t kAdcCr2 = 0x08;
inline constexpr std::uint32_t kAdcSmpr2 = 0x10;

inline constexpr std::uint32_t kDma2 = 0x40026400;
inline constexpr std::uint32_t kDmaS0Cr = 0x10;
inline constexpr std::uint32_t kDmaS0Ndtr = 0x14;
inline constexpr std::uint32_t kDmaS0Par = 0x18;
inline constexpr std::uint32_t kDmaS0M0ar = 0x1C;
inline constexpr std::uint32_t kAdc1Dr = kAdc1 + 0x4C;

inline constexpr std::uint32_t kSysTickLoad = 0xE000E014;

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramEnd = 0x20018000;

}  // namespace f401sys::reg
