// The board's time base, in one place. Simulated time (`Cycle`, sim/scheduler.h) is one 64-bit
// count of a unit fine enough for every clock of the tree; code converts with these helpers
// and with ClockDomain, and never assumes that one unit is one cycle of some clock.
#pragma once

#include "scheduler.h"

#include <cmath>
#include <cstdint>

namespace f401emu {

// Units of simulated time per second.
inline constexpr Cycle kTicksPerSecond = kTimeUnitsPerSecond;

constexpr Cycle from_seconds(double s) { return static_cast<Cycle>(s * static_cast<double>(kTicksPerSecond) + 0.5); }
constexpr double to_seconds(Cycle t) { return static_cast<double>(t) / static_cast<double>(kTicksPerSecond); }
constexpr Cycle from_us(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000); }
constexpr Cycle from_ms(std::uint64_t ms) { return ms * (kTicksPerSecond / 1'000); }

// The time `n` cycles of a clock of `hz` take, rounded up to the next unit: the moment the
// n-th cycle has ended, counted from the clock's epoch.
constexpr Cycle cycles_to_time(std::uint64_t n, std::uint64_t hz)
{
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * kTicksPerSecond;
    return static_cast<Cycle>((num + hz - 1) / hz);
}
// How many whole cycles of a clock of `hz` fit into `t` units from its epoch.
constexpr std::uint64_t time_to_cycles(Cycle t, std::uint64_t hz)
{
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * hz / kTicksPerSecond);
}
// `n` cycles of the 16 MHz internal oscillator: for tests and for durations the manual gives
// in HSI cycles.
constexpr Cycle hsi_cycles(std::uint64_t n) { return cycles_to_time(n, kHsiHz); }

// One clock domain: a clock whose frequency can change at run time. Its cycle count is
// exact across changes: each change starts a new epoch at the moment of the change.
class ClockDomain {
public:
    explicit ClockDomain(std::uint64_t hz = kHsiHz) : hz_(hz), period_(whole_period(hz)) {}
    std::uint64_t hz() const { return hz_; }
    // The time and the cycle count of the last change (0, 0 before any).
    Cycle epoch_time() const { return epoch_time_; }
    std::uint64_t epoch_cycles() const { return epoch_cycles_; }
    // Cycles of this clock elapsed by time t (t at or after the last change).
    std::uint64_t cycles_at(Cycle t) const
    {
        return epoch_cycles_ + (period_ != 0 ? (t - epoch_time_) / period_ : time_to_cycles(t - epoch_time_, hz_));
    }
    // The time at which cycle count n is reached (n at or after the count at the last change).
    Cycle time_of(std::uint64_t n) const
    {
        return epoch_time_ + (period_ != 0 ? (n - epoch_cycles_) * period_ : cycles_to_time(n - epoch_cycles_, hz_));
    }
    // The first cycle count whose time is at or after t (t at or after the last change):
    // the cycle at which something due at t is seen by this clock. kNever stays kNever.
    std::uint64_t cycles_reaching(Cycle t) const
    {
        if (t == kNever) {
            return kNever;
        }
        const std::uint64_t n = cycles_at(t);
        return time_of(n) < t ? n + 1 : n;
    }
    // The clock runs at `hz` from time t on.
    void set_hz(std::uint64_t hz, Cycle t)
    {
        epoch_cycles_ = cycles_at(t);
        epoch_time_ = t;
        hz_ = hz;
        period_ = whole_period(hz);
    }
    template <class Ar>
    void state(Ar& ar)
    {
        ar(hz_, period_, epoch_time_, epoch_cycles_);
    }

private:
    // The period in units when it is a whole number of them (16 MHz: 62,500 ps), else 0: the
    // conversions then need no 128-bit division.
    static constexpr Cycle whole_period(std::uint64_t hz)
    {
        return hz != 0 && kTicksPerSecond % hz == 0 ? kTicksPerSecond / hz : 0;
    }

    std::uint64_t hz_;
    Cycle period_;
    Cycle epoch_time_ = 0;
    std::uint64_t epoch_cycles_ = 0;
};

}  // namespace f401emu
