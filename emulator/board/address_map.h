// The memory map of the emulated board's peripherals, in one place: each block's name, base
// address, size of its address window, the RCC enable bit that clocks it and its interrupt
// lines. Everything else in 0x40000000..0x5FFFFFFF is unclaimed. The MCU debug component
// on the external private peripheral bus is the device's too, so it is listed here.
#pragma once

#include "periph/rcc.h"

#include <array>
#include <cstdint>

namespace f401emu {

enum class BlockId {
    Tim2,
    Tim4,
    Tim5,
    Usart2,
    Pwr,
    Adc1,
    AdcCommon,
    Gpioa,
    Rcc,
    Flash,
    Dma2,
    Dbgmcu,
    Syscfg,
    Exti,
    Gpiob,
    Gpioc,
    Gpiod,
    Gpioe,
    Gpioh,
    Crc,
    Usart1,
    Usart6,
    Dma1,
    Spi1,
    Spi2,
    Spi3,
    Spi4,
    I2c1,
    I2c2,
    I2c3,
    Tim1,
    Tim3,
    Tim9,
    Tim10,
    Tim11,
    Rtc,
    Wwdg,
    Iwdg,
};

struct BlockInfo {
    BlockId id;
    const char* name;
    std::uint32_t base;
    std::uint32_t size;
    bool gated;  // clocked by the RCC enable bit below; else always clocked
    Rcc::Bus bus;
    unsigned enable_bit;
    std::array<int, 8> irqs;  // device interrupt lines, -1 where none
};

inline constexpr int kNoIrq = -1;
inline constexpr std::array<int, 8> kNone{kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq};
inline constexpr std::array<int, 8> irq(int n) { return {n, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq}; }

// In address order.
inline constexpr auto kAddressMap = std::to_array<BlockInfo>({
    {BlockId::Tim2, "TIM2", 0x40000000, 0x400, true, Rcc::Bus::Apb1, 0, irq(28)},
    {BlockId::Tim3, "TIM3", 0x40000400, 0x400, true, Rcc::Bus::Apb1, 1, irq(29)},
    {BlockId::Tim4, "TIM4", 0x40000800, 0x400, true, Rcc::Bus::Apb1, 2, irq(30)},
    {BlockId::Tim5, "TIM5", 0x40000C00, 0x400, true, Rcc::Bus::Apb1, 3, irq(50)},
    // The RTC's interrupts (wake-up 3, alarm 41, tamper and timestamp 2) come through EXTI
    // lines 22, 17 and 21; its registers answer without an enable bit (the backup domain).
    {BlockId::Rtc,
     "RTC",
     0x40002800,
     0x400,
     false,
     Rcc::Bus::Apb1,
     0,
     {3, 41, 2, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq}},
    {BlockId::Wwdg, "WWDG", 0x40002C00, 0x400, true, Rcc::Bus::Apb1, 11, irq(0)},
    {BlockId::Iwdg, "IWDG", 0x40003000, 0x400, false, Rcc::Bus::Apb1, 0, kNone},
    {BlockId::Spi2, "SPI2", 0x40003800, 0x400, true, Rcc::Bus::Apb1, 14, irq(36)},
    {BlockId::Spi3, "SPI3", 0x40003C00, 0x400, true, Rcc::Bus::Apb1, 15, irq(51)},
    {BlockId::Usart2, "USART2", 0x40004400, 0x400, true, Rcc::Bus::Apb1, 17, irq(38)},
    {BlockId::I2c1,
     "I2C1",
     0x40005400,
     0x400,
     true,
     Rcc::Bus::Apb1,
     21,
     {31, 32, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq}},
    {BlockId::I2c2,
     "I2C2",
     0x40005800,
     0x400,
     true,
     Rcc::Bus::Apb1,
     22,
     {33, 34, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq}},
    {BlockId::I2c3,
     "I2C3",
     0x40005C00,
     0x400,
     true,
     Rcc::Bus::Apb1,
     23,
     {72, 73, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq, kNoIrq}},
    {BlockId::Pwr, "PWR", 0x40007000, 0x400, true, Rcc::Bus::Apb1, 28, kNone},
    // TIM1's lines: break (shared with TIM9), update (TIM10), trigger and commutation (TIM11),
    // capture/compare.
    {BlockId::Tim1,
     "TIM1",
     0x40010000,
     0x400,
     true,
     Rcc::Bus::Apb2,
     0,
     {24, 25, 26, 27, kNoIrq, kNoIrq, kNoIrq, kNoIrq}},
    {BlockId::Usart1, "USART1", 0x40011000, 0x400, true, Rcc::Bus::Apb2, 4, irq(37)},
    {BlockId::Usart6, "USART6", 0x40011400, 0x400, true, Rcc::Bus::Apb2, 5, irq(71)},
    {BlockId::Adc1, "ADC1", 0x40012000, 0x300, true, Rcc::Bus::Apb2, 8, irq(18)},
    {BlockId::AdcCommon, "ADC common", 0x40012300, 0x100, true, Rcc::Bus::Apb2, 8, kNone},
    {BlockId::Spi1, "SPI1", 0x40013000, 0x400, true, Rcc::Bus::Apb2, 12, irq(35)},
    {BlockId::Spi4, "SPI4", 0x40013400, 0x400, true, Rcc::Bus::Apb2, 13, irq(84)},
    {BlockId::Syscfg, "SYSCFG", 0x40013800, 0x400, true, Rcc::Bus::Apb2, 14, kNone},
    // EXTI has no clock enable; its interrupt lines are listed in its model (Exti::kIrqOfLine).
    {BlockId::Exti, "EXTI", 0x40013C00, 0x400, false, Rcc::Bus::Apb2, 0, kNone},
    {BlockId::Tim9, "TIM9", 0x40014000, 0x400, true, Rcc::Bus::Apb2, 16, irq(24)},
    {BlockId::Tim10, "TIM10", 0x40014400, 0x400, true, Rcc::Bus::Apb2, 17, irq(25)},
    {BlockId::Tim11, "TIM11", 0x40014800, 0x400, true, Rcc::Bus::Apb2, 18, irq(26)},
    {BlockId::Gpioa, "GPIOA", 0x40020000, 0x400, true, Rcc::Bus::Ahb1, 0, kNone},
    {BlockId::Gpiob, "GPIOB", 0x40020400, 0x400, true, Rcc::Bus::Ahb1, 1, kNone},
    {BlockId::Gpioc, "GPIOC", 0x40020800, 0x400, true, Rcc::Bus::Ahb1, 2, kNone},
    {BlockId::Gpiod, "GPIOD", 0x40020C00, 0x400, true, Rcc::Bus::Ahb1, 3, kNone},
    {BlockId::Gpioe, "GPIOE", 0x40021000, 0x400, true, Rcc::Bus::Ahb1, 4, kNone},
    {BlockId::Gpioh, "GPIOH", 0x40021C00, 0x400, true, Rcc::Bus::Ahb1, 7, kNone},
    {BlockId::Crc, "CRC", 0x40023000, 0x400, true, Rcc::Bus::Ahb1, 12, kNone},
    {BlockId::Rcc, "RCC", 0x40023800, 0x400, false, Rcc::Bus::Ahb1, 0, irq(5)},
    {BlockId::Flash, "FLASH", 0x40023C00, 0x400, false, Rcc::Bus::Ahb1, 0, irq(4)},
    {BlockId::Dma1, "DMA1", 0x40026000, 0x400, true, Rcc::Bus::Ahb1, 21, {11, 12, 13, 14, 15, 16, 17, 47}},
    {BlockId::Dma2, "DMA2", 0x40026400, 0x400, true, Rcc::Bus::Ahb1, 22, {56, 57, 58, 59, 60, 68, 69, 70}},
    {BlockId::Dbgmcu, "DBGMCU", 0xE0042000, 0x400, false, Rcc::Bus::Ahb1, 0, kNone},
});

// The peripheral region of the bus: accesses here that no block claims are reported.
inline constexpr std::uint32_t kPeripheralRegionBase = 0x40000000;
inline constexpr std::uint32_t kPeripheralRegionEnd = 0x60000000;

// The bit-band alias of the first MiB of the peripheral region: each word of the alias is
// one bit of a peripheral register (alias 0x42000000 + 32 * byte offset + 4 * bit).
inline constexpr std::uint32_t kPeripheralBitBandBase = 0x42000000;
inline constexpr std::uint32_t kPeripheralBitBandSize = 0x02000000;
inline constexpr std::uint32_t kBitBandTargetBase = 0x40000000;

// The core's block on the private peripheral bus that holds addr, for a report of an access
// nobody answers there ("FPB", "MPU", "TPIU", ...); nullptr outside that bus.
const char* private_bus_block(std::uint32_t addr);

const BlockInfo& block_info(BlockId b);
// The block whose window holds addr, or nullptr.
const BlockInfo* block_at(std::uint32_t addr);

}  // namespace f401emu
