// The core's system services from firmware: its registers on the private peripheral bus and
// the unmodelled rest going to the board, SVC, WFI, a reset request, the stack high-water
// mark, the store watch and code the program rewrites in RAM.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kStackTop = 0x20018000;

class System : public CoreTest {
protected:
    void SetUp() override { load("system"); }
    void scenario(std::uint32_t n) { poke("scenario", n); }
};

TEST_F(System, CoreRegistersAnswerAndTheRestGoesToTheBoard)
{
    scenario(1);
    EXPECT_EQ(run_to(10'000), StopReason::StrictViolation);
    EXPECT_EQ(peek("cpacr"), 0x00F00000u) << "CP10 and CP11 full access";
    EXPECT_EQ(peek("cpuid"), 0x410FC241u);
    EXPECT_EQ(peek("icsr"), 0u) << "nothing active, nothing pending";
    ASSERT_EQ(fake.unclaimed_addrs.size(), 1u);
    EXPECT_EQ(fake.unclaimed_addrs[0], 0xE000101Cu);
    EXPECT_EQ(cpu.pc(), sym("unmodelled_read"));
    EXPECT_EQ(peek("after"), 0u) << "the run stopped at the unclaimed read";
}

TEST_F(System, SupervisorCallEntersItsHandlerAndReturns)
{
    scenario(2);
    ASSERT_EQ(run_to(10'000), StopReason::Deadline);
    EXPECT_EQ(peek("svc_count"), 1u);
    EXPECT_EQ(peek("svc_pc"), sym("svc_insn") + 2) << "the return address follows the SVC";
    EXPECT_EQ(peek("after"), 1u);
    EXPECT_EQ(cpu.stats().exception_entries[11], 1u);
    EXPECT_EQ(cpu.ipsr(), 0u);
}

TEST_F(System, WaitForInterruptSleepsUntilTheTick)
{
    scenario(3);
    ASSERT_EQ(run_to(100'500), StopReason::Deadline);
    const std::uint32_t ticks = peek("ticks");
    EXPECT_GE(ticks, 99u);
    EXPECT_LE(ticks, 100u);
    EXPECT_EQ(peek("wakeups"), ticks) << "one wake-up per interrupt";
    EXPECT_GT(cpu.stats().idle_cycles, 90'000u) << "asleep, not spinning";
}

TEST_F(System, ASystemResetRequestStopsTheRun)
{
    scenario(4);
    EXPECT_EQ(run_to(10'000), StopReason::Halted);
    EXPECT_NE(cpu.failure().find("SYSRESETREQ"), std::string::npos) << cpu.failure();
}

TEST_F(System, TheDeepestStackPointIsExact)
{
    scenario(5);
    ASSERT_EQ(run_to(5'500), StopReason::Deadline);
    ASSERT_GE(peek("ticks"), 5u);
    // Frame of 32 bytes, then 9 registers and 64 bytes of locals.
    const std::uint32_t deepest = kStackTop - 32 - 36 - 64;
    EXPECT_EQ(peek("deep_sp"), deepest);
    EXPECT_EQ(cpu.stats().msp_lowest, deepest);
}

TEST_F(System, StoresOutsideTheAllowedRangesAreCounted)
{
    scenario(6);
    cpu.watch_stores({{0x20000000, 0x20000100}, {0x20017000, kStackTop}});
    ASSERT_EQ(run_to(10'000), StopReason::Deadline);
    EXPECT_EQ(cpu.stores_outside(), 1u);
    cpu.watch_stores({});
    EXPECT_EQ(cpu.stores_outside(), 0u);
}

TEST_F(System, CodeInRamRunsAsLastStored)
{
    scenario(7);
    ASSERT_EQ(run_to(10'000), StopReason::Deadline);
    EXPECT_EQ(peek("ram_first"), 1u);
    EXPECT_EQ(peek("ram_second"), 2u) << "the rewritten routine runs, not the first translation";
}

TEST_F(System, ExceptionFramesCountAsStores)
{
    scenario(5);
    cpu.watch_stores({{0x20000000, 0x20000100}});  // the stack is not allowed
    ASSERT_EQ(run_to(1'500), StopReason::Deadline);
    // One tick: the 8-word frame, the push of 9 registers, the store of deep_sp and ticks are
    // inside; the frame and the push are outside.
    EXPECT_EQ(cpu.stores_outside(), 8u + 9u);
}

// The stores of the first tick ran on the engine's fast path (no hook is called there); the
// watch set afterwards still sees every store of the next one.
TEST_F(System, TheStoreWatchSetAfterARunSeesEveryStore)
{
    scenario(5);
    ASSERT_EQ(run_to(1'500), StopReason::Deadline);
    ASSERT_EQ(peek("ticks"), 1u);
    cpu.watch_stores({{0x20000000, 0x20000100}});
    ASSERT_EQ(run_to(2'500), StopReason::Deadline);
    ASSERT_EQ(peek("ticks"), 2u);
    EXPECT_EQ(cpu.stores_outside(), 8u + 9u);
}

}  // namespace
}  // namespace coretest
