// The independent watchdog (RM0368 chapter 17) and the window watchdog (chapter 18): keys,
// prescalers, reloads, the update flags, the window, the early wake-up interrupt and the
// reset each requests, on their own clocks.
#include "harness.h"

#include "periph/iwdg.h"
#include "periph/wwdg.h"
#include "sim/time_units.h"

#include <vector>

namespace f401emu::test {
namespace {

constexpr std::uint64_t kLsi = 32'000;

struct Independent {
    Independent()
        : w(
              sched, [this] { return lsi_on ? kLsi : 0; }, [this](bool on) { forced = on; })
    {
        w.on_reset_request([this](ResetCause c) { resets.push_back({sched.now(), c}); });
    }
    Scheduler sched;
    bool lsi_on = true;
    bool forced = false;
    Iwdg w;
    std::vector<std::pair<Cycle, ResetCause>> resets;
};

// RM0368 17.3.2: 0xCCCC starts the counter at 0xFFF and forces the LSI on; at /4 the
// timeout is 4096 x 4 / 32 kHz = 512 ms.
TEST(Iwdg, StartsOnTheKeyAndResetsAtTheTimeout)
{
    Independent t;
    wr(t.w, Iwdg::KR, Iwdg::kKeyStart);
    EXPECT_TRUE(t.forced);
    run_until(t.sched, from_ms(512) - 1);
    EXPECT_TRUE(t.resets.empty());
    EXPECT_LT(t.w.counter(), 2u);
    run_until(t.sched, from_ms(512));
    ASSERT_EQ(t.resets.size(), 1u);
    EXPECT_EQ(t.resets[0].second, ResetCause::IndependentWatchdog);
    EXPECT_EQ(t.resets[0].first, from_ms(512));
    t.w.reset();
    EXPECT_FALSE(t.forced) << "a reset stops the software watchdog and releases the LSI";
    EXPECT_FALSE(t.w.running());
}

// RM0368 17.3.4 and 17.4: PR and RLR take writes only after 0x5555; each update sets PVU /
// RVU for up to 5 LSI periods; 0xAAAA reloads from RLR.
TEST(Iwdg, PrescalerAndReloadNeedTheAccessKeyAndShowTheirUpdate)
{
    Independent t;
    wr(t.w, Iwdg::PR, 3);
    wr(t.w, Iwdg::RLR, 100);
    EXPECT_EQ(rd(t.w, Iwdg::PR), 0u) << "write-protected";
    EXPECT_EQ(rd(t.w, Iwdg::RLR), 0xFFFu);
    wr(t.w, Iwdg::KR, Iwdg::kKeyAccess);
    wr(t.w, Iwdg::PR, 3);  // /32
    wr(t.w, Iwdg::RLR, 999);
    EXPECT_EQ(rd(t.w, Iwdg::SR), Iwdg::SR_PVU | Iwdg::SR_RVU);
    run_until(t.sched, cycles_to_time(Iwdg::kUpdateLsiCycles, kLsi));
    EXPECT_EQ(rd(t.w, Iwdg::SR), 0u);
    EXPECT_EQ(rd(t.w, Iwdg::PR), 3u);
    EXPECT_EQ(rd(t.w, Iwdg::RLR), 999u);
    wr(t.w, Iwdg::KR, Iwdg::kKeyStart);
    wr(t.w, Iwdg::KR, Iwdg::kKeyReload);
    const Cycle t0 = t.sched.now();
    // (999 + 1) x 32 / 32 kHz = 1 s; fed every 0.9 s it never fires.
    for (int i = 0; i < 5; ++i) {
        run_until(t.sched, t.sched.now() + from_ms(900));
        wr(t.w, Iwdg::KR, Iwdg::kKeyReload);
    }
    EXPECT_TRUE(t.resets.empty());
    run_until(t.sched, t.sched.now() + from_ms(1000));
    ASSERT_EQ(t.resets.size(), 1u);
    EXPECT_EQ(t.resets[0].first, t0 + from_ms(4500) + from_ms(1000));
    // Any other key closes the access again.
    wr(t.w, Iwdg::KR, Iwdg::kKeyAccess);
    wr(t.w, Iwdg::KR, 0x1234);
    wr(t.w, Iwdg::PR, 1);
    EXPECT_EQ(rd(t.w, Iwdg::PR), 3u);
}

TEST(Iwdg, TimeoutTableOfTheManual)
{
    // RM0368 17.3.5 table: min (RL 0) and max (RL 0xFFF) timeouts at 32 kHz.
    EXPECT_EQ(Iwdg::timeout(0, 0, kLsi), from_us(125));
    EXPECT_EQ(Iwdg::timeout(0, 0xFFF, kLsi), from_ms(512));
    EXPECT_EQ(Iwdg::timeout(6, 0, kLsi), from_ms(8));
    EXPECT_EQ(Iwdg::timeout(6, 0xFFF, kLsi), from_ms(32768));
    EXPECT_EQ(Iwdg::timeout(7, 0xFFF, kLsi), from_ms(32768)) << "PR 7 divides by 256 too";
}

struct Window {
    Window()
        : w(
              sched, [this] { return pclk1; }, IrqLine{&irqs, 0})
    {
        w.on_reset_request([this](ResetCause c) { resets.push_back({sched.now(), c}); });
    }
    Scheduler sched;
    FakeIrqLines irqs;
    std::uint64_t pclk1 = 16'000'000;
    Wwdg w;
    std::vector<std::pair<Cycle, ResetCause>> resets;
};

// RM0368 18.4 and 18.6: T counts down at PCLK1 / 4096 / 2^WDGTB; with WDGA, T6 clearing is
// a reset: from T = 0x7F at 16 MHz, WDGTB 0, (0x3F + 1) ticks of 256 us.
TEST(Wwdg, ResetsWhenT6Clears)
{
    Window t;
    const Cycle tick = cycles_to_time(4096, 16'000'000);
    wr(t.w, Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
    EXPECT_EQ(rd(t.w, Wwdg::CR), 0xFFu);
    run_until(t.sched, 10 * tick);
    EXPECT_EQ(rd(t.w, Wwdg::CR) & Wwdg::CR_T, 0x7Fu - 10);
    run_until(t.sched, 64 * tick - 1);
    EXPECT_TRUE(t.resets.empty());
    run_until(t.sched, 64 * tick + 1);
    ASSERT_EQ(t.resets.size(), 1u);
    EXPECT_EQ(t.resets[0].second, ResetCause::WindowWatchdog);
    // WDGA is cleared only by a reset.
    wr(t.w, Wwdg::CR, 0x7F);
    EXPECT_NE(rd(t.w, Wwdg::CR) & Wwdg::CR_WDGA, 0u);
}

// RM0368 18.3: reloading while T is above W, or writing T6 = 0, resets at once.
TEST(Wwdg, AReloadOutsideTheWindowResets)
{
    struct Case {
        std::uint32_t window;
        std::uint32_t reload;
        bool reset;
    };
    for (const Case c : {Case{0x50, 0x7F, true}, Case{0x7F, 0x7F, false}, Case{0x7F, 0x3F, true}}) {
        Window t;
        wr(t.w, Wwdg::CFR, Wwdg::CFR_W.of(c.window));
        wr(t.w, Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
        run_until(t.sched, cycles_to_time(4096 * 4, 16'000'000));  // T = 0x7B
        wr(t.w, Wwdg::CR, Wwdg::CR_WDGA | c.reload);
        EXPECT_EQ(t.resets.size(), c.reset ? 1u : 0u) << "W " << c.window << " reload " << c.reload;
    }
}

// RM0368 18.4: EWI sets EWIF when T reaches 0x40 and interrupts (WWDG, IRQ 0); EWIF is rc_w0.
TEST(Wwdg, EarlyWakeupInterruptAt0x40)
{
    Window t;
    t.pclk1 = 42'000'000;
    t.w.clock_changed();
    wr(t.w, Wwdg::CFR, Wwdg::CFR_W.of(0x7F) | Wwdg::CFR_WDGTB.of(3) | Wwdg::CFR_EWI);
    wr(t.w, Wwdg::CR, Wwdg::CR_WDGA | 0x50);
    const auto ticks = [](std::uint64_t n) { return cycles_to_time(n * 4096 * 8, 42'000'000); };
    const Cycle tick = ticks(1);
    run_until(t.sched, ticks(16) - 1);
    EXPECT_FALSE(t.irqs.high(0));
    run_until(t.sched, ticks(16));
    EXPECT_TRUE(t.irqs.high(0));
    EXPECT_EQ(rd(t.w, Wwdg::SR), 1u);
    // The handler reloads in the window and clears EWIF.
    wr(t.w, Wwdg::CR, Wwdg::CR_WDGA | 0x7F);
    wr(t.w, Wwdg::SR, 0);
    EXPECT_FALSE(t.irqs.high(0));
    EXPECT_TRUE(t.resets.empty());
    run_until(t.sched, t.sched.now() + 64 * tick + tick);
    EXPECT_EQ(t.resets.size(), 1u) << "not fed again: T6 clears";
}

TEST(Wwdg, ThePrescalerAndPclk1SetTheTick)
{
    Window t;
    wr(t.w, Wwdg::CFR, Wwdg::CFR_W.of(0x7F) | Wwdg::CFR_WDGTB.of(2));
    const Cycle tick = cycles_to_time(4096 * 4, 16'000'000);
    run_until(t.sched, 5 * tick);
    EXPECT_EQ(rd(t.w, Wwdg::CR) & Wwdg::CR_T, 0x7Au) << "free-running without WDGA";
    t.pclk1 = 8'000'000;  // half the rate from here
    t.w.clock_changed();
    run_until(t.sched, 5 * tick + 2 * tick);
    EXPECT_EQ(rd(t.w, Wwdg::CR) & Wwdg::CR_T, 0x79u);
}

}  // namespace
}  // namespace f401emu::test
