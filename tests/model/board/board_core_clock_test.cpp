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

TEST_F(CoreClock, StopModeStopsEveryClockAndOnlyAnExtiLineWakesItOnTheHsi)
{
    start(5);
    ASSERT_EQ(board->run_until(from_ms(10)), StopReason::Deadline) << board->failure();
    // RM0368 5.3.5: SLEEPDEEP with PDDS = 0 enters Stop: the 1.2 V domain's clocks stop.
    ASSERT_TRUE(board->rcc().stopped());
    EXPECT_EQ(board->cpu().core_hz(), 0u);
    const std::uint32_t at_stop = word("ticks_at_stop");
    EXPECT_GE(at_stop, 2u);
    ASSERT_EQ(board->run_until(from_ms(50)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("ticks"), at_stop) << "SysTick does not count in Stop mode";
    EXPECT_EQ(word("done"), 0u) << "nothing but an EXTI line wakes the chip";
    const Cycle stop_time = board->cpu().stats().stop_time;
    EXPECT_GT(stop_time, from_ms(45));
    // RM0368 5.3.5: an EXTI line (B1 on PC13, line 13) wakes it; the HSI is SYSCLK after.
    board->press_button();
    ASSERT_EQ(board->run_until(from_ms(51)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("presses"), 1u);
    EXPECT_EQ(word("done"), 1u);
    EXPECT_EQ(word("ticks_at_wake"), at_stop);
    EXPECT_EQ(word("cfgr_at_wake") & 0xFu, 0u) << "SW and SWS: the HSI";
    EXPECT_EQ(board->cpu().core_hz(), 16'000'000u);
    EXPECT_LE(board->cpu().stats().stop_time, from_ms(50));
    // SysTick counts on at the HSI's rate: LOAD 83999 at 16 MHz is 5.25 ms.
    const std::size_t before = ticks.size();
    ASSERT_EQ(board->run_until(from_ms(51) + 4 * from_us(5'250)), StopReason::Deadline) << board->failure();
    EXPECT_GE(ticks.size() - before, 3u);
    EXPECT_LE(ticks.size() - before, 4u);
    const auto use = board->cpu().core_clock_use();
    ASSERT_EQ(use.size(), 3u);
    EXPECT_EQ(use[2].hz, 0u);
    EXPECT_EQ(use[2].cycles, 0u);
    EXPECT_EQ(use[2].time, board->cpu().stats().stop_time);
}

TEST_F(CoreClock, StandbyEndsWithAResetOnARisingWkupPinEdgeAndLosesSram)
{
    start(6);
    std::vector<ResetCause> resets;
    board->on_system_reset([&](ResetCause cause, Cycle) { resets.push_back(cause); });
    ASSERT_EQ(board->run_until(from_ms(10)), StopReason::Deadline) << board->failure();
    // RM0368 5.3.6: SLEEPDEEP with PDDS = 1 enters Standby: the clocks stop as in Stop.
    ASSERT_TRUE(board->rcc().stopped());
    EXPECT_EQ(board->cpu().core_hz(), 0u);
    EXPECT_EQ(word("marker"), 0x5EED1234u);
    EXPECT_EQ(word("woke"), 0u);
    EXPECT_TRUE(resets.empty());
    // The user button (an EXTI line, here without its interrupt) does not end Standby.
    board->press_button();
    ASSERT_EQ(board->run_until(from_ms(20)), StopReason::Deadline) << board->failure();
    EXPECT_TRUE(board->rcc().stopped());
    EXPECT_EQ(word("woke"), 0u);
    // A rising edge on PA0 (WKUP, EWUP set) resets the chip: it starts from the reset vector
    // with SBF and WUF set, and what SRAM held is gone.
    board->drive_pin(PinId{kPortA, 0}, true);
    ASSERT_EQ(board->run_until(from_ms(21)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], ResetCause::LowPower);
    EXPECT_FALSE(board->rcc().stopped());
    EXPECT_EQ(word("woke"), 1u);
    const std::uint32_t csr = word("csr_at_boot");
    EXPECT_EQ(csr & 0x3u, 0x3u) << "SBF and WUF: " << hex32(csr);
    EXPECT_EQ(csr & (1u << 8), 1u << 8) << "EWUP is kept: " << hex32(csr);
    EXPECT_EQ(word("marker"), 0xA5A5A5A5u) << "the fill the board gives SRAM after Standby";
    EXPECT_NE(word("scenario"), 6u);
    // RCC_CSR: the low-power reset flag, with PINRSTF as every reset sets it.
    const std::uint32_t rcc_csr = board->peek32(0x40023874);
    EXPECT_NE(rcc_csr & (1u << 31), 0u) << hex32(rcc_csr);
}

TEST_F(CoreClock, AnIwdgTimeoutEndsStandbyWithAWatchdogResetAndSbfOnly)
{
    start(7);
    std::vector<ResetCause> resets;
    board->on_system_reset([&](ResetCause cause, Cycle) { resets.push_back(cause); });
    ASSERT_EQ(board->run_until(from_ms(100)), StopReason::Deadline) << board->failure();
    ASSERT_TRUE(board->rcc().stopped());
    EXPECT_TRUE(resets.empty());
    // The LSI runs in Standby: the IWDG counts down its 512 ms and resets the chip.
    ASSERT_EQ(board->run_until(from_ms(700)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], ResetCause::IndependentWatchdog);
    EXPECT_EQ(word("woke"), 1u);
    EXPECT_EQ(word("csr_at_boot") & 0x3u, 0x2u) << "SBF without WUF: " << hex32(word("csr_at_boot"));
    EXPECT_EQ(word("marker"), 0xA5A5A5A5u);
}

}  // namespace
}  // namespace f401emu::test
