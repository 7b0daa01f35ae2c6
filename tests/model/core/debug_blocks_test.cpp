// DEMCR, the DWT and the ITM as a program without a debugger uses them (debug_blocks image):
// CYCCNT counts the core's own cycles exactly while TRCENA and CYCCNTENA are set and holds
// otherwise, the ITM reads as at reset and drops stimulus writes, and what is not modelled
// stops a strict run at the accessing instruction.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

class DebugBlocks : public CoreTest {
protected:
    void SetUp() override { load("debug_blocks"); }
};

TEST_F(DebugBlocks, CycleCounterAndTraceBlocksAsWithoutADebugger)
{
    fake.regs[0] = 0;
    ASSERT_EQ(run_to(50'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    EXPECT_EQ(peek("demcr"), 1u << 24) << "TRCENA reads back";
    EXPECT_EQ(peek("dwt_ctrl"), 0x40000000u) << "four comparators, counters present, nothing enabled";

    // The two CYCCNT reads sit the same distance after a fake-peripheral read each, so they
    // lie exactly as far apart as the core's clock says those reads do.
    std::vector<Access> reads;
    for (const Access& a : fake.log) {
        if (!a.write && a.addr == kFakeBase) {
            reads.push_back(a);
        }
    }
    ASSERT_EQ(reads.size(), 3u);
    const std::uint32_t c1 = peek("c1"), c2 = peek("c2");
    EXPECT_EQ(c2 - c1, reads[1].when - reads[0].when);
    EXPECT_GE(c2 - c1, 100u) << "fifty loop passes lie between them";
    EXPECT_LT(c1, 20u) << "counted from the write of 0 a few instructions before";

    EXPECT_EQ(peek("c3"), peek("c4")) << "CYCCNTENA clear: the count holds";
    const std::uint32_t resumed = peek("c5") - peek("c4");
    EXPECT_GT(resumed, 0u);
    EXPECT_LT(resumed, 20u) << "the twenty-pass loop run with TRCENA clear is not counted";
    const std::uint32_t wrapped = peek("wrapped");
    EXPECT_GE(wrapped, 4u) << "0xFFFFFFF0 plus the loop, past 2^32";
    EXPECT_LT(wrapped, 0x100u);

    // Counted from the write: the read right after it gives the cycles between the two, as
    // the fake store and load placed alike lie apart.
    const auto writes = fake.writes_to(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(peek("c6"), reads[2].when - writes[0].when);
    EXPECT_GT(peek("c6"), 0u);

    EXPECT_EQ(peek("itm_ter"), 0u);
    EXPECT_EQ(peek("itm_tpr"), 0u);
    EXPECT_EQ(peek("itm_tcr"), 0u);
    EXPECT_EQ(peek("comp0"), 0x20000100u);
    EXPECT_EQ(peek("mask0"), 0x1Fu) << "MASK keeps its five bits";
    EXPECT_TRUE(fake.unclaimed_addrs.empty()) << "nothing left to the board";
}

// The debugger's view: DEMCR and CYCCNT read without effects between runs.
TEST_F(DebugBlocks, DebuggerReadsTheCounter)
{
    ASSERT_EQ(run_to(50'000), StopReason::Deadline);
    std::uint32_t demcr = 0, a = 0, b = 0;
    ASSERT_TRUE(cpu.read_mem(0xE000EDFC, &demcr, 4));
    EXPECT_EQ(demcr, 1u << 24);
    ASSERT_TRUE(cpu.read_mem(0xE0001004, &a, 4));
    ASSERT_EQ(run_to(60'000), StopReason::Deadline);
    ASSERT_TRUE(cpu.read_mem(0xE0001004, &b, 4));
    EXPECT_GE(b - a, 9'000u) << "the counter went on with the clock";
    EXPECT_LE(b - a, 10'100u);
}

TEST_F(DebugBlocks, UnmodelledRegisterStopsAStrictRunAtTheInstruction)
{
    poke("scenario", 1);
    EXPECT_EQ(run_to(50'000), StopReason::StrictViolation);
    ASSERT_EQ(fake.unclaimed_addrs.size(), 1u);
    EXPECT_EQ(fake.unclaimed_addrs[0], 0xE000101Cu);
    EXPECT_EQ(cpu.pc(), sym("pcsr_read"));
    EXPECT_EQ(peek("done"), 0u);
}

}  // namespace
}  // namespace coretest
