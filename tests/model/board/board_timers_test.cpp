// The timers probe image against RM0368: TIM3 clocked by TIM2's updates, TIM4 down-counting
// and centre-aligned, TIM1's repetition counter in one-pulse mode, TIM9 started by TIM2,
// TIM2_CH1's PWM seen in GPIOA_IDR on the LED's pin, TIM3's encoder interface and PWM input
// on pins the test drives, and what the board refuses.
#include "board/board.h"
#include "board/peripheral_set.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace f401emu::test {
namespace {

const Cycle kRun = from_ms(5);

// A square wave on a pin: period and high time, starting `delay` into the period.
PinSource square(Cycle period, Cycle high, Cycle delay)
{
    auto phase = [=](Cycle t) { return (t + period - delay % period) % period; };
    return PinSource{[=](Cycle t) { return phase(t) < high ? 3.3 : 0.0; },
                     [=](Cycle t) {
                         const Cycle p = phase(t);
                         return t + (p < high ? high - p : period - p);
                     }};
}

class TimersProbe : public ::testing::Test {
protected:
    void start(std::uint32_t scenario)
    {
        board = std::make_unique<Board>(BoardOptions{});
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/timers.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name) const { return board->peek32(board->symbol_addr(name)); }
    void run()
    {
        ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
        ASSERT_EQ(word("done"), 1u);
        for (const UnmodelledUse& u : board->unmodelled()) {
            ADD_FAILURE() << u.peripheral << ": " << u.feature;
        }
        EXPECT_TRUE(board->unclaimed().empty());
    }
    std::unique_ptr<Board> board;
};

TEST_F(TimersProbe, CounterAndSlaveModesReadAsTheManualGivesThem)
{
    start(0);
    run();
    struct Case {
        const char* name;
        std::uint32_t want;
        const char* where;
    };
    const Case cases[] = {
        {"chain_cnt", 10, "RM0368 13.3.15: TIM3 in external clock mode 1 counts TIM2's update TRGO"},
        {"chain_sr", 0x40, "RM0368 13.4.5: TIF at each trigger edge; no overflow in 10 counts"},
        {"down_after_ug", 1000, "RM0368 13.3.2: downcounting, UG loads the counter with ARR"},
        {"centre_dir", 1, "RM0368 13.4.1: in centre-aligned mode DIR reads the direction, down after the overflow"},
        {"opm_cen", 0, "RM0368 12.3.15: one-pulse mode clears CEN at the update event"},
        {"opm_cnt", 0, "RM0368 12.3.2: the counter stops at 0 after its overflow"},
        {"tim9_cen", 1, "RM0368 14.3.x: TIM9 trigger mode on ITR0 (TIM2's enable) sets CEN"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(word(c.name), c.want) << c.name << " = " << hex32(word(c.name)) << " (" << c.where << ")";
    }
    // The master stopped within one of its periods after the slave's tenth count.
    EXPECT_LT(word("chain_master_cnt"), 16u);
    // Overflow at ARR = 200: read a few instructions later, still near the top.
    EXPECT_LE(word("centre_cnt"), 200u);
    EXPECT_GT(word("centre_cnt"), 150u);
    // RM0368 12.3.3: with RCR = 2 the update (and so the stop) comes after 3 x 100 cycles;
    // the polling loop adds a few cycles.
    EXPECT_GE(word("opm_elapsed"), 300u);
    EXPECT_LT(word("opm_elapsed"), 330u);
}

// RM0368 8.3.x and 13.3.10: PA5 on AF1 carries TIM2_CH1; IDR samples the pin, which follows
// OC1: high 25 % of the time, while ODR bit 5 stays 0.
TEST_F(TimersProbe, PwmOnTheLedPinIsSeenInIdr)
{
    start(1);
    run();
    EXPECT_GT(word("pwm_high"), 900u);
    EXPECT_LT(word("pwm_high"), 1100u);
    EXPECT_EQ(word("pwm_odr"), 0u);
}

// RM0368 13.3.12: two 10 kHz square waves in quadrature on PA6 (TI1) and PA7 (TI2): encoder
// mode 3 counts 4 edges a period, up when TI1 leads, down (from 0 to ARR) when TI2 leads.
TEST_F(TimersProbe, EncoderCountsTwoDrivenPins)
{
    struct Case {
        bool forward;
        std::uint32_t centre;  // expected count after 1 ms
        std::uint32_t dir;
    };
    const Cycle period = from_us(100);
    for (const Case c : {Case{true, 40, 0}, Case{false, 0x10000 - 40, 1}}) {
        start(2);
        const Cycle a_delay = c.forward ? 0 : period / 4;
        const Cycle b_delay = c.forward ? period / 4 : 0;
        board->set_pin_source({kPortA, 6}, square(period, period / 2, from_us(7) + a_delay));
        board->set_pin_source({kPortA, 7}, square(period, period / 2, from_us(7) + b_delay));
        run();
        const std::uint32_t n = word("enc_cnt");
        EXPECT_GE(n, c.centre - 2) << (c.forward ? "forward" : "backward");
        EXPECT_LE(n, c.centre + 2) << (c.forward ? "forward" : "backward");
        EXPECT_EQ(word("enc_dir"), c.dir);
    }
}

// RM0368 13.3.6: a 2 kHz signal high 30 % of its period on PA6: CCR1 captures the period and
// CCR2 the high time, in 1 us counts.
TEST_F(TimersProbe, PwmInputMeasuresADrivenSignal)
{
    start(3);
    board->set_pin_source({kPortA, 6}, square(from_us(500), from_us(150), from_us(3)));
    run();
    EXPECT_EQ(word("pwm_period"), 500u);
    EXPECT_EQ(word("pwm_duty"), 150u);
}

// RM0368 12.4.4 UDE, 13.4.4 UDE and CC3DE, 9.3.x: each event raises its DMA request and
// the stream's access acknowledges it, so each event moves exactly one item: TIM1's updates
// on DMA2 stream 5 (scenario 6), TIM2's update and CC3 sharing DMA1 stream 1 (scenario 8).
TEST_F(TimersProbe, EachDmaRequestMovesOneItem)
{
    struct Case {
        const char* name;
        std::uint32_t want;
        const char* where;
    };
    const Case cases[] = {
        {"dma_ndtr_2", 2, "two events: two items moved"},
        {"dma_ccr1_2", 20, "CCR1 holds the second value"},
        {"dma_ndtr_4", 0, "four events: the block is done"},
        {"dma_ccr1_4", 40, "CCR1 holds the fourth value"},
        {"dma_hisr", 1u << 11 | 1u << 10, "RM0368 9.5.1/9.5.2: TCIF and HTIF of stream 5 (HISR) or 1 (LISR)"},
    };
    for (std::uint32_t scenario : {6u, 8u}) {
        start(scenario);
        run();
        for (const Case& c : cases) {
            EXPECT_EQ(word(c.name), c.want) << "scenario " << scenario << ": " << c.name << " (" << c.where << ")";
        }
    }
}

// RM0368 11.12.3 EXTSEL = 1000: TIM3's TRGO (its update, MMS = 010) starts a conversion:
// one in each 100 us period of the 1 ms window.
TEST_F(TimersProbe, AdcConvertsAtEachTim3Update)
{
    start(7);
    run();
    EXPECT_GE(word("adc_conversions"), 9u);
    EXPECT_LE(word("adc_conversions"), 10u);
}

// A board saved in the middle of each scenario runs on from the snapshot to the same results
// as it did the first time: every timer's state (counters, shadows, slave and input stages,
// filters, DMA requests) is in the snapshot.
TEST_F(TimersProbe, ASavedBoardRunsOnTheSameWay)
{
    const char* words[] = {"done",       "chain_cnt",   "chain_sr",   "chain_master_cnt", "down_after_ug",
                           "centre_dir", "opm_elapsed", "tim9_cen",   "enc_cnt",          "enc_dir",
                           "pwm_period", "pwm_duty",    "dma_ndtr_4", "dma_ccr1_4",       "adc_conversions"};
    for (std::uint32_t scenario : {0u, 2u, 3u, 6u, 7u, 8u}) {
        start(scenario);
        board->set_pin_source({kPortA, 6}, square(from_us(100), from_us(30), from_us(7)));
        board->set_pin_source({kPortA, 7}, square(from_us(100), from_us(50), from_us(32)));
        ASSERT_EQ(board->run_until(from_us(700)), StopReason::Deadline) << board->failure();
        const BoardSnapshot snap = board->save();
        ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
        std::vector<std::uint32_t> first;
        for (const char* w : words) {
            first.push_back(word(w));
        }
        board->restore(snap);
        ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
        for (std::size_t i = 0; i < std::size(words); ++i) {
            EXPECT_EQ(word(words[i]), first[i]) << "scenario " << scenario << ": " << words[i];
        }
        EXPECT_EQ(word("done"), 1u) << "scenario " << scenario;
    }
}

struct Refusal {
    std::uint32_t scenario;
    const char* text;
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << "scenario " << r.scenario << ": " << r.text; }
};

class TimersRefusal : public TimersProbe, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TimersRefusal, StopsAStrictRunNamingTheMode)
{
    start(GetParam().scenario);
    EXPECT_EQ(board->run_until(kRun), StopReason::StrictViolation);
    EXPECT_NE(board->failure().find(GetParam().text), std::string::npos) << board->failure();
}

INSTANTIATE_TEST_SUITE_P(Timers, TimersRefusal,
                         ::testing::Values(Refusal{4, "TIM2: DMA burst access (DMAR) is not modelled"},
                                           Refusal{5, "TIM9: SMCR SMS encoder modes"}),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                             return "scenario" + std::to_string(p.param.scenario);
                         });

}  // namespace
}  // namespace f401emu::test
