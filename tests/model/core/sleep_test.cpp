// Sleep: WFE and the event register (SEV, exception entry and return, SCR.SEVONPEND), WFI
// with PRIMASK set, SCR.SLEEPONEXIT, and what a sleep costs the host.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

class Sleep : public CoreTest {
protected:
    void SetUp() override { load("sleep"); }
    void scenario(std::uint32_t n) { poke("scenario", n); }
};

TEST_F(Sleep, WfeAfterSevCompletesAtOnceAndTheNextInstructionRuns)
{
    scenario(1);
    post(50'000, [] {});
    ASSERT_EQ(run_to(60), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("after_wfe"), 2u) << "MOVS R0, #2 after WFE ran, within a few cycles: no sleep";
}

TEST_F(Sleep, WfeSleepsUntilAnExceptionAndTheReturnSetsTheEventRegister)
{
    scenario(2);
    ASSERT_EQ(run_to(4'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("woke"), 0u) << "WFE with the event register clear sleeps";
    EXPECT_GT(cpu.stats().idle_cycles, 3'500u);
    ASSERT_EQ(run_to(7'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("ticks"), 1u);
    EXPECT_EQ(peek("woke"), 1u) << "the instruction after WFE ran after the handler";
    EXPECT_EQ(peek("woke2"), 1u) << "the exception set the event register: the second WFE did not sleep";
    EXPECT_EQ(peek("woke3"), 0u) << "the third WFE sleeps until the next tick";
    ASSERT_EQ(run_to(11'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("ticks"), 2u);
    EXPECT_EQ(peek("woke3"), 1u);
}

struct PendCase {
    const char* name;
    std::uint32_t scenario;
    std::uint32_t woke;
};
void PrintTo(const PendCase& c, std::ostream* os) { *os << c.name; }
class SevOnPend : public Sleep, public ::testing::WithParamInterface<PendCase> {};

TEST_P(SevOnPend, ADisabledInterruptBecomingPendingWakesWfeOnlyWithSevOnPend)
{
    const PendCase& c = GetParam();
    scenario(c.scenario);
    set_line_at(5'000, 0, true);
    set_line_at(5'100, 0, false);
    post(20'000, [] {});
    ASSERT_EQ(run_to(4'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("woke"), 0u);
    ASSERT_EQ(run_to(15'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("woke"), c.woke);
    EXPECT_EQ(peek("irqs"), 0u) << "the interrupt is not enabled: no handler";
}
INSTANTIATE_TEST_SUITE_P(Sleep, SevOnPend, ::testing::Values(PendCase{"Set", 3, 1}, PendCase{"Clear", 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sleep, WfiWakesOnAMaskedInterruptWhichCpsieThenTakesAtOnce)
{
    scenario(5);
    set_line_at(5'000, 0, true);  // a pulse: the NVIC latches the rising edge
    set_line_at(5'001, 0, false);
    post(20'000, [] {});
    ASSERT_EQ(run_to(15'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("woke"), 1u);
    EXPECT_EQ(peek("irqs_at_wake"), 0u) << "PRIMASK held the handler off";
    EXPECT_EQ(peek("woke2"), 1u) << "the interrupt was taken right after CPSIE I";
    ASSERT_EQ(entries_of(16).size(), 1u);
    EXPECT_GE(entries_of(16)[0].when, 5'000u);
    EXPECT_LT(entries_of(16)[0].when, 5'100u) << "woken at the pend, not later";
}

TEST_F(Sleep, CpsieFTakesAnInterruptPendedUnderFaultmaskAtOnce)
{
    scenario(9);
    ASSERT_EQ(run_to(5'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("irqs_at_wake"), 0u) << "FAULTMASK held IRQ0 off";
    EXPECT_EQ(peek("woke2"), 1u) << "taken between CPSIE F and the next instruction";
    EXPECT_EQ(peek("irqs"), 1u);
}

TEST_F(Sleep, CpsieFAfterAnInterruptTakesTheOnePendedUnderFaultmaskAtOnce)
{
    scenario(10);
    ASSERT_EQ(run_to(5'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("fm_held"), 1u) << "MRS reads FAULTMASK set after CPSID F";
    EXPECT_EQ(peek("irqs_at_wake"), 1u) << "IRQ0 taken once, then held off by FAULTMASK";
    EXPECT_EQ(peek("woke2"), 2u) << "taken between CPSIE F and the next instruction";
    EXPECT_EQ(peek("fm_after"), 0u);
    EXPECT_EQ(peek("irqs"), 2u);
}

TEST_F(Sleep, SleepOnExitKeepsTheThreadAsleepBetweenHandlers)
{
    scenario(6);
    ASSERT_EQ(run_to(10'500), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("ticks"), 10u);
    EXPECT_EQ(peek("thread_runs"), 0u) << "every return to thread mode went back to sleep";
    EXPECT_GT(cpu.stats().idle_cycles, 9'000u);
}

TEST_F(Sleep, AWfeLoopCostsTheHostNoMoreThanAWfiLoop)
{
    constexpr Cycle kRun = 16'001'000;  // a simulated second, a tick every millisecond
    scenario(8);
    ASSERT_EQ(run_to(kRun), StopReason::Deadline) << cpu.failure();
    const f401emu::CpuStats wfi = cpu.stats();
    ASSERT_EQ(peek("ticks"), 1000u);

    f401emu::Scheduler sched2;
    FakePeripheral fake2(sched2);
    f401emu::Cpu cpu2(sched2, fake2);
    fake2.attach(cpu2);
    cpu2.load_elf(std::string(CORE_TEST_IMAGES) + "/sleep.elf");
    const std::uint32_t seven = 7;
    ASSERT_TRUE(cpu2.write_mem(sym("scenario"), &seven, 4));
    ASSERT_EQ(cpu2.run_until(time_at(kRun)), StopReason::Deadline) << cpu2.failure();
    const f401emu::CpuStats wfe = cpu2.stats();
    std::uint32_t ticks = 0;
    ASSERT_TRUE(cpu2.read_mem(sym("ticks"), &ticks, 4));
    EXPECT_EQ(ticks, 1000u);
    EXPECT_LE(wfe.engine_runs, wfi.engine_runs) << "each engine start is a round trip through the run loop";
    EXPECT_GT(wfe.idle_cycles, kRun * 9 / 10);
    EXPECT_LE(wfe.blocks, wfi.blocks * 2);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

// A processor saved while it sleeps (WFE, WFI, sleep-on-exit) with a SysTick tick due wakes
// and runs on after a restore exactly as it did the first time.
struct Observed {
    std::vector<std::uint32_t> values;
    bool operator==(const Observed&) const = default;
};

class SleepSnapshot : public Sleep, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    Observed observe(Cycle until)
    {
        Observed o;
        for (Cycle t = cpu_now() + 333; t <= until; t += 333) {
            EXPECT_EQ(run_to(t), StopReason::Deadline) << cpu.failure();
            for (const char* name : {"ticks", "irqs", "woke", "woke2", "woke3", "thread_runs"}) {
                o.values.push_back(peek(name));
            }
            for (unsigned r = 0; r < 16; ++r) {
                o.values.push_back(cpu.core_reg(r));
            }
            o.values.push_back(cpu.xpsr());
            o.values.push_back(static_cast<std::uint32_t>(now()));
            o.values.push_back(static_cast<std::uint32_t>(cpu.stats().idle_cycles));
        }
        return o;
    }
    Cycle cpu_now() const { return now(); }
};

TEST_P(SleepSnapshot, WakesAfterARestoreAsBefore)
{
    scenario(GetParam());
    post(20'000, [] {});
    ASSERT_EQ(run_to(2'000), StopReason::Deadline) << cpu.failure();
    const std::uint32_t ticks = peek("ticks");
    const std::uint32_t woke = peek("woke");
    f401emu::Cpu::SavedState core;
    cpu.save_state(core);
    f401emu::Scheduler::Saved events;
    sched.save(events);
    const Observed first = observe(12'000);
    ASSERT_GT(peek("ticks"), ticks + 1) << "the compared stretch should include wake-ups";
    cpu.restore_state(core);
    sched.restore(events);
    EXPECT_EQ(now(), 2'000u);
    EXPECT_EQ(peek("ticks"), ticks) << "SRAM is back as it was";
    EXPECT_EQ(peek("woke"), woke);
    EXPECT_EQ(observe(12'000), first);
}

// 2: asleep in WFE until a tick; 6: in WFI, back to sleep after each handler (SLEEPONEXIT).
INSTANTIATE_TEST_SUITE_P(Scenarios, SleepSnapshot, ::testing::Values(2u, 6u));

}  // namespace
}  // namespace coretest
