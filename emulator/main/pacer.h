// Keeps simulated time in step with the wall clock for --speed realtime. The run loop asks,
// after each slice, how long to wait before the next one. A board that falls behind (a slow
// stretch, the process stopped with ^Z) picks up from the present instead of racing to
// make up the lost time.
#pragma once

#include "sim/scheduler.h"

#include <chrono>

namespace f401emu {

class RealtimePacer {
public:
    using Clock = std::chrono::steady_clock;

    // The most the board may lag behind the wall clock before the lag is forgiven.
    static constexpr std::chrono::milliseconds kMaxLag{200};

    RealtimePacer(Cycle start_cycle, Clock::time_point start_wall) : start_cycle_(start_cycle), start_wall_(start_wall)
    {
    }

    // Time to wait at wall time `now` before simulating past cycle `simulated`.
    std::chrono::nanoseconds wait_before(Cycle simulated, Clock::time_point now);

private:
    Cycle start_cycle_;
    Clock::time_point start_wall_;
};

}  // namespace f401emu
