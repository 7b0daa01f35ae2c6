// Both stack pointers: a thread on the process stack, the EXC_RETURN values that pick the
// stack and mode to return to, a two-thread scheduler switching process stacks in PendSV,
// unprivileged thread mode, the EXC_RETURN values that fault (INVPC) and a frame that cannot
// be pushed (STKERR).
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kEstack = 0x20018000;
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kInvPc = 1u << 18;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kStkErr = 1u << 12;

class Stacks : public CoreTest {
protected:
    void SetUp() override { load("stacks"); }
    StopReason run_scenario(std::uint32_t n, Cycle t = 20'000)
    {
        poke("scenario", n);
        return run_to(t);
    }
};

TEST_F(Stacks, ExceptionFromProcessStackThreadUsesMainStackAndReturnsWithFD)
{
    ASSERT_EQ(run_scenario(1), StopReason::Deadline) << cpu.failure();
    const std::uint32_t top = sym("stack_p_top");
    EXPECT_EQ(peek("done"), 1u);
    EXPECT_EQ(peek("thread_sp"), top - 4) << "PUSH in thread mode went to the process stack";
    EXPECT_EQ(peek("svc_lr"), 0xFFFFFFFDu) << "EXC_RETURN: thread mode, process stack, basic frame";
    EXPECT_EQ(peek("svc_sp"), kEstack) << "the handler runs on the untouched main stack";
    EXPECT_EQ(peek("svc_psp"), top - 8 - 32) << "the frame was pushed on the process stack, 8-byte aligned";
    EXPECT_EQ(peek("svc_control"), 0u) << "SPSEL reads 0 in handler mode";
    EXPECT_EQ(peek("thread_control"), 2u) << "SPSEL set again on return to the thread";
    EXPECT_EQ(peek("control_after"), top - 4) << "the frame was popped from the process stack";
    EXPECT_EQ(cpu.pc(), sym("psp_spin"));
    EXPECT_EQ(cpu.ipsr(), 0u);
}

TEST_F(Stacks, TwoThreadsOnTheirOwnProcessStacksSwitchInPendSV)
{
    ASSERT_EQ(run_scenario(2, 200'000), StopReason::Deadline) << cpu.failure();
    const std::uint32_t a = peek("count_a");
    const std::uint32_t b = peek("count_b");
    EXPECT_GT(a, 100u);
    EXPECT_LE(a - b, 1u) << "the threads take turns: " << a << " " << b;
    EXPECT_EQ(peek("errors"), 0u) << "a thread found its R4-R11 or CONTROL changed across a switch";
    EXPECT_GE(peek("switches") + 1, a + b - 1);
    EXPECT_EQ(peek("pendsv_lr"), 0xFFFFFFFDu);
    EXPECT_EQ(peek("pendsv_msp"), kEstack - 32)
        << "the SVC frame that started the first thread stays on the main stack";
    EXPECT_EQ(cpu.stats().faults, 0u);
    const std::uint32_t sp = cpu.sp();
    const bool on_a = sp > sym("stack_a") && sp <= sym("stack_a_top");
    const bool on_b = sp > sym("stack_b") && sp <= sym("stack_b_top");
    EXPECT_TRUE(on_a || on_b) << std::hex << sp;
}

TEST_F(Stacks, UnprivilegedThreadCannotMaskOrRaisePrivilegeButSvcCan)
{
    ASSERT_EQ(run_scenario(3), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("done"), 1u);
    EXPECT_EQ(peek("primask_seen"), 0u) << "CPSID I without privilege is ignored";
    EXPECT_EQ(peek("thread_control"), 3u) << "MSR CONTROL without privilege is ignored";
    EXPECT_EQ(peek("control_after"), 2u) << "the SVC handler cleared nPRIV";
    EXPECT_EQ(peek("svc_primask"), 1u) << "CPSID I works in the handler: handler mode is privileged";
}

struct InvPcCase {
    const char* name;
    std::uint32_t scenario;
    std::uint32_t lr;  // what the fault handler finds in LR
};

void PrintTo(const InvPcCase& c, std::ostream* os) { *os << c.name; }
class InvalidReturn : public Stacks, public ::testing::WithParamInterface<InvPcCase> {};

TEST_P(InvalidReturn, IsAUsageFaultTakenWithoutANewFrame)
{
    const InvPcCase& c = GetParam();
    ASSERT_EQ(run_scenario(c.scenario), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("hf_entries"), 1u);
    EXPECT_EQ(peek("hf_cfsr"), kInvPc);
    EXPECT_EQ(peek("hf_hfsr"), kForced) << "UsageFault is disabled: escalated";
    EXPECT_EQ(peek("hf_lr"), c.lr);
    EXPECT_EQ(cpu.ipsr(), 3u);
    EXPECT_EQ(cpu.pc(), sym("hf_spin"));
}

INSTANTIATE_TEST_SUITE_P(Stacks, InvalidReturn,
                         ::testing::Values(InvPcCase{"ReservedValue", 4, 0xFFFFFFF5},
                                           InvPcCase{"ToThreadWhileNested", 5, 0xFFFFFFF9}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Stacks, StackingErrorInThreadModeEntersHardFaultWithStkerr)
{
    ASSERT_EQ(run_scenario(6), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("hf_entries"), 1u);
    EXPECT_EQ(peek("hf_cfsr"), kUndefInstr | kStkErr);
    EXPECT_EQ(peek("hf_hfsr"), kForced);
    EXPECT_EQ(peek("hf_lr"), 0xFFFFFFF9u);
    EXPECT_EQ(cpu.ipsr(), 3u);
    EXPECT_EQ(cpu.sp(), 0x30000000u - 32) << "SP moves down over the frame even though nothing was written";
}

TEST_F(Stacks, UnprivilegedAccessToTheSystemControlSpaceStopsTheRun)
{
    ASSERT_EQ(run_scenario(7), StopReason::Halted);
    EXPECT_NE(cpu.failure().find("not modelled"), std::string::npos) << cpu.failure();
    EXPECT_NE(cpu.failure().find("0xe000ed04"), std::string::npos) << cpu.failure();
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", sym("scs_read"));
    EXPECT_NE(cpu.failure().find(pc), std::string::npos) << cpu.failure();
}

TEST_F(Stacks, ResetFromAnUnprivilegedThreadStartsPrivilegedOnTheMainStack)
{
    ASSERT_EQ(run_scenario(7), StopReason::Halted);  // stopped in an unprivileged thread
    cpu.reset();
    EXPECT_EQ(cpu.sp(), kEstack);
    ASSERT_EQ(run_scenario(3, 40'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("done"), 1u);
    EXPECT_EQ(peek("thread_control"), 3u) << "the image could set CONTROL: it started privileged";
    EXPECT_EQ(peek("control_after"), 2u);
}

}  // namespace
}  // namespace coretest
