#include "pacer.h"

namespace f401emu {

std::chrono::nanoseconds RealtimePacer::wait_before(Cycle simulated, Clock::time_point now)
{
    const Cycle elapsed = simulated > start_cycle_ ? simulated - start_cycle_ : 0;
    // 16 MHz cycles are 62.5 ns each: 125 ns per 2 cycles keeps the conversion exact.
    const auto due = start_wall_ + std::chrono::nanoseconds(static_cast<std::int64_t>(elapsed / 2 * 125 + (elapsed % 2) * 62));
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
