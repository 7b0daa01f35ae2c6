// General-purpose timer: reset values, the buffered prescaler with its undivided first
// period, immediate and preloaded auto-reload, counter writes, widths, one-pulse mode,
// software updates, flags and interrupts, OCxREF in the compare modes and the trigger output.
#include "harness.h"

#include <algorithm>

#include "periph/general_purpose_timer.h"
#include "sim/time_units.h"

namespace f401emu::test {
namespace {

using Tim = GeneralPurposeTimer;
constexpr int kIrq = 30;

// The times in these tests count cycles of the 16 MHz HSI, whatever the board's time unit.
void run_to(Scheduler& s, std::uint64_t hsi) { run_until(s, hsi_cycles(hsi)); }
std::uint64_t now_hsi(const Scheduler& s) { return time_to_cycles(s.now(), kHsiHz); }

struct Edge {
    bool level;
    Cycle when;
    bool operator==(const Edge&) const = default;
};

class TimerTest : public ::testing::Test {
protected:
    Tim make(Tim::Width w)
    {
        return Tim("TIM", w, 0, sched, [this] { return hz; }, {&lines, kIrq});
    }

    std::uint32_t cnt(Tim& t) { return rd(t, Tim::CNT); }

    // TIM4 as the sample trigger is set up: PSC 15999, ARR 99, PWM mode 2 on channel 4 with
    // CCR4 = 1, output on, counter on.
    void sample_trigger(Tim& t)
    {
        wr(t, Tim::PSC, 15999);
        wr(t, Tim::ARR, 99);
        set_bits(t, Tim::CCMR2, 7u << 12);
        wr(t, Tim::CCR4, 1);
        set_bits(t, Tim::CCER, 1u << 12);
        set_bits(t, Tim::CR1, Tim::CR1_CEN);
    }

    std::uint64_t hz = kHsiHz;
    Scheduler sched;
    FakeIrqLines lines;
};

TEST_F(TimerTest, ResetValuesPerWidth)
{
    Tim t16 = make(Tim::Width::Bits16);
    Tim t32 = make(Tim::Width::Bits32);
    EXPECT_EQ(rd(t16, Tim::ARR), 0xFFFFu);
    EXPECT_EQ(rd(t32, Tim::ARR), 0xFFFFFFFFu);
    for (std::uint32_t off : {Tim::CR1, Tim::CR2, Tim::SMCR, Tim::DIER, Tim::SR, Tim::EGR, Tim::CCMR1, Tim::CCMR2,
                              Tim::CCER, Tim::CNT, Tim::PSC, Tim::CCR1, Tim::CCR2, Tim::CCR3, Tim::CCR4, Tim::DCR}) {
        EXPECT_EQ(rd(t16, off), 0u) << std::hex << off;
        EXPECT_EQ(rd(t32, off), 0u) << std::hex << off;
    }
    std::uint32_t v = 0;
    EXPECT_FALSE(t16.read(Tim::OR, 4, v));  // no option register on this timer
    EXPECT_FALSE(t16.read(0x30, 4, v));     // RCR: advanced timers only
    Tim with_or("TIM2", Tim::Width::Bits32, 0x0C00, sched, [this] { return hz; }, {});
    wr(with_or, Tim::OR, 0xFFFFFFFF);
    EXPECT_EQ(rd(with_or, Tim::OR), 0x0C00u);
}

TEST_F(TimerTest, CounterHoldsUntilCenAndWhenCenIsCleared)
{
    Tim t = make(Tim::Width::Bits16);
    run_to(sched, 500);
    EXPECT_EQ(cnt(t), 0u);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 600);
    EXPECT_EQ(cnt(t), 100u);
    wr(t, Tim::CR1, 0);
    run_to(sched, 10'000);
    EXPECT_EQ(cnt(t), 100u);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 10'007);
    EXPECT_EQ(cnt(t), 107u);
}

TEST_F(TimerTest, FirstPeriodRunsUndividedAndThePrescalerLoadsAtItsUpdate)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::PSC, 15999);
    wr(t, Tim::ARR, 99);
    const Cycle t0 = 1000;
    run_to(sched, t0);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    EXPECT_EQ(t.active_prescaler(), 0u);
    run_to(sched, t0 + 99);
    EXPECT_EQ(cnt(t), 99u);
    EXPECT_EQ(rd(t, Tim::SR) & Tim::SR_UIF, 0u);
    run_to(sched, t0 + 100);  // 100 counts at 16 MHz: 6.25 us
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_NE(rd(t, Tim::SR) & Tim::SR_UIF, 0u);
    EXPECT_EQ(t.active_prescaler(), 15999u);
    run_to(sched, t0 + 100 + 15999);
    EXPECT_EQ(cnt(t), 0u);
    run_to(sched, t0 + 100 + 16000);
    EXPECT_EQ(cnt(t), 1u);
    run_to(sched, t0 + 100 + 100 * 16000);  // the first 100 ms period ends
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_EQ(t.update_events(), 2u);
}

TEST_F(TimerTest, APrescalerWrittenMidPeriodWaitsForTheNextUpdate)
{
    Tim t = make(Tim::Width::Bits32);
    wr(t, Tim::ARR, 1023);
    wr(t, Tim::PSC, 15624);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 1024);  // first table period: 64 us
    ASSERT_EQ(t.active_prescaler(), 15624u);
    run_to(sched, 1024 + 100 * 15625);
    ASSERT_EQ(cnt(t), 100u);
    wr(t, Tim::PSC, 1562);  // "fper=10"
    run_to(sched, 1024 + 1023 * 15625);
    EXPECT_EQ(cnt(t), 1023u);  // the old rate to the end of the period
    EXPECT_EQ(t.active_prescaler(), 15624u);
    const Cycle wrap = 1024 + 1024 * 15625;
    run_to(sched, wrap);
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_EQ(t.active_prescaler(), 1562u);
    run_to(sched, wrap + 10 * 1563);
    EXPECT_EQ(cnt(t), 10u);
}

TEST_F(TimerTest, AutoReloadActsAtOnceWithoutPreload)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 999);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 500);
    wr(t, Tim::ARR, 600);  // above the count: this period ends at 600
    run_to(sched, 601);
    EXPECT_EQ(cnt(t), 0u);
    run_to(sched, 601 + 300);
    wr(t, Tim::ARR, 100);  // below the count: on to 0xFFFF before the wrap
    run_to(sched, 601 + 0xFFFF);
    EXPECT_EQ(cnt(t), 0xFFFFu);
    run_to(sched, 601 + 0x10000);
    EXPECT_EQ(cnt(t), 0u);
    run_to(sched, 601 + 0x10000 + 101);
    EXPECT_EQ(cnt(t), 0u);  // now periods of 101
}

TEST_F(TimerTest, AutoReloadWithPreloadWaitsForTheUpdate)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 999);
    set_bits(t, Tim::CR1, Tim::CR1_ARPE | Tim::CR1_CEN);
    run_to(sched, 500);
    wr(t, Tim::ARR, 100);
    run_to(sched, 999);
    EXPECT_EQ(cnt(t), 999u);
    run_to(sched, 1000 + 100);
    EXPECT_EQ(cnt(t), 100u);
    run_to(sched, 1000 + 101);
    EXPECT_EQ(cnt(t), 0u);
}

TEST_F(TimerTest, CounterWriteKeepsThePrescalersOwnDivider)
{
    Tim t = make(Tim::Width::Bits16);
    sample_trigger(t);
    run_to(sched, 100);  // first update: prescaler now 15999
    run_to(sched, 100 + 5 * 16000 + 6000);
    ASSERT_EQ(cnt(t), 5u);
    wr(t, Tim::ARR, 9);  // "fvz=100"
    wr(t, Tim::CNT, 0);
    run_to(sched, 100 + 6 * 16000 - 1);
    EXPECT_EQ(cnt(t), 0u);
    run_to(sched, 100 + 6 * 16000);  // 10000 cycles after the write, not 16000
    EXPECT_EQ(cnt(t), 1u);
}

TEST_F(TimerTest, CounterWrapsAtItsWidthWhenWrittenAboveArr)
{
    struct Case {
        Tim::Width width;
        std::uint32_t written;
        Cycle to_wrap;
    };
    const Case cases[] = {
        {Tim::Width::Bits16, 0xFFF0, 0x10},
        {Tim::Width::Bits16, 0x12345, 0x10000 - 0x2345},  // the upper half is not there
        {Tim::Width::Bits32, 0xFFFFFFF0, 0x10},
        {Tim::Width::Bits32, 0x00012345, Cycle{0x100000000} - 0x12345},
    };
    for (const auto& c : cases) {
        Scheduler s;
        Tim t("TIM", c.width, 0, s, [] { return kHsiHz; }, {});
        wr(t, Tim::ARR, 10);
        wr(t, Tim::CNT, c.written);
        set_bits(t, Tim::CR1, Tim::CR1_CEN);
        run_to(s, c.to_wrap - 1);
        EXPECT_NE(rd(t, Tim::CNT), 0u);
        EXPECT_EQ(rd(t, Tim::SR) & Tim::SR_UIF, 0u);
        run_to(s, c.to_wrap);
        EXPECT_EQ(rd(t, Tim::CNT), 0u);
        EXPECT_NE(rd(t, Tim::SR) & Tim::SR_UIF, 0u);
    }
}

TEST_F(TimerTest, TimestampClockWrapsTwoClocksAfterItsFirstStart)
{
    // TIM5 as the timestamp clock: ARR 35999999, PSC 1599, CNT = ARR - 1, stopped.
    Tim t = make(Tim::Width::Bits32);
    wr(t, Tim::ARR, 35999999);
    wr(t, Tim::PSC, 1599);
    wr(t, Tim::CNT, rd(t, Tim::ARR) - 1);
    run_to(sched, 50'000);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 50'001);
    EXPECT_EQ(cnt(t), 35999999u);
    run_to(sched, 50'002);
    EXPECT_EQ(cnt(t), 0u);
    run_to(sched, 50'002 + 1600 * 123456);
    EXPECT_EQ(cnt(t), 123456u);
    // Stop, wait, start: the count continues.
    wr(t, Tim::CR1, 0);
    run_to(sched, now_hsi(sched) + 16'000'000);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, now_hsi(sched) + 1600);
    EXPECT_EQ(cnt(t), 123457u);
}

TEST_F(TimerTest, ZeroAutoReloadBlocksTheCounter)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 0);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 1000);
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_EQ(rd(t, Tim::SR), 0u);
}

TEST_F(TimerTest, UpdateGenerationLoadsThePrescalerAndRestartsTheCount)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::PSC, 9);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 55);
    wr(t, Tim::EGR, Tim::EGR_UG);
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_EQ(t.active_prescaler(), 9u);
    EXPECT_NE(rd(t, Tim::SR) & Tim::SR_UIF, 0u);
    run_to(sched, 55 + 10);
    EXPECT_EQ(cnt(t), 1u);
    EXPECT_EQ(rd(t, Tim::EGR), 0u);
    // URS: a software update sets no flag; UDIS: no update event, the count still restarts.
    wr(t, Tim::SR, 0);
    set_bits(t, Tim::CR1, Tim::CR1_URS);
    wr(t, Tim::EGR, Tim::EGR_UG);
    EXPECT_EQ(rd(t, Tim::SR), 0u);
    wr(t, Tim::PSC, 3);
    wr(t, Tim::CR1, Tim::CR1_CEN | Tim::CR1_UDIS);
    wr(t, Tim::EGR, Tim::EGR_UG);
    EXPECT_EQ(t.active_prescaler(), 9u);
    EXPECT_EQ(cnt(t), 0u);
}

TEST_F(TimerTest, StatusFlagsClearOnlyWhereZeroIsWritten)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 10);
    wr(t, Tim::CCR1, 5);
    for (std::uint32_t ccr : {Tim::CCR2, Tim::CCR3, Tim::CCR4}) {
        wr(t, ccr, 20);  // never reached (a compare value of 0 would match at each wrap)
    }
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 11);
    ASSERT_EQ(rd(t, Tim::SR), Tim::SR_UIF | Tim::SR_CC1IF);
    wr(t, Tim::SR, ~Tim::SR_UIF);
    EXPECT_EQ(rd(t, Tim::SR), Tim::SR_CC1IF);
    wr(t, Tim::SR, 0xFFFF);
    EXPECT_EQ(rd(t, Tim::SR), Tim::SR_CC1IF);
    wr(t, Tim::SR + 1, 0, 1);  // lane 1 holds no CCxIF bit: nothing changes
    EXPECT_EQ(rd(t, Tim::SR), Tim::SR_CC1IF);
}

TEST_F(TimerTest, UpdateInterruptRisesAtTheOverflowCycle)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 499);
    wr(t, Tim::DIER, Tim::DIER_UIE);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 499);
    EXPECT_FALSE(lines.high(kIrq));
    run_to(sched, 500);
    EXPECT_TRUE(lines.high(kIrq));
    wr(t, Tim::SR, 0);
    EXPECT_FALSE(lines.high(kIrq));
    run_to(sched, 1000);
    EXPECT_TRUE(lines.high(kIrq));
}

TEST_F(TimerTest, CompareInterruptRisesAtTheMatchCycle)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 99);
    wr(t, Tim::PSC, 1);
    wr(t, Tim::CCR3, 40);
    wr(t, Tim::DIER, Tim::DIER_CC1IE << 2);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 100);                   // undivided first period
    EXPECT_EQ(lines.changes.size(), 1u);  // CC3 at 40
    wr(t, Tim::SR, 0);
    run_to(sched, 100 + 2 * 40 - 1);
    EXPECT_FALSE(lines.high(kIrq));
    run_to(sched, 100 + 2 * 40);
    EXPECT_TRUE(lines.high(kIrq));
}

TEST_F(TimerTest, OnePulseModeStopsAtTheUpdate)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::ARR, 20);
    set_bits(t, Tim::CR1, Tim::CR1_OPM | Tim::CR1_CEN);
    run_to(sched, 21);
    EXPECT_EQ(cnt(t), 0u);
    EXPECT_EQ(rd(t, Tim::CR1) & Tim::CR1_CEN, 0u);
    run_to(sched, 100);
    EXPECT_EQ(cnt(t), 0u);
}

TEST_F(TimerTest, PwmMode2WithCcr4At1RisesWhenTheCountStepsFrom0To1)
{
    Tim t = make(Tim::Width::Bits16);
    std::vector<Edge> edges;
    t.connect(Tim::Signal::Oc4Ref, [&](bool level, Cycle when) {
        edges.push_back({level, time_to_cycles(when, kHsiHz)});
    });
    run_to(sched, 2000);
    sample_trigger(t);
    run_to(sched, 2000 + 100 + 3 * 1'600'000 + 20'000);
    const std::vector<Edge> expected = {
        {true, 2000},           // OC4M set to PWM mode 2 while CCR4 is still 0
        {false, 2000},          // CEN: the count 0 lies below CCR4 = 1
        {true, 2001},           // first short period: count 1 one clock after CEN
        {false, 2100},          // its update, 6.25 us after the start
        {true, 2100 + 16'000},  // 1 ms later, the prescaler loaded
        {false, 2100 + 1'600'000},
        {true, 2100 + 1'600'000 + 16'000},  // then every 100 ms
        {false, 2100 + 3'200'000},
        {true, 2100 + 3'200'000 + 16'000},
        {false, 2100 + 4'800'000},
        {true, 2100 + 4'800'000 + 16'000},
    };
    EXPECT_EQ(edges, expected);
    EXPECT_EQ(rd(t, Tim::SR) & (Tim::SR_CC1IF << 3), Tim::SR_CC1IF << 3);
}

TEST_F(TimerTest, SwitchingFromFrozenToPwmComparesAtOnceWhileStopped)
{
    // CNT = 0 with CEN = 0: PWM mode 2 is active for CNT >= CCRx, PWM mode 1 for CNT < CCRx.
    struct Case {
        std::uint32_t ccr;
        Tim::OutputCompareMode mode;
        bool level;
    };
    using M = Tim::OutputCompareMode;
    const Case cases[] = {{0, M::Pwm2, true}, {1, M::Pwm2, false}, {0, M::Pwm1, false}, {1, M::Pwm1, true}};
    for (const Case& c : cases) {
        Scheduler s;
        Tim t("TIM", Tim::Width::Bits16, 0, s, [] { return kHsiHz; }, {});
        std::vector<Edge> edges;
        t.connect(Tim::Signal::Oc4Ref, [&](bool level, Cycle when) {
            edges.push_back({level, time_to_cycles(when, kHsiHz)});
        });
        run_to(s, 500);
        wr(t, Tim::CCR4, c.ccr);
        set_bits(t, Tim::CCMR2, static_cast<std::uint32_t>(c.mode) << 12);
        EXPECT_EQ(t.output_reference(4), c.level) << "CCR4 " << c.ccr << " mode " << static_cast<int>(c.mode);
        EXPECT_EQ(edges, (c.level ? std::vector<Edge>{{true, 500}} : std::vector<Edge>{}));
        // A compare value written afterwards, while stopped, leaves the reference as it is.
        wr(t, Tim::CCR4, c.ccr ^ 1u);
        EXPECT_EQ(t.output_reference(4), c.level);
    }
}

TEST_F(TimerTest, RateChangeGivesTheNextEdgeWithinOneMillisecond)
{
    // "fvz=100" with the count near 900 of a 1 s period: ARR 9 then CNT 0.
    Tim t = make(Tim::Width::Bits16);
    std::vector<Edge> rising;
    t.connect(Tim::Signal::Oc4Ref, [&](bool level, Cycle when) {
        if (level) {
            rising.push_back({level, time_to_cycles(when, kHsiHz)});
        }
    });
    sample_trigger(t);
    wr(t, Tim::ARR, 999);  // at once: the first, undivided period is 1000 counts
    run_to(sched, 1000 + 900 * 16000 + 7000);
    rising.clear();
    const Cycle cmd = now_hsi(sched);
    wr(t, Tim::ARR, 9);
    wr(t, Tim::CNT, 0);
    run_to(sched, cmd + 40 * 16000);
    ASSERT_GE(rising.size(), 3u);
    EXPECT_LE(rising[0].when - cmd, Cycle{16000});
    EXPECT_EQ(rising[0].when - cmd, Cycle{9000});  // the divider kept its 7000 cycles
    EXPECT_EQ(rising[1].when - rising[0].when, Cycle{160'000});
    EXPECT_EQ(rising[2].when - rising[1].when, Cycle{160'000});
}

struct OcCase {
    Tim::OutputCompareMode mode;
    std::uint32_t ccr;
    std::vector<bool> levels;  // OC1REF at counts 0..4 of ARR = 3, after the first wrap
};

TEST_F(TimerTest, ReferenceLevelsInEachOutputCompareMode)
{
    using M = Tim::OutputCompareMode;
    const OcCase cases[] = {
        {M::Pwm1, 2, {true, true, false, false, true}},
        {M::Pwm2, 2, {false, false, true, true, false}},
        {M::Pwm1, 0, {false, false, false, false, false}},
        {M::Pwm2, 0, {true, true, true, true, true}},
        {M::Pwm1, 4, {true, true, true, true, true}},  // CCR above ARR
        {M::ForceActive, 2, {true, true, true, true, true}},
        {M::ForceInactive, 2, {false, false, false, false, false}},
        {M::Toggle, 1, {false, true, true, true, true}},  // toggled at each match of count 1
        {M::ActiveOnMatch, 2, {true, true, true, true, true}},
    };
    for (const auto& c : cases) {
        Scheduler s;
        Tim t("TIM", Tim::Width::Bits16, 0, s, [] { return kHsiHz; }, {});
        wr(t, Tim::ARR, 3);
        wr(t, Tim::CCR1, c.ccr);
        wr(t, Tim::CCMR1, static_cast<std::uint32_t>(c.mode) << 4);
        set_bits(t, Tim::CR1, Tim::CR1_CEN);
        run_to(s, 4);  // the first period: count 0 again
        std::vector<bool> seen;
        for (Cycle k = 0; k < 5; ++k) {
            run_to(s, 4 + 4 + k);  // second period onwards; toggles once per period
            seen.push_back(t.output_reference(1));
        }
        EXPECT_EQ(seen, c.levels) << "mode " << static_cast<int>(c.mode) << " CCR " << c.ccr;
    }
}

TEST_F(TimerTest, SkippedPeriodsGiveTheSameStateAsSteppedOnes)
{
    // One timer with a listener is woken at every edge; its twin runs unobserved and is
    // brought forward in large steps. Both must agree on count, flags and references.
    struct Setup {
        std::uint32_t psc, arr, ccr1, ccr2, ccmr1;
        std::uint32_t cr1;
    };
    const Setup setups[] = {
        {0, 7, 3, 0, (3u << 4) | (6u << 12), 0},
        {2, 11, 5, 11, (7u << 4) | (3u << 12), 0},
        {4, 9, 12, 4, (3u << 4) | (3u << 12), Tim::CR1_UDIS},
        {1, 1, 1, 0, (3u << 4) | (7u << 12), 0},
    };
    for (const auto& u : setups) {
        Scheduler s;
        Tim watched("A", Tim::Width::Bits16, 0, s, [] { return kHsiHz; }, {});
        Tim alone("B", Tim::Width::Bits16, 0, s, [] { return kHsiHz; }, {});
        int edges = 0;
        watched.connect(Tim::Signal::Oc1Ref, [&](bool, Cycle) { ++edges; });
        watched.connect(Tim::Signal::Oc2Ref, [&](bool, Cycle) { ++edges; });
        for (Tim* t : {&watched, &alone}) {
            wr(*t, Tim::PSC, u.psc);
            wr(*t, Tim::ARR, u.arr);
            wr(*t, Tim::CCR1, u.ccr1);
            wr(*t, Tim::CCR2, u.ccr2);
            wr(*t, Tim::CCMR1, u.ccmr1);
            wr(*t, Tim::CR1, u.cr1 | Tim::CR1_CEN);
        }
        for (Cycle at : {Cycle{3}, Cycle{77}, Cycle{1001}, Cycle{54321}, Cycle{54322}, Cycle{999'999}}) {
            run_to(s, at);
            SCOPED_TRACE(testing::Message() << "PSC " << u.psc << " ARR " << u.arr << " at " << at);
            EXPECT_EQ(rd(watched, Tim::CNT), rd(alone, Tim::CNT));
            EXPECT_EQ(rd(watched, Tim::SR), rd(alone, Tim::SR));
            EXPECT_EQ(watched.output_reference(1), alone.output_reference(1));
            EXPECT_EQ(watched.output_reference(2), alone.output_reference(2));
            EXPECT_EQ(watched.update_events(), alone.update_events());
            wr(watched, Tim::SR, 0);
            wr(alone, Tim::SR, 0);
        }
        EXPECT_GT(edges, 0);
    }
}

TEST_F(TimerTest, TriggerOutputPulsesAtEachUpdateInUpdateMode)
{
    Tim t = make(Tim::Width::Bits32);
    std::vector<Edge> trgo;
    t.connect(Tim::Signal::Trgo, [&](bool level, Cycle when) {
        trgo.push_back({level, time_to_cycles(when, kHsiHz)});
    });
    wr(t, Tim::CR2, 2u << 4);  // MMS = update
    wr(t, Tim::ARR, 49);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 120);
    const std::vector<Edge> expected = {{true, 50}, {false, 50}, {true, 100}, {false, 100}};
    EXPECT_EQ(trgo, expected);
}

TEST_F(TimerTest, CountsFromTheTimerClockTheRccGives)
{
    hz = 32'000'000;  // APB1 prescaler 2 with a 64 MHz HCLK: timers at twice PCLK1
    Tim t = make(Tim::Width::Bits16);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 100);
    EXPECT_EQ(cnt(t), 200u);
    hz = 8'000'000;
    t.clock_changed();
    run_to(sched, 200);
    EXPECT_EQ(cnt(t), 250u);
}

TEST_F(TimerTest, NoClockNoCounting)
{
    Tim t = make(Tim::Width::Bits16);
    set_bits(t, Tim::CR1, Tim::CR1_CEN);
    run_to(sched, 100);
    t.set_clock_enabled(false);
    run_to(sched, 1000);
    t.set_clock_enabled(true);
    run_to(sched, 1010);
    EXPECT_EQ(cnt(t), 110u);
}

TEST_F(TimerTest, ByteWriteToTheCounterChangesItsLowByteOnly)
{
    Tim t = make(Tim::Width::Bits16);
    wr(t, Tim::CNT, 0x1234);
    wr(t, Tim::CNT, 0x56, 1);
    EXPECT_EQ(cnt(t), 0x1256u);
}

TEST_F(TimerTest, UnmodelledModesAreReported)
{
    Tim t = make(Tim::Width::Bits16);
    std::vector<std::string> notes;
    t.on_unmodelled([&](const std::string& w) { notes.push_back(w); });
    wr(t, Tim::CCMR1, Tim::ccmr_occe(0));       // output compare clear on ETRF
    wr(t, Tim::DIER, Tim::DIER_UDE);            // DMA requests
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1));  // an input...
    wr(t, Tim::CCER, Tim::ccer_ccnp(0));        // ...on the reserved edge selection
    std::uint32_t v = 0;
    EXPECT_TRUE(t.read(Tim::DMAR, 4, v));  // burst access
    Tim tim5("TIM5", Tim::Width::Bits32, 0x00C0, sched, [this] { return hz; }, {});
    tim5.on_unmodelled([&](const std::string& w) { notes.push_back(w); });
    wr(tim5, Tim::OR, 0x0040);  // TI4 from LSI
    // Each is named (the board reports each feature once).
    for (const char* what : {"OCxCE", "DMA requests", "CCxNP = 1, CCxP = 0", "DMAR", "input remap (OR = 64)"}) {
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [&](const std::string& n) {
            return n.find(what) != std::string::npos;
        })) << what;
    }
}

}  // namespace
}  // namespace f401emu::test
