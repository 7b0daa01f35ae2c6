// Processor faults: each enters HardFault_Handler (nothing else is enabled, so everything
// escalates) with the fault status registers set and the faulting instruction stacked; a
// fault inside HardFault locks the processor up.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kDebugEvt = 1u << 31;
constexpr std::uint32_t kPreciseErrBfarValid = (1u << 9) | (1u << 15);
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kUndefInstr = 1u << 16;

struct FaultCase {
    const char* name;
    std::uint32_t scenario;
    const char* pc_label;  // the stacked return address
    std::uint32_t pc_offset;
    std::uint32_t cfsr;
    std::uint32_t hfsr;
    std::uint32_t bfar;  // checked when CFSR says BFARVALID
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class Fault : public CoreTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override { load("faults"); }
};

TEST_P(Fault, EntersHardFaultWithTheFaultingInstructionStacked)
{
    const FaultCase& c = GetParam();
    poke("scenario", c.scenario);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("hf_entries"), 1u);
    EXPECT_EQ(cpu.ipsr(), 3u);
    EXPECT_EQ(cpu.pc(), sym("hf_spin")) << "spinning in the handler";
    const std::uint32_t pc = c.pc_label ? sym(c.pc_label) + c.pc_offset : c.pc_offset;
    EXPECT_EQ(peek("hf_pc"), pc);
    EXPECT_EQ(peek("hf_lr"), 0xFFFFFFF9u);
    EXPECT_TRUE(peek("hf_xpsr") & (1u << 24)) << "Thumb bit stacked";
    EXPECT_EQ(peek("hf_cfsr"), c.cfsr);
    EXPECT_EQ(peek("hf_hfsr"), c.hfsr);
    if (c.cfsr & (1u << 15)) {
        EXPECT_EQ(peek("hf_bfar"), c.bfar);
    }
    EXPECT_EQ(cpu.stats().faults, 1u);
    EXPECT_EQ(cpu.stats().exception_entries[3], 1u);
    EXPECT_GT(cpu.stats().idle_cycles, 15'000u) << "the spinning handler costs nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Fault,
    ::testing::Values(FaultCase{"ReadOfUnmappedAddress", 1, "fault_read", 0, kPreciseErrBfarValid, kForced, 0x30000008},
                      FaultCase{"WriteToUnmappedAddress", 2, "fault_write", 0, kPreciseErrBfarValid, kForced,
                                0x30000030},
                      FaultCase{"WriteToFlash", 3, "fault_flash", 0, kPreciseErrBfarValid, kForced, 0x08000100},
                      FaultCase{"WriteToFlashAliasAtZero", 7, "fault_alias", 0, kPreciseErrBfarValid, kForced, 0x80},
                      FaultCase{"UndefinedInstruction", 4, "fault_udf", 0, kUndefInstr, kForced, 0},
                      FaultCase{"JumpToUnmappedAddress", 5, nullptr, 0x30000000, kIbusErr, kForced, 0},
                      FaultCase{"BreakpointWithoutDebugger", 6, "fault_bkpt", 0, 0, kDebugEvt, 0},
                      FaultCase{"SvcWithInterruptsMasked", 8, "fault_svc", 2, 0, kForced, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FaultImage, InstructionsAfterAFaultingLoadDoNotRun)
{
    f401emu::Scheduler sched;
    FakePeripheral fake(sched);
    f401emu::Cpu cpu(sched, fake);
    cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/faults.elf");
    const std::uint32_t one = 1;
    ASSERT_TRUE(cpu.write_mem(cpu.symbol("scenario")->addr, &one, 4));
    ASSERT_EQ(cpu.run_until(time_at(5000)), StopReason::Deadline);
    EXPECT_EQ(cpu.core_reg(3), 1u) << "MOVS R3, #2 after the faulting load ran";
}

TEST(FaultImage, AFaultInsideHardFaultLocksUp)
{
    f401emu::Scheduler sched;
    FakePeripheral fake(sched);
    f401emu::Cpu cpu(sched, fake);
    cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/faults.elf");
    const std::uint32_t nine = 9;
    ASSERT_TRUE(cpu.write_mem(cpu.symbol("scenario")->addr, &nine, 4));
    EXPECT_EQ(cpu.run_until(time_at(5000)), StopReason::Halted);
    EXPECT_NE(cpu.failure().find("lockup"), std::string::npos) << cpu.failure();
    EXPECT_NE(cpu.failure().find("BusFault PRECISERR"), std::string::npos) << "names the fault that locked it up";
    EXPECT_NE(cpu.failure().find("0x30000000"), std::string::npos) << "and the address";
    EXPECT_EQ(cpu.ipsr(), 3u);
}

TEST(FaultImage, NoFaultNoHandler)
{
    f401emu::Scheduler sched;
    FakePeripheral fake(sched);
    f401emu::Cpu cpu(sched, fake);
    cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/faults.elf");
    ASSERT_EQ(cpu.run_until(time_at(5000)), StopReason::Deadline);
    EXPECT_EQ(cpu.pc(), cpu.symbol("no_fault")->addr);
    EXPECT_EQ(cpu.stats().faults, 0u);
}

}  // namespace
}  // namespace coretest
