// SysTick on its own, on a bare scheduler and a core clock (HCLK) of 16 MHz unless a test
// changes it; times in the tests are HCLK cycles. The counter computed from the cycle count, the
// exception at each 1 -> 0 transition, COUNTFLAG read-to-clear, writes to VAL, LOAD changes
// at the next reload, and the HCLK/8 reference clock.
#include "core/systick.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using f401emu::Cycle;
using f401emu::Scheduler;
using f401emu::SysTick;

constexpr std::uint32_t kCtrl = 0x0;
constexpr std::uint32_t kLoad = 0x4;
constexpr std::uint32_t kVal = 0x8;
constexpr std::uint32_t kCalib = 0xC;

class SysTickTimer : public ::testing::Test {
protected:
    std::uint32_t rd(std::uint32_t off, bool debugger = false)
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(st.read(off, 4, v, now(), debugger));
        return v;
    }
    void wr(std::uint32_t off, std::uint32_t v) { ASSERT_TRUE(st.write(off, 4, v, now())); }
    // The core's cycle count now (the core stands at the scheduler's time).
    Cycle now() const { return hclk.cycles_reaching(sched.now()); }
    // To HCLK cycle t.
    void run_to(Cycle t)
    {
        const Cycle until = hclk.time_of(t);
        while (sched.next_deadline() <= until) {
            sched.advance(sched.next_deadline());
            sched.run_due();
        }
        sched.advance(until);
    }
    Scheduler sched;
    f401emu::ClockDomain hclk{f401emu::kHsiHz};
    std::vector<Cycle> pends;
    SysTick st{sched, hclk, [this] { pends.push_back(now()); }};
};

TEST_F(SysTickTimer, ExceptionEveryReloadPlusOneCycles)
{
    wr(kLoad, 15999);
    wr(kVal, 0);
    wr(kCtrl, 7);  // processor clock, interrupt, enable
    run_to(16000 * 5 + 10);
    ASSERT_EQ(pends.size(), 5u);
    for (std::size_t k = 0; k < pends.size(); ++k) {
        EXPECT_EQ(pends[k], 16000 * (k + 1)) << k;
    }
}

TEST_F(SysTickTimer, CounterCountsDownFromReload)
{
    wr(kLoad, 999);
    wr(kCtrl, 5);  // enabled without interrupt
    run_to(1);
    EXPECT_EQ(rd(kVal), 999u) << "the first clock reloads";
    run_to(101);
    EXPECT_EQ(rd(kVal), 899u);
    run_to(1000);
    EXPECT_EQ(rd(kVal), 0u);
    run_to(1001);
    EXPECT_EQ(rd(kVal), 999u);
    EXPECT_TRUE(pends.empty()) << "TICKINT is clear";
}

TEST_F(SysTickTimer, CountflagIsClearedByReadingCtrl)
{
    wr(kLoad, 99);
    wr(kCtrl, 5);
    run_to(50);
    EXPECT_EQ(rd(kCtrl) & SysTick::kCountFlag, 0u);
    run_to(150);
    EXPECT_EQ(rd(kCtrl, true) & SysTick::kCountFlag, SysTick::kCountFlag) << "a debugger read leaves it";
    EXPECT_EQ(rd(kCtrl) & SysTick::kCountFlag, SysTick::kCountFlag);
    EXPECT_EQ(rd(kCtrl) & SysTick::kCountFlag, 0u) << "read to clear";
    EXPECT_TRUE(st.read_is_stable(kCtrl, now()));
    EXPECT_FALSE(st.read_is_stable(kVal, now()));
}

TEST_F(SysTickTimer, WritingValClearsItWithoutAnException)
{
    wr(kLoad, 99);
    wr(kCtrl, 7);
    run_to(50);
    wr(kVal, 12345);  // any value: the counter becomes 0
    EXPECT_EQ(rd(kVal), 0u);
    EXPECT_EQ(rd(kCtrl) & SysTick::kCountFlag, 0u);
    run_to(51);
    EXPECT_EQ(rd(kVal), 99u);
    run_to(151);
    ASSERT_EQ(pends.size(), 1u);
    EXPECT_EQ(pends[0], 150u);
}

TEST_F(SysTickTimer, NewReloadActsAtTheNextWrap)
{
    wr(kLoad, 99);
    wr(kCtrl, 7);
    run_to(30);
    wr(kLoad, 9);
    run_to(200);
    // First zero at 100 with the old count; then periods of 10.
    ASSERT_GE(pends.size(), 3u);
    EXPECT_EQ(pends[0], 100u);
    EXPECT_EQ(pends[1], 110u);
    EXPECT_EQ(pends[2], 120u);
}

TEST_F(SysTickTimer, StoppingFreezesAndRestartingContinues)
{
    wr(kLoad, 999);
    wr(kCtrl, 7);
    run_to(401);
    wr(kCtrl, 6);  // disabled
    const std::uint32_t frozen = rd(kVal);
    EXPECT_EQ(frozen, 599u);
    run_to(5000);
    EXPECT_EQ(rd(kVal), frozen);
    EXPECT_TRUE(pends.empty());
    wr(kCtrl, 7);
    run_to(5000 + 599 + 1);
    ASSERT_EQ(pends.size(), 1u);
    EXPECT_EQ(pends[0], 5599u);
}

TEST_F(SysTickTimer, ReferenceClockIsAnEighth)
{
    wr(kLoad, 9);
    wr(kCtrl, 3);  // HCLK/8, interrupt, enable
    run_to(200);
    ASSERT_GE(pends.size(), 2u);
    EXPECT_EQ(pends[1] - pends[0], 80u);
    // RM0368 10.1.2: TENMS fixed to 10500 (1 ms at HCLK / 8 with HCLK at 84 MHz); PM0214
    // 4.5.4: NOREF reads 0 (a reference clock is provided), SKEW reads 1.
    EXPECT_EQ(rd(kCalib), 0x40002904u);
}

TEST_F(SysTickTimer, ZeroReloadStopsTheWraps)
{
    wr(kLoad, 0);
    wr(kCtrl, 7);
    run_to(10'000);
    EXPECT_TRUE(pends.empty());
    EXPECT_EQ(sched.next_deadline(), f401emu::kNever);
}

}  // namespace
