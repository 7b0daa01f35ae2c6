#include "pacer.h"

namespace f401emu {

std::chrono::nanoseconds RealtimePacer::wait_before(Cycle simulated, Clock::time_point now)
{
    const Cycle elapsed = simulated > start_cycle_ ? simulated - start_cycle_ : 0;
    // The board's time is in picoseconds.
    const auto due = start_wall_ + std::chrono::nanoseconds(static_cast<std::int64_t>(elapsed / 1000));
    if (due > now) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(due - now);
    }
    if (now - due > kMaxLag) {
        start_cycle_ = simulated;
        start_wall_ = now;
    }
    return std::chrono::nanoseconds::zero();
}

}  // namespace f401emu
