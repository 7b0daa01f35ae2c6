// Events that the models and the core report as they happen.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>
#include <functional>

namespace f401emu {

// For tests, the benchmark and the signal trace.
enum class TraceEvent : std::uint8_t {
    DmaTcif0Set,       // DMA2 stream 0 transfer complete: the sample-ready flag rises (arg: value moved)
    UsartDrWrite,      // a byte written to USART2->DR (arg: byte)
    UsartTcSet,        // USART2 transmission complete: the last frame left the line
    UsartTxFrame,      // a frame finished on the TX line (arg: byte)
    UsartRxByte,       // a frame received into DR (arg: byte)
    UsartOverrun,      // ORE set: a received byte was lost
    AdcConversionEnd,  // ADC1 end of conversion (arg: 12-bit result)
    ExceptionEntry,    // arg: exception number (16 + IRQ for device interrupts)
    ExceptionReturn,   // arg: exception number
    // The signal trace's events. Frame starts carry the frame's bits (see FrameStart).
    UsartTxFrameStart,  // USART2 starts shifting a data frame out on TX (arg: FrameStart::pack)
    RxFrameStart,       // a frame for USART2 starts on the RX line, PA3 (arg: FrameStart::pack)
    DmaTcif0Cleared,    // the firmware cleared TCIF0 through DMA2->LIFCR
    AdcEoc,             // ADC1 EOC changed (arg: the new level)
    AdcDrRead,          // ADC1->DR read by the bus, CPU or DMA (arg: value read)
    GpioOdrChanged,     // a write to GPIOx->ODR or BSRR (arg: the new ODR); only GPIOA on this board
    Tim2OcRef,          // OCxREF of TIMn changed, n = 2 to 5 in order (arg: channel 1..4 << 1 | level)
    Tim3OcRef,
    Tim4OcRef,
    Tim5OcRef,
    Tim2CntRead,  // TIMn->CNT read by the bus, n = 2 to 5 in order (arg: value read)
    Tim3CntRead,
    Tim4CntRead,
    Tim5CntRead,
    IdleStart,  // the idle fast-forward found the program polling with nothing to do, since `when`
    IdleEnd,    // ... and lets it run again at `when` (announced when the jump is made)
    PinLevel,   // a pin of the chip changed level (arg: PinLevelArg::pack)
    BusLine,    // an SPI or I2C line changes at `when` (arg: the trace's bus signal index << 1 | level)
};

// A pin's level change as the trace announces it: port (A = 0 ... H = 7), pin, level.
struct PinLevelArg {
    static constexpr std::uint32_t pack(unsigned port, unsigned pin, bool level)
    {
        return (port << 5) | (pin << 1) | (level ? 1u : 0u);
    }
    static constexpr unsigned port(std::uint32_t arg) { return arg >> 5; }
    static constexpr unsigned pin(std::uint32_t arg) { return (arg >> 1) & 15u; }
    static constexpr bool level(std::uint32_t arg) { return (arg & 1u) != 0; }
};

// A serial frame as the trace announces it at its start: the data (8 or 9 bits), how many
// data bits follow the start bit, and the length of one bit. The stop bits need
// no announcement: the line stays high after the last data bit until the next start bit.
struct FrameStart {
    std::uint16_t data;
    unsigned data_bits;    // 8 or 9
    std::uint64_t bit_ps;  // bit time in picoseconds, to 1/16 ns up to 65 us, coarser beyond

    // The bit time goes in 20 bits of 1/16 ns times 1, 16, 256 or 4096 (a 2-bit scale): exact
    // for a whole number of 16 MHz cycles up to 1048 of them, to 1 ns up to 1 ms (954 baud),
    // to 128 ns up to 268 ms (4 baud).
    static std::uint32_t pack(std::uint16_t data, unsigned data_bits, std::uint64_t bit_ps)
    {
        std::uint64_t v = (bit_ps * 2 + 62) / 125;  // 1/16 ns
        std::uint32_t scale = 0;
        while (v >= (1u << 20) && scale < 3) {
            v = (v + 8) >> 4;
            ++scale;
        }
        if (v >= (1u << 20)) {
            v = (1u << 20) - 1;
        }
        return (data & 0x1FFu) | (data_bits == 9 ? 1u << 9 : 0u) | (scale << 10) | static_cast<std::uint32_t>(v << 12);
    }
    static FrameStart unpack(std::uint32_t arg)
    {
        const std::uint64_t v = std::uint64_t{arg >> 12} << (4 * ((arg >> 10) & 3u));
        return {static_cast<std::uint16_t>(arg & 0x1FFu), (arg & (1u << 9)) != 0 ? 9u : 8u, v * 125 / 2};
    }
};

using TraceFn = std::function<void(TraceEvent, Cycle, std::uint32_t)>;

}  // namespace f401emu
