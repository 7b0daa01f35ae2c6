// Exception entry and return on the core: the SysTick period, the stacked frame and
// EXC_RETURN, registers and flags restored, priorities and nesting, PRIMASK, level-sensitive
// device lines and tail-chaining.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;
using f401emu::TraceEvent;

constexpr std::uint32_t kStackTop = 0x20018000;
constexpr std::uint32_t kSysTick = 15;
constexpr std::uint32_t kIrq38 = 16 + 38;
constexpr std::uint32_t kIcsr = 0xE000ED04;
constexpr std::uint32_t kPendStSet = 1u << 26;

class SysTickException : public CoreTest {
protected:
    void SetUp() override { load("exceptions"); }
    // The counter starts 5 cycles after the marker store (LDR 2, MOVS 1, then the store).
    Cycle tick_start() const { return fake.writes_to(0).at(0).when + 5; }
};

TEST_F(SysTickException, WrapsEveryReloadPlusOneCycles)
{
    ASSERT_EQ(run_to(10'500), StopReason::Deadline);
    const auto entries = entries_of(kSysTick);
    ASSERT_FALSE(entries.empty());
    const Cycle t0 = tick_start();
    ASSERT_EQ(entries.size(), (10'500 - t0) / 1000);
    for (std::size_t k = 0; k < entries.size(); ++k) {
        EXPECT_EQ(entries[k].when, t0 + 1000 * (k + 1)) << "entry " << k;
    }
    EXPECT_EQ(peek("ticks"), entries.size());
    EXPECT_EQ(cpu.stats().exception_entries[kSysTick], entries.size());
}

TEST_F(SysTickException, StacksTheFrameAndEntersWithExcReturn)
{
    ASSERT_EQ(run_to(1500), StopReason::Deadline);
    ASSERT_EQ(peek("ticks"), 1u);
    EXPECT_EQ(peek("seen_lr"), 0xFFFFFFF9u) << "EXC_RETURN for thread mode on the main stack";
    EXPECT_EQ(peek("seen_ipsr"), kSysTick);
    EXPECT_EQ(peek("seen_sp"), kStackTop - 32);
    const std::uint32_t expected[8] = {0x10101010, 0x11111111, 0x12121212,         0x13131313,
                                       0x1C1C1C1C, 0x1E1E1E1E, sym("thread_loop"), 0x610A0000};
    const char* names[8] = {"R0", "R1", "R2", "R3", "R12", "LR", "return address", "xPSR"};
    for (std::uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(peek("seen_frame", 4 * i), expected[i]) << names[i];
    }
    EXPECT_EQ(cpu.stats().msp_lowest, kStackTop - 32);
}

TEST_F(SysTickException, ReturnRestoresRegistersFlagsAndStack)
{
    ASSERT_EQ(run_to(3500), StopReason::Deadline);
    ASSERT_EQ(peek("ticks"), 3u);
    EXPECT_EQ(cpu.ipsr(), 0u);
    EXPECT_EQ(cpu.pc(), sym("thread_loop"));
    const std::uint32_t expected[] = {0x10101010, 0x11111111, 0x12121212, 0x13131313};
    for (unsigned r = 0; r < 4; ++r) {
        EXPECT_EQ(cpu.core_reg(r), expected[r]) << "R" << r;
    }
    EXPECT_EQ(cpu.core_reg(12), 0x1C1C1C1Cu);
    EXPECT_EQ(cpu.core_reg(14), 0x1E1E1E1Eu);
    EXPECT_EQ(cpu.xpsr(), 0x610A0000u) << "flags and GE of the thread, not of the handler";
    EXPECT_EQ(cpu.sp(), kStackTop);
    // Every entry has its return, and the handler's time is charged to it: 12 to enter,
    // its instructions, 10 to return.
    int entries = 0;
    int returns = 0;
    for (const auto& r : trace) {
        entries += r.event == TraceEvent::ExceptionEntry;
        returns += r.event == TraceEvent::ExceptionReturn;
    }
    EXPECT_EQ(entries, 3);
    EXPECT_EQ(returns, 3);
    const std::uint64_t per_tick = cpu.stats().exception_cycles[kSysTick] / 3;
    EXPECT_EQ(cpu.stats().exception_cycles[kSysTick] % 3, 0u);
    EXPECT_GT(per_tick, 22u + 30u);
    EXPECT_LT(per_tick, 22u + 100u);
}

TEST_F(SysTickException, RealignsAStackFourOffEightBytes)
{
    poke("scenario", 1);
    ASSERT_EQ(run_to(1500), StopReason::Deadline);
    ASSERT_EQ(peek("ticks"), 1u);
    EXPECT_EQ(peek("seen_sp"), kStackTop - 4 - 4 - 32);
    EXPECT_EQ(peek("seen_frame", 28), 0x610A0200u) << "xPSR bit 9 marks the realignment";
    ASSERT_EQ(run_to(1800), StopReason::Deadline);
    EXPECT_EQ(cpu.sp(), kStackTop - 4) << "the return undoes the realignment";
}

class Nesting : public CoreTest {
protected:
    void SetUp() override
    {
        load("nesting");
        // The device lowers its line when the handler writes the fake's offset 0x20.
        fake.on_write = [this](std::uint32_t offset, std::uint32_t) {
            if (offset == 0x20) {
                cpu.irq_lines().set_irq_level(38, false);
            }
        };
    }
};

TEST_F(Nesting, PriorityZeroPreemptsTheTickHandler)
{
    poke("irq_release", 1);
    poke("irq_clears", 1);
    ASSERT_EQ(run_to(1500), StopReason::Deadline);
    ASSERT_EQ(peek("st_entries"), 1u);
    ASSERT_EQ(peek("st_active"), 1u) << "the tick handler waits for its release";
    set_line_at(2000, 38, true);
    ASSERT_EQ(run_to(3000), StopReason::Deadline);
    EXPECT_EQ(peek("irq_entries"), 1u);
    EXPECT_EQ(peek("irq_saw_st"), 1u) << "interrupt 38 ran inside the tick handler";
    EXPECT_EQ(cpu.ipsr(), kSysTick) << "back in the tick handler";
    const auto irq = entries_of(kIrq38);
    ASSERT_EQ(irq.size(), 1u);
    EXPECT_GE(irq[0].when, 2000u);
    EXPECT_LT(irq[0].when, 2020u);

    poke("st_release", 1);
    ASSERT_EQ(run_to(3500), StopReason::Deadline);
    // Order: tick in, 38 in, 38 out, tick out.
    std::vector<std::pair<TraceEvent, std::uint32_t>> order;
    for (const auto& r : trace) {
        if (r.event == TraceEvent::ExceptionEntry || r.event == TraceEvent::ExceptionReturn) {
            order.emplace_back(r.event, r.exc);
        }
    }
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[0], std::make_pair(TraceEvent::ExceptionEntry, kSysTick));
    EXPECT_EQ(order[1], std::make_pair(TraceEvent::ExceptionEntry, kIrq38));
    EXPECT_EQ(order[2], std::make_pair(TraceEvent::ExceptionReturn, kIrq38));
    EXPECT_EQ(order[3], std::make_pair(TraceEvent::ExceptionReturn, kSysTick));
}

TEST_F(Nesting, TheTickWaitsForPriorityZeroAndTailChains)
{
    poke("irq_clears", 1);
    set_line_at(200, 38, true);
    ASSERT_EQ(run_to(5000), StopReason::Deadline);
    EXPECT_EQ(peek("irq_entries"), 1u);
    EXPECT_EQ(peek("st_entries"), 0u) << "priority 15 pre-empted priority 0";
    EXPECT_EQ(cpu.ipsr(), kIrq38);
    EXPECT_TRUE(read_word(kIcsr) & kPendStSet) << "the tick stays pending";

    poke("irq_release", 1);
    poke("st_release", 1);
    // The tick started about 40 cycles after reset; its next wrap is after 5035.
    ASSERT_EQ(run_to(5035), StopReason::Deadline);
    EXPECT_EQ(peek("st_entries"), 1u) << "four wraps, one pending state, one entry";
    EXPECT_EQ(peek("st_saw_irq"), 0u);
    const auto st = entries_of(kSysTick);
    ASSERT_EQ(st.size(), 1u);
    // Tail-chained: the tick enters in the cycle interrupt 38 returns.
    bool chained = false;
    for (const auto& r : trace) {
        chained = chained || (r.event == TraceEvent::ExceptionReturn && r.exc == kIrq38 && r.when == st[0].when);
    }
    EXPECT_TRUE(chained);
}

TEST_F(Nesting, PrimaskHoldsOffEveryInterruptUntilCleared)
{
    poke("mask_thread", 1);
    poke("irq_release", 1);
    poke("st_release", 1);
    // A pulse on line 38 while masked: the pending state is latched.
    set_line_at(1000, 38, true);
    set_line_at(1100, 38, false);
    ASSERT_EQ(run_to(5000), StopReason::Deadline);
    EXPECT_TRUE(cpu.primask());
    EXPECT_EQ(peek("st_entries"), 0u);
    EXPECT_EQ(peek("irq_entries"), 0u);
    EXPECT_TRUE(read_word(kIcsr) & kPendStSet);

    poke("mask_thread", 2);  // the thread sees it and executes CPSIE I
    ASSERT_EQ(run_to(5500), StopReason::Deadline);
    EXPECT_FALSE(cpu.primask());
    EXPECT_EQ(peek("irq_entries"), 1u) << "the latched pulse is served";
    EXPECT_EQ(peek("st_entries"), 1u) << "then the tick, once for all the wraps while masked";
    const auto irq = entries_of(kIrq38);
    ASSERT_EQ(irq.size(), 1u);
    EXPECT_LT(irq[0].when, 5030u) << "taken right after CPSIE";
    const auto st = entries_of(kSysTick);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_GT(st[0].when, irq[0].when) << "priority 0 first";
}

TEST_F(Nesting, ALineStillHighPendsAgainOnReturn)
{
    poke("irq_release", 1);
    poke("irq_clears", 3);  // the handler lowers the line on its third entry only
    set_line_at(100, 38, true);
    ASSERT_EQ(run_to(900), StopReason::Deadline);
    const auto irq = entries_of(kIrq38);
    ASSERT_EQ(irq.size(), 3u);
    EXPECT_EQ(peek("irq_entries"), 3u);
    for (std::size_t k = 1; k < irq.size(); ++k) {
        bool chained = false;
        for (const auto& r : trace) {
            chained = chained || (r.event == TraceEvent::ExceptionReturn && r.when == irq[k].when);
        }
        EXPECT_TRUE(chained) << "entry " << k << " follows its return directly";
    }
    EXPECT_EQ(cpu.ipsr(), 0u);
}

}  // namespace
}  // namespace coretest
