// The SysTick timer at 0xE000E010: a 24-bit down-counter clocked by the processor clock
// (CLKSOURCE = 1) or by the external reference HCLK/8 (CLKSOURCE = 0). The counter is
// computed from the core's cycle count (HCLK cycles) when read; a wrap that must raise the
// exception is posted to the scheduler at the time HCLK reaches it.
#pragma once

#include "sim/scheduler.h"
#include "sim/time_units.h"

#include <cstdint>
#include <functional>

namespace f401emu {

class SysTick {
public:
    // `pend` pends the SysTick exception (number 15).
    // `hclk` is the core's clock; every `now` below is a count of its cycles.
    SysTick(Scheduler& sched, const ClockDomain& hclk, std::function<void()> pend);
    ~SysTick();
    SysTick(const SysTick&) = delete;
    SysTick& operator=(const SysTick&) = delete;

    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(ctrl_, reload_, frozen_, countflag_, zero_at_, last_zero_, wrap_event_, wrap_posted_);
    }

    // Offsets from 0xE000E010. A read of CTRL clears COUNTFLAG unless `debugger` is set.
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value, Cycle now, bool debugger = false);
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value, Cycle now);
    static bool holds(std::uint32_t offset) { return offset < 0x10; }

    // Whether a read gives the same value and has no effect until the next scheduled event.
    bool read_is_stable(std::uint32_t offset, Cycle now);

    bool running() const { return ctrl_ & kEnable; }
    // HCLK changed its rate: the posted wrap moves to the time the new rate reaches it.
    void clock_changed() { post_wrap(); }
    // The cycle of the next transition to 0 while counting, else kNever.
    Cycle next_zero() const { return running() ? zero_at_ : kNever; }

    static constexpr std::uint32_t kEnable = 1u << 0;
    static constexpr std::uint32_t kTickInt = 1u << 1;
    static constexpr std::uint32_t kClkSource = 1u << 2;
    static constexpr std::uint32_t kCountFlag = 1u << 16;
    // NOREF = 0 (the HCLK/8 reference exists), SKEW = 1 (TENMS is no exact 10 ms), and TENMS
    // fixed at 10500: 1 ms of the 10.5 MHz reference with HCLK at 84 MHz.
    static constexpr std::uint32_t kCalib = (1u << 30) | 10500u;

private:
    Cycle divider() const { return (ctrl_ & kClkSource) ? 1 : 8; }
    Cycle next_edge(Cycle t) const { return (t / divider() + 1) * divider(); }
    std::uint32_t value_at(Cycle t) const;
    void catch_up(Cycle t);
    void start(Cycle now);
    void post_wrap();
    void cancel_wrap();

    Scheduler& sched_;
    const ClockDomain& hclk_;
    std::function<void()> pend_;
    std::uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE (COUNTFLAG kept apart)
    std::uint32_t reload_ = 0;
    std::uint32_t frozen_ = 0;  // VAL while stopped
    bool countflag_ = false;
    Cycle zero_at_ = kNever;    // while running
    Cycle last_zero_ = kNever;  // the counter read 0 then, until the next clock edge
    Scheduler::Id wrap_event_ = 0;
    bool wrap_posted_ = false;
};

}  // namespace f401emu
