// Faults by class: each enters its own handler (MemManage, BusFault and UsageFault enabled)
// with the right CFSR bit and the fault address registers valid only where they hold an
// address; with the handlers disabled the same fault escalates to HardFault (FORCED).
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kIaccViol = 1u << 0;
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kPreciseErr = 1u << 9;
constexpr std::uint32_t kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kDivByZero = 1u << 25;
constexpr std::uint32_t kForced = 1u << 30;

struct TrapCase {
    const char* name;
    std::uint32_t scenario;
    int exc;  // 4 MemManage, 5 BusFault, 6 UsageFault
    std::uint32_t cfsr;
    const char* pc_label;  // the stacked PC: the faulting instruction (or, for a fetch, the target)
    std::uint32_t pc_value;
    std::uint32_t bfar;  // when BFARVALID
};
void PrintTo(const TrapCase& c, std::ostream* os) { *os << c.name; }

class Trap : public CoreTest, public ::testing::WithParamInterface<TrapCase> {
protected:
    void SetUp() override { load("traps"); }
    std::uint32_t expected_pc(const TrapCase& c) const { return c.pc_label ? sym(c.pc_label) : c.pc_value; }
};

TEST_P(Trap, EntersItsOwnHandlerWithTheRightStatusBit)
{
    const TrapCase& c = GetParam();
    poke("scenario", c.scenario);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("f_entries"), 1u);
    EXPECT_EQ(peek("f_exc"), static_cast<std::uint32_t>(c.exc));
    EXPECT_EQ(peek("f_cfsr"), c.cfsr);
    EXPECT_EQ(peek("f_hfsr"), 0u);
    EXPECT_EQ(peek("f_pc"), expected_pc(c));
    if (c.cfsr & kBfarValid) {
        EXPECT_EQ(peek("f_bfar"), c.bfar);
    }
}

TEST_P(Trap, EscalatesToHardFaultWhenItsHandlerIsDisabled)
{
    const TrapCase& c = GetParam();
    poke("scenario", c.scenario);
    poke("escalate", 1);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("f_entries"), 1u);
    EXPECT_EQ(peek("f_exc"), 3u);
    EXPECT_EQ(peek("f_cfsr"), c.cfsr);
    EXPECT_EQ(peek("f_hfsr"), kForced);
    EXPECT_EQ(peek("f_pc"), expected_pc(c));
}

INSTANTIATE_TEST_SUITE_P(
    Traps, Trap,
    ::testing::Values(TrapCase{"BxToEvenAddress", 1, 6, kInvState, "after_bx", 0, 0},
                      TrapCase{"FetchFromPeripheralRegion", 2, 4, kIaccViol, nullptr, 0x40000000, 0},
                      TrapCase{"DivideByZeroTrapped", 3, 6, kDivByZero, "fault_div", 0, 0},
                      TrapCase{"UnalignedLdrTrapped", 5, 6, kUnaligned, "fault_ldr_trap", 0, 0},
                      TrapCase{"UnalignedLdrd", 7, 6, kUnaligned, "fault_ldrd", 0, 0},
                      TrapCase{"UnalignedStrd", 8, 6, kUnaligned, "fault_strd", 0, 0},
                      TrapCase{"UnalignedLdm", 9, 6, kUnaligned, "fault_ldm", 0, 0},
                      TrapCase{"UnalignedStm", 10, 6, kUnaligned, "fault_stm", 0, 0},
                      TrapCase{"UnalignedLdrex", 11, 6, kUnaligned, "fault_ldrex", 0, 0},
                      TrapCase{"LoadFromNoMemory", 12, 5, kPreciseErr | kBfarValid, "fault_bus_read", 0, 0x30000010},
                      TrapCase{"FetchFromNoMemory", 13, 5, kIbusErr, nullptr, 0x30000000, 0},
                      TrapCase{"UndefinedInstruction", 14, 6, kUndefInstr, "fault_udf", 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct CompleteCase {
    const char* name;
    std::uint32_t scenario;
    std::uint32_t result;
};
void PrintTo(const CompleteCase& c, std::ostream* os) { *os << c.name; }
class Completes : public CoreTest, public ::testing::WithParamInterface<CompleteCase> {
protected:
    void SetUp() override { load("traps"); }
};
TEST_P(Completes, WithoutTheTrapBitsInCcr)
{
    const CompleteCase& c = GetParam();
    poke("scenario", c.scenario);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("f_entries"), 0u);
    EXPECT_EQ(cpu.pc(), sym("done_spin"));
    EXPECT_EQ(peek("result"), c.result);
}
INSTANTIATE_TEST_SUITE_P(Traps, Completes,
                         ::testing::Values(CompleteCase{"DivideByZeroGivesZero", 4, 0},
                                           CompleteCase{"UnalignedLdrReadsAcrossWords", 6, 0x44112233},
                                           CompleteCase{"AlignedLdrdInAnItBlock", 16, 0x11223344}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Completes, AnUnalignedLdrdInAnItBlockStopsTheRunAsNotDecided)
{
    // Whether a conditional instruction runs is not known before it does; an access that
    // would fault if it runs is refused rather than let complete.
    poke("scenario", 15);
    ASSERT_EQ(run_to(20'000), StopReason::Halted);
    EXPECT_NE(cpu.failure().find("not modelled"), std::string::npos) << cpu.failure();
    EXPECT_NE(cpu.failure().find("IT block"), std::string::npos) << cpu.failure();
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08x", sym("it_ldrd"));
    EXPECT_NE(cpu.failure().find(pc), std::string::npos) << cpu.failure();
    EXPECT_EQ(peek("f_entries"), 0u);
}

}  // namespace
}  // namespace coretest
