#include "pacer.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

namespace f401emu {
namespace {

using namespace std::chrono_literals;
using Clock = RealtimePacer::Clock;

TEST(RealtimePacer, WaitsUntilTheWallClockCatchesUp)
{
    const Clock::time_point t0{};
    RealtimePacer pacer(0, t0);
    EXPECT_EQ(pacer.wait_before(2 * kTicksPerSecond / 1000, t0), 2ms);  // 2 ms simulated at once
    EXPECT_EQ(pacer.wait_before(2 * kTicksPerSecond / 1000, t0 + 500us), 1500us);
    EXPECT_EQ(pacer.wait_before(2 * kTicksPerSecond / 1000, t0 + 3ms), 0ns);  // behind: go on
    EXPECT_EQ(pacer.wait_before(kTicksPerSecond, t0 + 250ms), 750ms);
    EXPECT_EQ(pacer.wait_before(hsi_cycles(1), t0), 62ns);  // one 16 MHz cycle, 62.5 ns
}

TEST(RealtimePacer, ForgivesALongLagInsteadOfRacing)
{
    const Clock::time_point t0{};
    RealtimePacer pacer(0, t0);
    // Stopped for 5 s with 1 s simulated: from now on it keeps pace again from the present.
    EXPECT_EQ(pacer.wait_before(kTicksPerSecond, t0 + 5s), 0ns);
    EXPECT_EQ(pacer.wait_before(kTicksPerSecond + kTicksPerSecond / 100, t0 + 5s), 10ms);
    // A lag within the limit is made up.
    RealtimePacer small(0, t0);
    EXPECT_EQ(small.wait_before(kTicksPerSecond, t0 + 1s + 100ms), 0ns);
    EXPECT_EQ(small.wait_before(kTicksPerSecond + kTicksPerSecond / 10, t0 + 1s + 100ms), 0ns);
    EXPECT_EQ(small.wait_before(kTicksPerSecond + kTicksPerSecond / 5, t0 + 1s + 100ms), 100ms);
}

TEST(RealtimePacer, CountsFromItsStartCycle)
{
    const Clock::time_point t0{};
    RealtimePacer pacer(kTicksPerSecond * 10, t0);
    EXPECT_EQ(pacer.wait_before(kTicksPerSecond * 10, t0), 0ns);
    EXPECT_EQ(pacer.wait_before(kTicksPerSecond * 11, t0), 1s);
}

}  // namespace
}  // namespace f401emu
