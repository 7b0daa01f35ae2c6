// The timers' modes beyond counting up: down-counting and the centre-aligned modes with their
// compare flags and PWM levels, the repetition counter, the slave modes on another timer's
// trigger output, the encoder interface, input capture with its prescaler and filter, PWM
// input, one-pulse mode started by a trigger, external clock mode 2, TIM1's complementary
// outputs with dead time, break and lock, and TIM9-11's reduced register sets. Times are
// counted in cycles of a 1 MHz timer clock (`at(n)`: the moment the n-th cycle ends).
#include "harness.h"

#include "periph/advanced_timer.h"
#include "periph/general_purpose_timer.h"
#include "sim/time_units.h"

#include <ostream>
#include <string>
#include <vector>

namespace f401emu::test {
namespace {

using Tim = Timer;
constexpr std::uint64_t kHz = 1'000'000;
Cycle at(std::uint64_t n) { return cycles_to_time(n, kHz); }

struct Edge {
    bool level;
    std::uint64_t tick;  // in timer clock cycles
    bool operator==(const Edge&) const = default;
    friend void PrintTo(const Edge& e, std::ostream* os) { *os << (e.level ? "high" : "low") << "@" << e.tick; }
};

class TimerModes : public ::testing::Test {
protected:
    GeneralPurposeTimer make(const char* name = "TIM3", Tim::Width w = Tim::Width::Bits16)
    {
        return GeneralPurposeTimer(name, w, 0, sched, [] { return kHz; }, {&lines, 29});
    }
    void tick_to(std::uint64_t n) { run_until(sched, at(n)); }
    std::uint32_t cnt(Tim& t) { return rd(t, Tim::CNT); }
    // Records the edges of a signal in timer cycles.
    SignalOut::Fn recorder(std::vector<Edge>& v)
    {
        return [&v](bool level, Cycle when) { v.push_back({level, time_to_cycles(when, kHz)}); };
    }

    Scheduler sched;
    FakeIrqLines lines;
};

// RM0368 13.3.2: the counter's sequence and its update events in each counting mode
// (PSC = 0, ARR = 3; the down-counter is loaded with ARR by UG first).
TEST_F(TimerModes, CounterSequenceInEachMode)
{
    struct Case {
        const char* mode;
        std::uint32_t cr1;
        std::vector<std::uint32_t> counts;  // CNT after 0, 1, 2, ... timer cycles
        std::vector<bool> dir;              // CR1 DIR as read at the same moments
    };
    const Case cases[] = {
        {"up", 0, {0, 1, 2, 3, 0, 1, 2, 3, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"down", Tim::CR1_DIR, {3, 2, 1, 0, 3, 2, 1, 0, 3}, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"centre-aligned 1", Tim::CR1_CMS.of(1), {0, 1, 2, 3, 2, 1, 0, 1, 2}, {0, 0, 0, 1, 1, 1, 0, 0, 0}},
        {"centre-aligned 3", Tim::CR1_CMS.of(3), {0, 1, 2, 3, 2, 1, 0, 1, 2}, {0, 0, 0, 1, 1, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        wr(t, Tim::ARR, 3);
        wr(t, Tim::CR1, c.cr1);
        wr(t, Tim::EGR, Tim::EGR_UG);
        wr(t, Tim::SR, 0);
        wr(t, Tim::CR1, c.cr1 | Tim::CR1_CEN);
        for (std::size_t k = 0; k < c.counts.size(); ++k) {
            run_until(s, at(k));
            EXPECT_EQ(rd(t, Tim::CNT), c.counts[k]) << c.mode << " after " << k << " cycles";
            EXPECT_EQ((rd(t, Tim::CR1) & Tim::CR1_DIR) != 0, c.dir[k]) << c.mode << " DIR after " << k;
        }
        // Updates: edge-aligned once per 4 cycles, centre-aligned at each overflow and
        // underflow (cycles 3 and 6).
        EXPECT_EQ(t.update_events(), 3u) << c.mode;  // the UG and two from the counter
    }
}

// RM0368 13.4.1 CMS: in centre-aligned mode 1 the compare flags of output channels are set
// only counting down, in mode 2 only counting up, in mode 3 both ways (ARR = 4, CCR1 = 2:
// the count reaches 2 going up after 2 cycles and going down after 6).
TEST_F(TimerModes, CentreAlignedModesSetCompareFlagsByDirection)
{
    struct Case {
        unsigned cms;
        bool flag_up, flag_down;
    };
    for (const Case c : {Case{1, false, true}, Case{2, true, false}, Case{3, true, true}}) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        wr(t, Tim::ARR, 4);
        wr(t, Tim::CCR1, 2);
        wr(t, Tim::CR1, Tim::CR1_CMS.of(c.cms) | Tim::CR1_CEN);
        run_until(s, at(3));
        EXPECT_EQ((rd(t, Tim::SR) & Tim::SR_CC1IF) != 0, c.flag_up) << "CMS " << c.cms << " up";
        wr(t, Tim::SR, 0);
        run_until(s, at(7));
        EXPECT_EQ((rd(t, Tim::SR) & Tim::SR_CC1IF) != 0, c.flag_down) << "CMS " << c.cms << " down";
    }
}

// RM0368 13.3.10: PWM mode 1 is active while CNT < CCRx counting up and while CNT <= CCRx
// counting down; PWM mode 2 is the inverse. Cycles with OC1REF high in two periods.
TEST_F(TimerModes, PwmDutyInEachCountingMode)
{
    struct Case {
        const char* what;
        std::uint32_t cr1;
        std::uint32_t arr, ccr;
        unsigned ocm;
        unsigned period;  // cycles
        unsigned high;    // cycles high per period
    };
    const Case cases[] = {
        {"up, PWM 1", 0, 9, 3, 6, 10, 3},
        {"up, PWM 2", 0, 9, 3, 7, 10, 7},
        {"up, CCR above ARR", 0, 9, 12, 6, 10, 10},
        {"up, CCR 0", 0, 9, 0, 6, 10, 0},
        {"down, PWM 1", Tim::CR1_DIR, 9, 3, 6, 10, 4},
        {"centre, PWM 1", Tim::CR1_CMS.of(1), 8, 4, 6, 16, 8},
        {"centre, CCR = ARR", Tim::CR1_CMS.of(1), 8, 8, 6, 16, 16},
    };
    for (const Case& c : cases) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        std::vector<Edge> edges;
        t.connect(Tim::Signal::Oc1Ref, [&](bool level, Cycle when) {
            edges.push_back({level, time_to_cycles(when, kHz)});
        });
        wr(t, Tim::ARR, c.arr);
        wr(t, Tim::CCR1, c.ccr);
        wr(t, Tim::CCMR1, Tim::ccmr_ocm(0).of(c.ocm));
        wr(t, Tim::CR1, c.cr1);
        wr(t, Tim::EGR, Tim::EGR_UG);
        wr(t, Tim::CR1, c.cr1 | Tim::CR1_CEN);
        unsigned high = 0;
        for (unsigned k = c.period; k < 3 * c.period; ++k) {
            run_until(s, at(k));
            high += t.output_reference(1) ? 1 : 0;
        }
        EXPECT_EQ(high, 2 * c.high) << c.what;
    }
}

// RM0368 13.3.1 and 13.3.2: a prescaler and a preloaded ARR written mid-period take effect
// at the next update event in every counting mode (ARR 9 -> 19 and PSC 0 -> 1 written after
// 5 cycles; centre-aligned, the overflow at 9 then counts down from 9 at the new rate).
TEST_F(TimerModes, PreloadsTakeEffectAtTheUpdateInEveryMode)
{
    struct Case {
        const char* mode;
        std::uint32_t cr1;
        std::uint64_t first_update, second_update;  // cycles
        std::uint32_t count_after_first;            // CNT 4 cycles after the first update
    };
    const Case cases[] = {
        {"up", 0, 10, 50, 2},
        {"down", Tim::CR1_DIR, 10, 50, 17},
        {"centre-aligned", Tim::CR1_CMS.of(3), 9, 27, 7},  // down from 9 to 0: 18 cycles
    };
    for (const Case& c : cases) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        wr(t, Tim::ARR, 9);
        wr(t, Tim::CR1, c.cr1 | Tim::CR1_ARPE);
        wr(t, Tim::EGR, Tim::EGR_UG);
        const std::uint64_t base = t.update_events();
        wr(t, Tim::CR1, c.cr1 | Tim::CR1_ARPE | Tim::CR1_CEN);
        run_until(s, at(5));
        wr(t, Tim::PSC, 1);
        wr(t, Tim::ARR, 19);
        run_until(s, at(c.first_update - 1));
        EXPECT_EQ(t.update_events() - base, 0u) << c.mode;
        run_until(s, at(c.first_update));
        EXPECT_EQ(t.update_events() - base, 1u) << c.mode;
        EXPECT_EQ(t.active_prescaler(), 1u) << c.mode;
        run_until(s, at(c.first_update + 4));
        EXPECT_EQ(rd(t, Tim::CNT), c.count_after_first) << c.mode;
        run_until(s, at(c.second_update - 1));
        EXPECT_EQ(t.update_events() - base, 1u) << c.mode;
        run_until(s, at(c.second_update));
        EXPECT_EQ(t.update_events() - base, 2u) << c.mode;
    }
}

// Hall sensor interface, RM0368 13.3.18: with TI1S, TI1 is the XOR of CH1, CH2 and CH3, so
// each change of any of the three is an edge of TI1 (captured here on both edges).
TEST_F(TimerModes, Ti1SelectionTakesTheXorOfThreeInputs)
{
    GeneralPurposeTimer t = make();
    wr(t, Tim::CR2, Tim::CR2_TI1S);
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1));
    wr(t, Tim::CCER, Tim::ccer_cce(0) | Tim::ccer_ccp(0) | Tim::ccer_ccnp(0));
    wr(t, Tim::CR1, Tim::CR1_CEN);
    const std::uint64_t changes[] = {10, 25, 37};
    for (unsigned i = 0; i < 3; ++i) {
        tick_to(changes[i]);
        t.set_channel_input(i + 1, true, sched.now());
        EXPECT_EQ(rd(t, Tim::CCR1), changes[i]) << "CH" << i + 1;
    }
}

// RM0368 12.3.3: with RCR = N the update event comes at every (N + 1)-th overflow; in the
// centre-aligned modes overflows and underflows both count.
TEST_F(TimerModes, RepetitionCounterSpacesTheUpdates)
{
    struct Case {
        std::uint32_t cr1;
        std::uint32_t rcr;
        std::vector<std::uint64_t> updates_by_cycle;  // update events after 4, 8, ..., 24 cycles
    };
    const Case cases[] = {
        {0, 0, {1, 2, 3, 4, 5, 6}},                   // ARR 3: every 4 cycles
        {0, 2, {0, 0, 1, 1, 1, 2}},                   // every 12
        {Tim::CR1_CMS.of(1), 1, {0, 1, 2, 2, 3, 4}},  // overflow at 3, underflow at 6: UEV every 6
    };
    for (const Case& c : cases) {
        Scheduler s;
        AdvancedTimer t(
            "TIM1", s, [] { return kHz; }, Tim::Irqs::one({}));
        wr(t, Tim::ARR, 3);
        wr(t, Tim::RCR, c.rcr);
        wr(t, Tim::EGR, Tim::EGR_UG);  // loads RCR
        const std::uint64_t base = t.update_events();
        wr(t, Tim::CR1, c.cr1 | Tim::CR1_CEN);
        for (std::size_t i = 0; i < c.updates_by_cycle.size(); ++i) {
            run_until(s, at(4 * (i + 1)));
            EXPECT_EQ(t.update_events() - base, c.updates_by_cycle[i]) << "RCR " << c.rcr << " at " << 4 * (i + 1);
        }
    }
}

// RM0368 13.3.15 and 13.3.14: TIM3 as TIM2's slave on ITR1, in each slave mode.
class MasterSlave : public TimerModes {
protected:
    void SetUp() override { tim2.connect_slave(Tim::Signal::Trgo, tim3, 1); }
    GeneralPurposeTimer tim2 = make("TIM2", Tim::Width::Bits32);
    GeneralPurposeTimer tim3 = make("TIM3");
};

TEST_F(MasterSlave, ExternalClockMode1CountsTheMastersUpdates)
{
    wr(tim2, Tim::CR2, Tim::CR2_MMS.of(Tim::MmsUpdate));
    wr(tim2, Tim::ARR, 9);
    wr(tim3, Tim::SMCR, Tim::SMCR_TS.of(1) | Tim::SMCR_SMS.of(Tim::SmsExternalClock1));
    wr(tim3, Tim::CR1, Tim::CR1_CEN);
    wr(tim2, Tim::CR1, Tim::CR1_CEN);
    tick_to(99);
    EXPECT_EQ(cnt(tim3), 9u);
    tick_to(100);
    EXPECT_EQ(cnt(tim3), 10u);  // the slave's read brings the master up to date
    EXPECT_NE(rd(tim3, Tim::SR) & Tim::SR_TIF, 0u);
    tick_to(1000);
    EXPECT_EQ(cnt(tim3), 100u);
}

TEST_F(MasterSlave, GatedModeCountsWhileTheMastersOc1RefIsHigh)
{
    wr(tim2, Tim::CR2, Tim::CR2_MMS.of(Tim::MmsOc1Ref));
    wr(tim2, Tim::ARR, 9);
    wr(tim2, Tim::CCR1, 4);
    wr(tim2, Tim::CCMR1, Tim::ccmr_ocm(0).of(6));  // PWM 1: high 4 cycles of 10
    wr(tim3, Tim::SMCR, Tim::SMCR_TS.of(1) | Tim::SMCR_SMS.of(Tim::SmsGated));
    wr(tim3, Tim::CR1, Tim::CR1_CEN);
    wr(tim2, Tim::CR1, Tim::CR1_CEN);
    tick_to(100);
    EXPECT_EQ(cnt(tim3), 40u);
    tick_to(103);
    EXPECT_EQ(cnt(tim3), 43u);
    tick_to(108);
    EXPECT_EQ(cnt(tim3), 44u);
}

TEST_F(MasterSlave, TriggerModeStartsTheSlaveWithTheMaster)
{
    wr(tim2, Tim::CR2, Tim::CR2_MMS.of(Tim::MmsEnable));
    wr(tim3, Tim::SMCR, Tim::SMCR_TS.of(1) | Tim::SMCR_SMS.of(Tim::SmsTrigger));
    tick_to(50);
    EXPECT_EQ(rd(tim3, Tim::CR1) & Tim::CR1_CEN, 0u);
    wr(tim2, Tim::CR1, Tim::CR1_CEN);
    EXPECT_NE(rd(tim3, Tim::CR1) & Tim::CR1_CEN, 0u);
    EXPECT_NE(rd(tim3, Tim::SR) & Tim::SR_TIF, 0u);
    tick_to(80);
    EXPECT_EQ(cnt(tim3), 30u);
}

TEST_F(MasterSlave, ResetModeRestartsTheSlaveAtEachMasterUpdate)
{
    wr(tim2, Tim::CR2, Tim::CR2_MMS.of(Tim::MmsUpdate));
    wr(tim2, Tim::ARR, 9);
    wr(tim3, Tim::SMCR, Tim::SMCR_TS.of(1) | Tim::SMCR_SMS.of(Tim::SmsReset));
    wr(tim3, Tim::DIER, Tim::DIER_UIE);
    wr(tim3, Tim::CR1, Tim::CR1_CEN);
    wr(tim2, Tim::CR1, Tim::CR1_CEN);
    tick_to(95);
    EXPECT_EQ(cnt(tim3), 5u);
    EXPECT_NE(rd(tim3, Tim::SR) & (Tim::SR_TIF | Tim::SR_UIF), 0u);
    EXPECT_TRUE(lines.high(29));  // the reset is an update event
}

// RM0368 13.3.12, table "Counting direction versus encoder signals": a quadrature signal
// forward (A leads B) counts up, backward counts down; mode 1 counts TI1's edges, mode 2
// TI2's, mode 3 both.
TEST_F(TimerModes, EncoderModesCountQuadratureEdges)
{
    struct Case {
        unsigned sms;
        std::uint32_t after_forward, after_back;
    };
    for (const Case c : {Case{1, 4, 2}, Case{2, 4, 2}, Case{3, 8, 4}}) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1) | Tim::ccmr_ccs(1).of(1));
        wr(t, Tim::SMCR, Tim::SMCR_SMS.of(c.sms));
        wr(t, Tim::CR1, Tim::CR1_CEN);
        std::uint64_t k = 0;
        bool a = false;
        bool b = false;
        auto drive = [&](unsigned ch, bool level) {
            run_until(s, at(k += 5));
            t.set_channel_input(ch, level, s.now());
            (ch == 1 ? a : b) = level;
        };
        for (int cycle = 0; cycle < 2; ++cycle) {  // forward: A up, B up, A down, B down
            drive(1, true);
            drive(2, true);
            drive(1, false);
            drive(2, false);
        }
        EXPECT_EQ(rd(t, Tim::CNT), c.after_forward) << "SMS " << c.sms;
        EXPECT_EQ(rd(t, Tim::CR1) & Tim::CR1_DIR, 0u);
        drive(2, true);  // backward: B up, A up, B down, A down
        drive(1, true);
        drive(2, false);
        drive(1, false);
        EXPECT_EQ(rd(t, Tim::CNT), c.after_back) << "SMS " << c.sms;
        EXPECT_NE(rd(t, Tim::CR1) & Tim::CR1_DIR, 0u);
        for (int cycle = 0; cycle < 2; ++cycle) {
            drive(2, true);
            drive(1, true);
            drive(2, false);
            drive(1, false);
        }
        EXPECT_EQ(rd(t, Tim::CNT), 0xFFFFu - (c.after_back - 1)) << "SMS " << c.sms << ": below 0 to ARR";
    }
}

// RM0368 13.3.5: a capture copies CNT into CCRx and sets CCxIF; a second one before the
// flag is cleared sets CCxOF; reading CCRx clears CCxIF; ICxPSC takes every 2nd, 4th or 8th
// edge.
TEST_F(TimerModes, InputCaptureFlagsOvercaptureAndPrescaler)
{
    GeneralPurposeTimer t = make();
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1));
    wr(t, Tim::CCER, Tim::ccer_cce(0));
    wr(t, Tim::CR1, Tim::CR1_CEN);
    auto pulse = [&](std::uint64_t rise) {
        tick_to(rise);
        t.set_channel_input(1, true, sched.now());
        tick_to(rise + 2);
        t.set_channel_input(1, false, sched.now());
    };
    pulse(10);
    EXPECT_EQ(rd(t, Tim::SR) & (Tim::SR_CC1IF | Tim::SR_CC1OF), std::uint32_t{Tim::SR_CC1IF});
    pulse(30);
    EXPECT_EQ(rd(t, Tim::SR) & (Tim::SR_CC1IF | Tim::SR_CC1OF), Tim::SR_CC1IF | Tim::SR_CC1OF);
    EXPECT_EQ(rd(t, Tim::CCR1), 30u);
    EXPECT_EQ(rd(t, Tim::SR) & Tim::SR_CC1IF, 0u);  // the read cleared it
    wr(t, Tim::CCR1, 1234);
    EXPECT_EQ(rd(t, Tim::CCR1), 30u);  // read-only in input mode
    // Every 4th rising edge, then falling edges only.
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1) | Tim::ccmr_icpsc(0).of(2));
    for (std::uint64_t r : {100, 110, 120}) {
        pulse(r);
    }
    EXPECT_EQ(rd(t, Tim::CCR1), 30u);
    pulse(130);
    EXPECT_EQ(rd(t, Tim::CCR1), 130u);
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1));
    wr(t, Tim::CCER, Tim::ccer_cce(0) | Tim::ccer_ccp(0));
    pulse(200);
    EXPECT_EQ(rd(t, Tim::CCR1), 202u);
}

// RM0368 13.4.7 IC1F: the filter passes a level only after N samples in a row at its
// sampling rate; shorter pulses never reach the capture.
TEST_F(TimerModes, InputFilterDelaysAndDropsShortPulses)
{
    struct Case {
        unsigned icf;
        std::uint64_t pulse;     // cycles high
        std::uint32_t captured;  // CCR1 (0: no capture)
    };
    // Input rises at cycle 100 (just after its start). Code 3: fCK_INT, N = 8: the 8th sample
    // after the edge is at cycle 108. Code 4: fDTS/2, N = 6: samples every 2 cycles, the 6th
    // at 112.
    const Case cases[] = {{0, 3, 100}, {3, 5, 0}, {3, 12, 108}, {4, 10, 0}, {4, 14, 112}};
    for (const Case& c : cases) {
        Scheduler s;
        GeneralPurposeTimer t("TIM3", Tim::Width::Bits16, 0, s, [] { return kHz; }, {});
        wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1) | Tim::ccmr_icf(0).of(c.icf));
        wr(t, Tim::CCER, Tim::ccer_cce(0));
        wr(t, Tim::CR1, Tim::CR1_CEN);
        run_until(s, at(100) + 1);
        t.set_channel_input(1, true, s.now());
        run_until(s, at(100 + c.pulse) + 1);
        t.set_channel_input(1, false, s.now());
        run_until(s, at(200));
        EXPECT_EQ(rd(t, Tim::CCR1), c.captured) << "IC1F " << c.icf << ", pulse " << c.pulse;
    }
}

// RM0368 13.3.6: PWM input: IC1 on TI1's rising edge captures the period, IC2 on its falling
// edge the duty, and the reset mode restarts the counter at each rising edge.
TEST_F(TimerModes, PwmInputMeasuresPeriodAndDuty)
{
    GeneralPurposeTimer t = make();
    wr(t, Tim::CCMR1, Tim::ccmr_ccs(0).of(1) | Tim::ccmr_ccs(1).of(2));
    wr(t, Tim::CCER, Tim::ccer_cce(0) | Tim::ccer_cce(1) | Tim::ccer_ccp(1));
    wr(t, Tim::SMCR, Tim::SMCR_TS.of(Tim::TsTi1Fp1) | Tim::SMCR_SMS.of(Tim::SmsReset));
    wr(t, Tim::CR1, Tim::CR1_CEN);
    for (std::uint64_t p = 1; p <= 4; ++p) {
        tick_to(40 * p);
        t.set_channel_input(1, true, sched.now());
        tick_to(40 * p + 15);
        t.set_channel_input(1, false, sched.now());
    }
    tick_to(200);
    EXPECT_EQ(rd(t, Tim::CCR1), 40u);
    EXPECT_EQ(rd(t, Tim::CCR2), 15u);
}

// RM0368 13.3.9: one-pulse mode started by a trigger on TI1: OC1 (PWM 2, CCR1 = 5, ARR = 9)
// goes high 5 cycles after the edge and low at the update, where the counter stops.
TEST_F(TimerModes, OnePulseFromATriggerEdge)
{
    GeneralPurposeTimer t = make("TIM2", Tim::Width::Bits32);
    std::vector<Edge> out;
    t.output("TIM2_CH1")->connect(recorder(out));
    wr(t, Tim::ARR, 9);
    wr(t, Tim::CCR1, 5);
    wr(t, Tim::CCMR1, Tim::ccmr_ocm(0).of(7));
    wr(t, Tim::CCMR2, Tim::ccmr_ccs(2).of(1));  // CH3 unused
    wr(t, Tim::CCER, Tim::ccer_cce(0));
    wr(t, Tim::SMCR, Tim::SMCR_TS.of(Tim::TsTi2Fp2) | Tim::SMCR_SMS.of(Tim::SmsTrigger));
    wr(t, Tim::CR1, Tim::CR1_OPM);
    tick_to(20);
    t.set_channel_input(2, true, sched.now());
    tick_to(100);
    EXPECT_EQ(out, (std::vector<Edge>{{true, 25}, {false, 30}}));
    EXPECT_EQ(rd(t, Tim::CR1) & Tim::CR1_CEN, 0u);
    EXPECT_EQ(cnt(t), 0u);
}

// RM0368 13.3.3 external clock mode 2: the counter counts ETR's rising edges after the
// ETR prescaler (ETPS = 01: every 2nd); ETP counts falling edges instead.
TEST_F(TimerModes, ExternalClockMode2CountsEtrEdges)
{
    for (bool inverted : {false, true}) {
        Scheduler s;
        GeneralPurposeTimer t("TIM2", Tim::Width::Bits32, 0, s, [] { return kHz; }, {});
        wr(t, Tim::SMCR, Tim::SMCR_ECE | Tim::SMCR_ETPS.of(1) | (inverted ? std::uint32_t{Tim::SMCR_ETP} : 0u));
        wr(t, Tim::CR1, Tim::CR1_CEN);
        for (std::uint64_t i = 0; i < 10; ++i) {
            run_until(s, at(10 * i + 1));
            EXPECT_TRUE(t.set_input("TIM2_ETR", true, s.now()));
            run_until(s, at(10 * i + 5));
            t.set_input("TIM2_ETR", false, s.now());
        }
        run_until(s, at(500));
        EXPECT_EQ(rd(t, Tim::CNT), 5u) << (inverted ? "falling" : "rising");
    }
}

// A general-purpose output follows OCxREF through its polarity while CCxE is set; without
// CCxE the timer does not drive it.
TEST_F(TimerModes, ChannelOutputFollowsItsReferenceAndPolarity)
{
    GeneralPurposeTimer t = make("TIM2", Tim::Width::Bits32);
    EXPECT_EQ(t.output("TIM2_CH5"), nullptr);
    std::vector<Edge> out;
    t.output("TIM2_CH1")->connect(recorder(out));
    wr(t, Tim::ARR, 9);
    wr(t, Tim::CCR1, 3);
    wr(t, Tim::CCMR1, Tim::ccmr_ocm(0).of(6));
    EXPECT_FALSE(t.output_driven("TIM2_CH1"));
    wr(t, Tim::CCER, Tim::ccer_cce(0));
    EXPECT_TRUE(t.output_driven("TIM2_CH1"));
    wr(t, Tim::CR1, Tim::CR1_CEN);
    tick_to(20);
    wr(t, Tim::CCER, Tim::ccer_cce(0) | Tim::ccer_ccp(0));  // active low from cycle 20
    tick_to(30);
    // High from the start to the match, again from each update; at cycle 20 the update
    // raises it and the polarity write inverts it at once.
    const std::vector<Edge> want = {{true, 0},  {false, 3},  {true, 10}, {false, 13},
                                    {true, 20}, {false, 20}, {true, 23}, {false, 30}};
    EXPECT_EQ(out, want);
}

// RM0368 12.3.11: with both outputs enabled, OC1 rises a dead time after OC1REF and OC1N a
// dead time after its fall; 12.3.12: a break clears MOE at once and the outputs take their
// idle levels (OSSI = 1); AOE sets MOE again at the next update once the break is gone.
TEST_F(TimerModes, ComplementaryOutputsWithDeadTimeAndBreak)
{
    AdvancedTimer t(
        "TIM1", sched, [] { return kHz; }, Tim::Irqs::one({&lines, 27}));
    std::vector<Edge> oc;
    std::vector<Edge> ocn;
    t.output("TIM1_CH1")->connect(recorder(oc));
    t.output("TIM1_CH1N")->connect(recorder(ocn));
    t.set_break_input(true, sched.now());  // BKIN high: the break (active low) is off
    wr(t, Tim::BDTR, Tim::BDTR_MOE | Tim::BDTR_OSSI | Tim::BDTR_DTG.of(10) | Tim::BDTR_BKE | Tim::BDTR_AOE);
    wr(t, Tim::ARR, 99);
    wr(t, Tim::CCR1, 50);
    wr(t, Tim::CCER, Tim::ccer_cce(0) | Tim::ccer_ccne(0));
    wr(t, Tim::CCMR1, Tim::ccmr_ocm(0).of(6));  // OC1REF rises now: OC1N falls, OC1 follows 10 cycles on
    wr(t, Tim::CR2, Tim::cr2_ois(0));           // idle: OC1 high, OC1N low
    wr(t, Tim::DIER, Tim::DIER_BIE);
    wr(t, Tim::CR1, Tim::CR1_CEN);
    tick_to(150);
    EXPECT_EQ(oc, (std::vector<Edge>{{true, 10}, {false, 50}, {true, 110}, {false, 150}}));
    EXPECT_EQ(ocn,
              (std::vector<Edge>{{true, 0}, {false, 0}, {true, 60}, {false, 100}}));  // on with CCER, off with the rise
    // BKIN active low (BKP = 0).
    t.set_break_input(false, sched.now());
    EXPECT_EQ(rd(t, Tim::BDTR) & Tim::BDTR_MOE, 0u);
    EXPECT_NE(rd(t, Tim::SR) & Tim::SR_BIF, 0u);
    EXPECT_TRUE(lines.high(27));
    EXPECT_TRUE(t.output("TIM1_CH1")->level());
    EXPECT_FALSE(t.output("TIM1_CH1N")->level());
    tick_to(250);
    EXPECT_EQ(rd(t, Tim::BDTR) & Tim::BDTR_MOE, 0u);  // held while the break is active
    t.set_break_input(true, sched.now());
    tick_to(299);
    EXPECT_EQ(rd(t, Tim::BDTR) & Tim::BDTR_MOE, 0u);
    tick_to(300);
    EXPECT_NE(rd(t, Tim::BDTR) & Tim::BDTR_MOE, 0u);  // AOE at the update
}

// RM0368 12.4.18 LOCK: level 1 freezes DTG, BKE, BKP, AOE and the idle levels; LOCK itself
// is written once after reset.
TEST_F(TimerModes, LockFreezesTheBreakAndDeadTimeSettings)
{
    AdvancedTimer t(
        "TIM1", sched, [] { return kHz; }, Tim::Irqs::one({}));
    wr(t, Tim::BDTR, Tim::BDTR_DTG.of(20) | Tim::BDTR_LOCK.of(1));
    wr(t, Tim::BDTR, Tim::BDTR_DTG.of(99) | Tim::BDTR_MOE);
    EXPECT_EQ(rd(t, Tim::BDTR), Tim::BDTR_DTG.of(20) | Tim::BDTR_LOCK.of(1) | Tim::BDTR_MOE);
    wr(t, Tim::CR2, Tim::cr2_ois(0));
    EXPECT_EQ(rd(t, Tim::CR2), 0u);
    t.reset();
    wr(t, Tim::BDTR, Tim::BDTR_DTG.of(99));
    EXPECT_EQ(rd(t, Tim::BDTR), Tim::BDTR_DTG.of(99));
}

// RM0368 12.3.16: with CCPC the channel enables and output modes wait for COM.
TEST_F(TimerModes, CommutationAppliesPreloadedEnables)
{
    AdvancedTimer t(
        "TIM1", sched, [] { return kHz; }, Tim::Irqs::one({}));
    wr(t, Tim::BDTR, Tim::BDTR_MOE);
    wr(t, Tim::CR2, Tim::CR2_CCPC);
    wr(t, Tim::CCMR1, Tim::ccmr_ocm(0).of(5));  // forced active
    wr(t, Tim::CCER, Tim::ccer_cce(0));
    EXPECT_FALSE(t.output_driven("TIM1_CH1"));
    wr(t, Tim::EGR, Tim::EGR_COMG);
    EXPECT_TRUE(t.output_driven("TIM1_CH1"));
    EXPECT_TRUE(t.output("TIM1_CH1")->level());
    EXPECT_NE(rd(t, Tim::SR) & Tim::SR_COMIF, 0u);
}

// RM0368 chapter 14: TIM9 has two channels and a slave-mode controller without ETR or
// encoder; TIM10 and TIM11 one channel and no SMCR, CR2 or CCMR2.
TEST_F(TimerModes, SmallTimersHaveTheirChaptersRegisters)
{
    GeneralPurposeTimer9To11 tim9("TIM9", 2, 0, sched, [] { return kHz; }, {});
    GeneralPurposeTimer9To11 tim10("TIM10", 1, 0, sched, [] { return kHz; }, {});
    std::uint32_t v = 0;
    EXPECT_TRUE(tim9.read(Tim::SMCR, 4, v));
    EXPECT_FALSE(tim9.read(Tim::CCMR2, 4, v));
    EXPECT_FALSE(tim9.read(Tim::CR2, 4, v));
    EXPECT_FALSE(tim10.read(Tim::SMCR, 4, v));
    EXPECT_FALSE(tim10.read(Tim::CCR2, 4, v));
    wr(tim10, Tim::CR1, 0xFFFF);
    EXPECT_EQ(rd(tim10, Tim::CR1),
              std::uint32_t{Tim::CR1_CEN | Tim::CR1_UDIS | Tim::CR1_URS | Tim::CR1_OPM | Tim::CR1_ARPE | Tim::CR1_CKD});
    wr(tim10, Tim::CR1, 0);
    std::vector<std::string> notes;
    tim9.on_unmodelled([&](const std::string& w) { notes.push_back(w); });
    wr(tim9, Tim::SMCR, Tim::SMCR_SMS.of(Tim::SmsEncoder3));
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes[0].find("encoder"), std::string::npos);
}

// TIM1's update and TIM10 share one NVIC line: it stays high while either asks.
TEST_F(TimerModes, SharedLineStaysHighWhileEitherTimerAsks)
{
    SharedInterruptLine shared(lines, 25);
    AdvancedTimer tim1(
        "TIM1", sched, [] { return kHz; }, Tim::Irqs{{}, {&shared, 0}, {}, {}});
    GeneralPurposeTimer9To11 tim10("TIM10", 1, 0, sched, [] { return kHz; }, {&shared, 1});
    wr(tim1, Tim::DIER, Tim::DIER_UIE);
    wr(tim10, Tim::DIER, Tim::DIER_UIE);
    wr(tim1, Tim::EGR, Tim::EGR_UG);
    wr(tim10, Tim::EGR, Tim::EGR_UG);
    EXPECT_TRUE(lines.high(25));
    wr(tim1, Tim::SR, 0);
    EXPECT_TRUE(lines.high(25));
    wr(tim10, Tim::SR, 0);
    EXPECT_FALSE(lines.high(25));
}

}  // namespace
}  // namespace f401emu::test
