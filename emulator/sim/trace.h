// Events that the models and the core report as they happen.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>
#include <functional>

namespace f401emu {

// For tests and the benchmark.
enum class TraceEvent : std::uint8_t {
    DmaTcif0Set,      // DMA2 stream 0 transfer complete: the sample-ready flag rises (arg: value moved)
    UsartDrWrite,     // a byte written to USART2->DR (arg: byte)
    UsartTcSet,       // USART2 transmission complete: the last frame left the line
    UsartTxFrame,     // a frame finished on the TX line (arg: byte)
    UsartRxByte,      // a frame received into DR (arg: byte)
    UsartOverrun,     // ORE set: a received byte was lost
    AdcConversionEnd, // ADC1 end of conversion (arg: 12-bit result)
    ExceptionEntry,   // arg: exception number (16 + IRQ for device interrupts)
    ExceptionReturn,  // arg: exception number
    IdleStart,        // the CPU polls idly or sleeps from here on (arg: 1 sleeping in WFI/WFE, 0 polling)
    IdleEnd,          // the CPU runs code again (or takes an exception)
};

using TraceFn = std::function<void(TraceEvent, Cycle, std::uint32_t)>;

}  // namespace f401emu
