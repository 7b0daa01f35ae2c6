#include "board_trace.h"

namespace f401emu {

namespace {

constexpr std::uint32_t kUsart2Exception = 16 + 38;
constexpr std::uint32_t kSysTickException = 15;
constexpr unsigned kPa5 = 5;
constexpr unsigned kPc13 = 13;
constexpr unsigned kPortA = 0;
constexpr unsigned kPortC = 2;

}  // namespace

BoardTrace::BoardTrace(VcdWriter& out, SignalSet signals, Cycle start, std::string_view comment) : out_(out)
{
    for (const SignalInfo& s : known_signals()) {
        vars_[static_cast<std::size_t>(s.id)] = has(signals, s.id) ? out_.add(s.name, s.width, s.initial) : -1;
    }
    out_.start("board", comment, ns_of(start));
}

void BoardTrace::later(int var, std::uint64_t ns, std::uint32_t value) { later_.push({ns, seq_++, var, value}); }

void BoardTrace::run_later_until(std::uint64_t ns)
{
    while (!later_.empty() && later_.top().ns <= ns) {
        const Later& l = later_.top();
        out_.change(l.ns, l.var, l.value);
        later_.pop();
    }
}

void BoardTrace::set(Signal s, Cycle when, std::uint32_t value)
{
    const int v = var(s);
    if (v < 0) {
        return;
    }
    const std::uint64_t ns = ns_of(when);
    run_later_until(ns);
    out_.change(ns, v, value);
}

// Start bit low, the data bits LSB first, then high (the stop bits and the idle line).
void BoardTrace::frame(Signal line, Cycle start, std::uint32_t arg)
{
    const int v = var(line);
    if (v < 0) {
        return;
    }
    const FrameStart f = FrameStart::unpack(arg);
    set(line, start, 0);
    // Bit edges at start + i bit times, to the nanosecond: bit_x16 is in 1/16 cycle, a cycle 62.5 ns.
    const std::uint64_t origin = start * 16;
    for (unsigned i = 1; i <= f.data_bits + 1; ++i) {
        const std::uint32_t level = i <= f.data_bits ? (f.data >> (i - 1)) & 1u : 1u;
        const std::uint64_t ns = ((origin + std::uint64_t{i} * f.bit_x16) * 125 + 16) / 32;
        later(v, ns, level);
    }
}

void BoardTrace::on_event(TraceEvent ev, Cycle when, std::uint32_t arg)
{
    switch (ev) {
    case TraceEvent::UsartTxFrameStart: frame(Signal::Pa2Usart2Tx, when, arg); break;
    case TraceEvent::RxFrameStart: frame(Signal::Pa3Usart2Rx, when, arg); break;
    case TraceEvent::DmaTcif0Set: set(Signal::Dma2S0Tcif, when, 1); break;
    case TraceEvent::DmaTcif0Cleared: set(Signal::Dma2S0Tcif, when, 0); break;
    case TraceEvent::AdcEoc: set(Signal::Adc1Eoc, when, arg); break;
    case TraceEvent::AdcDrRead: set(Signal::Adc1Dr, when, arg & 0xFFFu); break;
    case TraceEvent::Tim5CntRead: set(Signal::Tim5Cnt, when, arg); break;
    case TraceEvent::GpioOdrChanged: set(Signal::Pa5, when, (arg >> kPa5) & 1u); break;
    case TraceEvent::Tim4OcRef:
        if ((arg >> 1) == 4) {
            set(Signal::Tim4Oc4Ref, when, arg & 1u);
        }
        break;
    case TraceEvent::ExceptionEntry:
    case TraceEvent::ExceptionReturn: {
        const std::uint32_t level = ev == TraceEvent::ExceptionEntry ? 1 : 0;
        if (arg == kUsart2Exception) {
            set(Signal::IrqUsart2, when, level);
        } else if (arg == kSysTickException) {
            set(Signal::IrqSystick, when, level);
        }
        break;
    }
    case TraceEvent::BusLine: {
        // Published as each frame starts, for times up to its end: queued in time order.
        const std::size_t index = static_cast<std::size_t>(kFirstBusSignal) + (arg >> 1);
        if (index < kSignalCount && vars_[index] >= 0) {
            later(vars_[index], ns_of(when), arg & 1u);
        }
        break;
    }
    case TraceEvent::PinLevel: {
        const unsigned port = PinLevelArg::port(arg);
        const unsigned pin = PinLevelArg::pin(arg);
        if (port == kPortA && pin == kPa5) {
            set(Signal::Ld2, when, PinLevelArg::level(arg) ? 1 : 0);
        } else if (port == kPortC && pin == kPc13) {
            set(Signal::B1, when, PinLevelArg::level(arg) ? 1 : 0);
        }
        break;
    }
    case TraceEvent::IdleStart: set(Signal::CpuIdle, when, 1); break;
    case TraceEvent::IdleEnd:
        // Announced when the jump begins: the main loop runs again at `when`.
        if (var(Signal::CpuIdle) >= 0) {
            later(var(Signal::CpuIdle), ns_of(when), 0);
        }
        break;
    default: break;
    }
}

bool BoardTrace::finish(Cycle end)
{
    const std::uint64_t ns = ns_of(end);
    run_later_until(ns);
    return out_.finish(ns);
}

}  // namespace f401emu
