// The core runs at HCLK as the RCC sets it at run time: the coreclock probe image on the whole
// board, each expected value with the manual section it comes from.
#include "board/board.h"
#include "periph/rcc.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace f401emu::test {
namespace {

constexpr std::uint32_t kSysTick = 15;
constexpr std::uint32_t kLoops = 20'000;

class CoreClock : public ::testing::Test {
protected:
    void start(std::uint32_t scenario)
    {
        ticks.clear();
        odr.clear();
        board = std::make_unique<Board>();
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/coreclock.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
        board->set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
            if (ev == TraceEvent::ExceptionEntry && arg == kSysTick) {
                ticks.push_back(when);
            } else if (ev == TraceEvent::GpioOdrChanged) {
                odr.push_back(when);
            }
        });
    }
    std::uint32_t word(const char* name, std::uint32_t offset = 0) const
    {
        return board->peek32(board->symbol_addr(name) + offset);
    }
    // The busy loop's span: from GPIOA_ODR = 1 to GPIOA_ODR = 0.
    Cycle loop_span() const
    {
        EXPECT_EQ(odr.size(), 2u);
        return odr.size() == 2 ? odr[1] - odr[0] : 0;
    }
    Cycle busy_loop_at(std::uint32_t scenario)
    {
        start(scenario);
        EXPECT_EQ(board->run_until(from_ms(50)), StopReason::Deadline) << board->failure();
        EXPECT_EQ(word("done"), 1u);
        return loop_span();
    }

    std::unique_ptr<Board> board;
    std::vector<Cycle> ticks;
    std::vector<Cycle> odr;
};

TEST_F(CoreClock, ASysTickLoadOf83999At84MHzTicksEveryMillisecond)
{
    start(0);
    ASSERT_EQ(board->run_until(from_ms(12)), StopReason::Deadline) << board->failure();
    // RM0368 6.3.2: 16 MHz / PLLM 16 x PLLN 336 / PLLP 4 = 84 MHz on SYSCLK, AHB /1.
    ASSERT_EQ(board->rcc().hclk_hz(), 84'000'000u);
    EXPECT_EQ(board->cpu().core_hz(), 84'000'000u);
    // PM0214 4.5.2: the counter wraps every LOAD + 1 = 84,000 processor clocks: 1 ms.
    ASSERT_GE(ticks.size(), 10u);
    const Cycle kSlack = cycles_to_time(4, 84'000'000);  // the idle loop's instruction boundaries
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), static_cast<double>(from_ms(1)),
                    static_cast<double>(kSlack))
            << "tick " << i;
    }
    // ARMv7-M C1.8.8: CYCCNT counts processor (HCLK) cycles: 84,000 per tick.
    for (std::uint32_t i = 1; i < 8; ++i) {
        const std::uint32_t d = word("stamps", 4 * i) - word("stamps", 4 * (i - 1));
        EXPECT_GE(d, 84'000u - 4) << "stamp " << i;
        EXPECT_LE(d, 84'000u + 4) << "stamp " << i;
    }
    // The time at each core clock: the HSI until the switch, then the PLL.
    const auto use = board->cpu().core_clock_use();
    ASSERT_EQ(use.size(), 2u);
    EXPECT_EQ(use[0].hz, 16'000'000u);
    EXPECT_EQ(use[1].hz, 84'000'000u);
    EXPECT_EQ(use[0].time + use[1].time, board->now());
    EXPECT_EQ(use[0].cycles + use[1].cycles, board->cpu().core_cycles());
}

TEST_F(CoreClock, ABusyLoopTakes16Over84OfTheTimeAt84MHz)
{
    const Cycle at16 = busy_loop_at(1);
    const Cycle at84 = busy_loop_at(2);
    // The same instructions, the same cycles of the cycle model: 20,000 passes of 4 cycles.
    const std::uint64_t cycles16 = time_to_cycles(at16, 16'000'000);
    ASSERT_GT(cycles16, 2u * kLoops);
    EXPECT_EQ(at16, hsi_cycles(cycles16));
    EXPECT_NEAR(static_cast<double>(at84), static_cast<double>(cycles_to_time(cycles16, 84'000'000)), 1.0);
    EXPECT_NEAR(static_cast<double>(at84) / static_cast<double>(at16), 16.0 / 84.0, 1e-6);
}

TEST_F(CoreClock, AnAhbPrescalerOfTwoHalvesTheCoresRate)
{
    const Cycle at16 = busy_loop_at(1);
    start(3);
    ASSERT_EQ(board->run_until(from_ms(50)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    // RM0368 6.3.3: HPRE = 1000, HCLK = SYSCLK / 2 = 8 MHz; PCLK1 = HCLK, TIM2 at PCLK1.
    EXPECT_EQ(board->cpu().core_hz(), 8'000'000u);
    EXPECT_EQ(board->rcc().apb1_timer_hz(), 8'000'000u);
    EXPECT_EQ(loop_span(), 2 * at16) << "the loop at half the rate";
    // SysTick on the processor clock and TIM2 count the same clock: as many counts each
    // between the two reads (SysTick counts down, TIM2 up).
    const std::uint32_t systick = word("systick_a") - word("systick_b");
    const std::uint32_t tim2 = word("tim2_b") - word("tim2_a");
    EXPECT_GT(tim2, 2u * kLoops);
    EXPECT_EQ(systick, tim2);
}

TEST_F(CoreClock, TheReferenceClockIsHclkOver8AndCalibSaysTenmsIs10500)
{
    start(4);
    ASSERT_EQ(board->run_until(from_ms(12)), StopReason::Deadline) << board->failure();
    // RM0368 10.1.2: TENMS = 10500; PM0214 4.5.4: NOREF 0, SKEW 1.
    EXPECT_EQ(word("calib"), 0x40002904u) << hex32(word("calib"));
    // PM0214 4.5.1: CLKSOURCE 0 counts the external reference, HCLK / 8 = 10.5 MHz: a LOAD
    // of TENMS - 1 wraps every millisecond.
    ASSERT_GE(ticks.size(), 10u);
    const Cycle kSlack = cycles_to_time(4, 84'000'000);
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(ticks[i] - ticks[i - 1]), static_cast<double>(from_ms(1)),
                    static_cast<double>(kSlack))
            << "tick " << i;
    }
}

}  // namespace
}  // namespace f401emu::test
