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
// Within 64 bits (n up to about 18 million seconds' worth of units) the same sums need no
// 128-bit division.
constexpr Cycle cycles_to_time(std::uint64_t n, std::uint64_t hz)
{
    std::uint64_t num64 = 0;
    if (!__builtin_mul_overflow(n, kTicksPerSecond, &num64) && num64 <= ~std::uint64_t{0} - hz) {
        return (num64 + hz - 1) / hz;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(n) * kTicksPerSecond;
    return static_cast<Cycle>((num + hz - 1) / hz);
}
// How many whole cycles of a clock of `hz` fit into `t` units from its epoch.
constexpr std::uint64_t time_to_cycles(Cycle t, std::uint64_t hz)
{
    std::uint64_t num64 = 0;
    if (!__builtin_mul_overflow(t, hz, &num64)) {
        return num64 / kTicksPerSecond;
    }
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(t) * hz / kTicksPerSecond);
}
// `n` cycles of the 16 MHz internal oscillator: for tests and for durations the manual gives
// in HSI cycles.
constexpr Cycle hsi_cycles(std::uint64_t n) { return cycles_to_time(n, kHsiHz); }

// One clock domain: a clock whose frequency can change at run time, and stop (0 Hz). Its
// cycle count is exact across changes: each change starts a new epoch at the moment of the
// change.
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
    // A stopped clock (0 Hz) reaches no count beyond the one it stopped at: kNever.
    Cycle time_of(std::uint64_t n) const
    {
        if (period_ != 0) {
            return epoch_time_ + (n - epoch_cycles_) * period_;
        }
        if (hz_ == 0) {
            return n <= epoch_cycles_ ? epoch_time_ : kNever;
        }
        return epoch_time_ + cycles_to_time(n - epoch_cycles_, hz_);
    }
    // The first cycle count whose time is at or after t (t at or after the last change):
    // the cycle at which something due at t is seen by this clock. kNever stays kNever, and a
    // stopped clock reaches no time after it stopped.
    // The last two times asked for are remembered with their answers: the core asks for the
    // same deadline again at every peripheral access until the event is due, and each answer
    // costs a division.
    std::uint64_t cycles_reaching(Cycle t) const
    {
        // The pair not asked for last is the one replaced: a deadline asked again and again
        // stays while the times in between come and go.
        if (t == reached_[0].time) {
            next_reached_ = 1;
            return reached_[0].cycles;
        }
        if (t == reached_[1].time) {
            next_reached_ = 0;
            return reached_[1].cycles;
        }
        std::uint64_t n = kNever;
        if (t != kNever && !(hz_ == 0 && t > epoch_time_)) {
            n = cycles_at(t);
            n = time_of(n) < t ? n + 1 : n;
        }
        reached_[next_reached_] = Reached{t, n};
        next_reached_ ^= 1u;
        return n;
    }
    // The clock runs at `hz` from time t on.
    void set_hz(std::uint64_t hz, Cycle t)
    {
        epoch_cycles_ = cycles_at(t);
        epoch_time_ = t;
        hz_ = hz;
        period_ = whole_period(hz);
        forget_reached();
    }
    template <class Ar>
    void state(Ar& ar)
    {
        ar(hz_, period_, epoch_time_, epoch_cycles_);
        forget_reached();
    }

private:
    // The period in units when it is a whole number of them (16 MHz: 62,500 ps), else 0: the
    // conversions then need no 128-bit division.
    static constexpr Cycle whole_period(std::uint64_t hz)
    {
        return hz != 0 && kTicksPerSecond % hz == 0 ? kTicksPerSecond / hz : 0;
    }

    // kNever reaches kNever whatever the clock: an answer that is never wrong, so the
    // remembered pairs start (and start again after a change) as that.
    struct Reached {
        Cycle time = kNever;
        std::uint64_t cycles = kNever;
    };
    void forget_reached()
    {
        reached_[0] = reached_[1] = Reached{};
        next_reached_ = 0;
    }

    std::uint64_t hz_;
    Cycle period_;
    Cycle epoch_time_ = 0;
    std::uint64_t epoch_cycles_ = 0;
    mutable Reached reached_[2];
    mutable unsigned next_reached_ = 0;
};

}  // namespace f401emu
