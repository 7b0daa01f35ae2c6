#include "wwdg.h"

namespace f401emu {

namespace {

constexpr std::uint32_t kT6 = 0x40;
constexpr std::uint64_t kLap = 0x80;  // the 7-bit counter's period

}  // namespace

// The window watchdog takes half-word and word accesses.
const DeclaredRegister Wwdg::kRegisters[] = {
    {.offset = CR,
     .name = "CR",
     .reset = kCrReset,
     .writable = CR_T | CR_WDGA,
     .widths = Widths::HalfWordAndWord,
     .on_read = reads<&Wwdg::read_cr>,
     .on_write = writes<&Wwdg::write_cr>},
    {.offset = CFR,
     .name = "CFR",
     .reset = kCfrReset,
     .writable = CFR_W | CFR_WDGTB | CFR_EWI,
     .widths = Widths::HalfWordAndWord,
     .on_write = writes<&Wwdg::write_cfr>},
    {.offset = SR,
     .name = "SR",
     .clear_by_0 = SR_EWIF,
     .widths = Widths::HalfWordAndWord,
     .on_write = writes<&Wwdg::write_sr>},
};

Wwdg::Wwdg(Scheduler& sched, ClockHz pclk1, IrqLine irq)
    : RegisterBlock("WWDG", std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      pclk1_(std::move(pclk1)),
      irq_(irq)
{
    reset();
}

void Wwdg::reset()
{
    if (event_ != 0) {
        sched_.cancel(event_);
        event_ = 0;
    }
    reset_registers();
    clock_ = ClockDomain(0);
    clock_.set_hz(tick_hz(), sched_.now());
    base_cycles_ = clock_.cycles_at(sched_.now());
    base_count_ = kCrReset;
    update_irq();
    schedule();
}

std::uint64_t Wwdg::tick_hz() const
{
    if (!clock_enabled() || !pclk1_) {
        return 0;
    }
    return pclk1_();
}

std::uint64_t Wwdg::divisor() const { return std::uint64_t{kPclkPerTick} << CFR_WDGTB.get(stored(CFR)); }

std::uint64_t Wwdg::count_at(Cycle t) const
{
    const std::uint64_t ticks = clock_.hz() == 0 ? 0 : (clock_.cycles_at(t) - base_cycles_) / divisor();
    // base_count_ is kept well above any number of ticks a run can have (see rebase).
    return base_count_ - ticks;
}

// The counter holds `count` from the last tick boundary on: the prescaler runs on in its
// phase, so a reload written between two ticks is counted down at the next one.
void Wwdg::rebase(std::uint64_t count)
{
    if (clock_.hz() != 0) {
        const std::uint64_t now = clock_.cycles_at(sched_.now());
        base_cycles_ += (now - base_cycles_) / divisor() * divisor();
    }
    // Whole laps above zero, so the count never wraps below zero.
    base_count_ = (count & (kLap - 1)) + (std::uint64_t{1} << 56);
    schedule();
}

std::uint32_t Wwdg::counter() { return static_cast<std::uint32_t>(count_at(sched_.now()) & (kLap - 1)); }

void Wwdg::clock_changed()
{
    const std::uint64_t count = count_at(sched_.now());
    clock_.set_hz(tick_hz(), sched_.now());
    rebase(count);
}

void Wwdg::clock_gate_will_change()
{
    const std::uint64_t count = count_at(sched_.now());
    base_count_ = count;
}

void Wwdg::clock_changed_gate(bool on)
{
    (void)on;
    const std::uint64_t count = base_count_;
    clock_.set_hz(tick_hz(), sched_.now());
    rebase(count);
}

std::uint32_t Wwdg::read_cr(std::uint32_t mask)
{
    (void)mask;
    return CR_T.put(stored(CR), counter());
}

void Wwdg::write_cr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = stored(CR);
    const bool active = (old & CR_WDGA) != 0;
    // WDGA is set by software and cleared only by a reset.
    std::uint32_t next = merge(old, v, mask, CR_T | CR_WDGA);
    if (active) {
        next |= CR_WDGA;
    }
    const bool writes_t = (mask & CR_T) != 0;
    const std::uint32_t now_t = counter();
    stored(CR) = next;
    if (writes_t) {
        // A reload while the counter is above the window resets the chip, as does T6 = 0.
        // The window is checked against a watchdog already running: the write that sets
        // WDGA loads the counter whatever it held.
        if ((active && now_t > CFR_W.get(stored(CFR))) || ((next & CR_WDGA) != 0 && (next & CR_T6) == 0)) {
            request_reset();
            return;
        }
        rebase(CR_T.get(next));
    } else {
        schedule();
    }
}

void Wwdg::write_cfr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint64_t count = count_at(sched_.now());
    const std::uint32_t old = stored(CFR);
    std::uint32_t next = store(declared(CFR), v, mask);
    // EWI is cleared only by a reset once set.
    if ((old & CFR_EWI) != 0) {
        next |= CFR_EWI;
        stored(CFR) = next;
    }
    clock_.set_hz(tick_hz(), sched_.now());
    if (CFR_WDGTB.get(old) != CFR_WDGTB.get(next)) {
        base_cycles_ = clock_.cycles_at(sched_.now());  // the prescaler starts again
    }
    rebase(count);
    update_irq();
}

void Wwdg::write_sr(std::uint32_t v, std::uint32_t mask)
{
    store(declared(SR), v, mask);
    update_irq();
}

// The next moment something happens: the counter reaching 0x40 (EWIF) or passing to 0x3F
// (the reset, once WDGA is set).
void Wwdg::schedule()
{
    if (event_ != 0) {
        sched_.cancel(event_);
        event_ = 0;
    }
    if (clock_.hz() == 0) {
        return;
    }
    const std::uint64_t count = count_at(sched_.now());
    const std::uint32_t t = static_cast<std::uint32_t>(count & (kLap - 1));
    // Ticks until T reads 0x40, and until it reads 0x3F.
    const std::uint64_t to_40 = t >= kT6 ? t - kT6 : t + kLap - kT6;
    const std::uint64_t to_3f = to_40 + 1;
    const bool ewi = (stored(CFR) & CFR_EWI) != 0;
    const bool active = (stored(CR) & CR_WDGA) != 0;
    std::uint64_t ticks = 0;
    if (ewi && (to_40 > 0 || !active)) {
        ticks = to_40 == 0 ? kLap : to_40;
    }
    if (active && (ticks == 0 || to_3f < ticks)) {
        ticks = to_3f;
    }
    if (ticks == 0) {
        return;  // neither the interrupt nor the reset armed: nothing to watch
    }
    const std::uint64_t elapsed = (clock_.cycles_at(sched_.now()) - base_cycles_) / divisor();
    const Cycle when = clock_.time_of(base_cycles_ + (elapsed + ticks) * divisor());
    event_ = sched_.post(when, [this, when] {
        event_ = 0;
        on_event(when);
    });
}

void Wwdg::on_event(Cycle when)
{
    const auto t = static_cast<std::uint32_t>(count_at(when) & (kLap - 1));
    if (t == kT6 && (stored(CFR) & CFR_EWI) != 0) {
        stored(SR) |= SR_EWIF;
        update_irq();
    }
    if (t == kT6 - 1 && (stored(CR) & CR_WDGA) != 0) {
        request_reset();
        return;
    }
    schedule();
}

void Wwdg::request_reset()
{
    if (reset_request_) {
        reset_request_(ResetCause::WindowWatchdog);
    } else {
        unmodelled("the system reset it requests (no reset path wired)");
    }
}

void Wwdg::update_irq() { irq_.set((stored(SR) & SR_EWIF) != 0 && (stored(CFR) & CFR_EWI) != 0); }

}  // namespace f401emu
