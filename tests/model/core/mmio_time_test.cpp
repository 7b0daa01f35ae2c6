// The clock as peripherals see it: each access arrives at its block's start plus the cost of
// the instructions before it, attributed to the accessing instruction; a failing access ends
// the run at once.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

class MmioTime : public CoreTest {
protected:
    void SetUp() override { load("cycles"); }
};

TEST_F(MmioTime, EachAccessSeesItsOwnCycleAndInstruction)
{
    ASSERT_EQ(run_to(1000), StopReason::Deadline);
    ASSERT_EQ(fake.log.size(), 6u);
    struct Expect {
        const char* label;
        std::uint32_t offset;
        bool write;
        Cycle when;
    };
    // Costs: LDR/STR 2, MOV 1, UDIV 7, PUSH/POP of two 3, a taken branch 1 + 2, a branch not
    // taken 1. Both reads at offset 8 lie in one block and must not be confused.
    const Expect expected[] = {
        {"access_write", 4, true, 3}, {"access_read1", 8, false, 13},  {"access_read2", 8, false, 18},
        {nullptr, 12, false, 23},     {"access_read3", 14, false, 28}, {"access_read4", 16, false, 32},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        const Access& a = fake.log[i];
        EXPECT_EQ(a.addr, kFakeBase + expected[i].offset) << i;
        EXPECT_EQ(a.write, expected[i].write) << i;
        EXPECT_EQ(a.when, expected[i].when) << "access " << i;
        if (expected[i].label != nullptr) {
            EXPECT_EQ(a.pc, sym(expected[i].label)) << expected[i].label;
        }
    }
    EXPECT_EQ(fake.log[0].value, 5u);
    EXPECT_EQ(fake.log[3].size, 1u);
    EXPECT_EQ(fake.log[4].size, 2u);
}

TEST_F(MmioTime, InstructionsAreCountedAndTheSpinIsSkipped)
{
    ASSERT_EQ(run_to(100'000), StopReason::Deadline);
    EXPECT_EQ(now(), 100'000u);
    // 12 instructions to the first block end, 4 in the second, then the spin at `2:` runs
    // twice before the fast-forward recognises it.
    EXPECT_LT(cpu.stats().instructions, 30u);
    EXPECT_GE(cpu.stats().instructions, 16u);
    EXPECT_GT(cpu.stats().idle_cycles, 99'000u);
}

TEST_F(MmioTime, EventsDueBeforeAnAccessRunFirst)
{
    // A device changes its register at cycle 10; the read at cycle 13 must see the change.
    post(10, [this] { fake.regs[8] = 0xABCD; });
    ASSERT_EQ(run_to(1000), StopReason::Deadline);
    ASSERT_GE(fake.log.size(), 2u);
    EXPECT_EQ(fake.log[1].value, 0xABCDu);
}

TEST_F(MmioTime, AFailedAccessStopsTheRunAtThatInstruction)
{
    fake.read_fn = [this](std::uint32_t offset) -> std::uint32_t {
        if (offset == 8) {
            cpu.fail(StopReason::StrictViolation, "no register at 0x40000008");
        }
        return 0;
    };
    EXPECT_EQ(run_to(1000), StopReason::StrictViolation);
    EXPECT_EQ(cpu.failure(), "no register at 0x40000008");
    EXPECT_EQ(cpu.pc(), sym("access_read1"));
    // Nothing after the failing read ran: its second read never came.
    EXPECT_EQ(fake.log.size(), 2u);
    EXPECT_LT(now(), 1000u);
}

}  // namespace
}  // namespace coretest
