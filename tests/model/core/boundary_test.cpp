// Interrupts are taken at the first instruction boundary at or after the cycle they become
// due, also inside a translated block, and right after the store that pends them.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

class Boundary : public CoreTest {
protected:
    void SetUp() override { load("boundary"); }
    // Runs scenario 1 with IRQ 0's line raised at `when`; returns how many adds ran first.
    std::uint32_t adds_before_line_at(Cycle when)
    {
        poke("scenario", 1);
        set_line_at(when, 0, true);
        set_line_at(when + 1, 0, false);
        EXPECT_EQ(run_to(when + 200), StopReason::Deadline) << cpu.failure();
        EXPECT_EQ(peek("entries"), 1u);
        return peek("seen_r0");
    }
};

TEST_F(Boundary, ALineRisingInsideABlockIsTakenAtTheNextInstruction)
{
    // The line of adds starts some 20 cycles after reset; these cycles fall inside it.
    const std::uint32_t early = adds_before_line_at(40);
    EXPECT_GT(early, 0u) << "taken before the block";
    EXPECT_LT(early, 60u) << "taken at the block's end, not inside it";
    cpu.reset();
    trace.clear();
    const Cycle again = now() + 40 + 7;  // reset keeps the clock: 7 cycles later this time
    const std::uint32_t later = adds_before_line_at(again);
    EXPECT_EQ(later, early + 7) << "one add per cycle: the exception follows the line cycle by cycle";
    // The return address in the frame is the first add that did not run.
    EXPECT_EQ(peek("seen_pc"), sym("line") + 2 + 2 * later);
}

struct PendCase {
    const char* name;
    std::uint32_t scenario;
    const char* resume;         // the instruction the frame returns to
    std::uint32_t adds_before;  // adds that ran before the exception
};

// The case by its name in test names and messages, not as the bytes of the struct.
void PrintTo(const PendCase& c, std::ostream* os) { *os << c.name; }

class PendByCode : public Boundary, public ::testing::WithParamInterface<PendCase> {};

TEST_P(PendByCode, IsTakenRightAfterTheInstructionThatPendsIt)
{
    const PendCase& c = GetParam();
    poke("scenario", c.scenario);
    ASSERT_EQ(run_to(500), StopReason::Deadline) << cpu.failure();
    EXPECT_EQ(peek("entries"), 1u);
    EXPECT_EQ(peek("seen_r0"), c.adds_before);
    EXPECT_EQ(peek("seen_pc"), sym(c.resume));
}

INSTANTIATE_TEST_SUITE_P(Stores, PendByCode,
                         ::testing::Values(PendCase{"NvicIspr", 2, "after_ispr", 0},
                                           PendCase{"IcsrPendStSet", 3, "after_icsr", 0},
                                           PendCase{"CpsieWithAnInterruptWaiting", 4, "after_cpsie", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Boundary, TheRunStopsAtTheFirstInstructionBoundaryAtOrAfterTheLimit)
{
    poke("scenario", 1);
    for (Cycle limit : {30u, 31u, 45u}) {
        ASSERT_EQ(run_to(limit), StopReason::Deadline) << cpu.failure();
        EXPECT_EQ(now(), limit) << "one-cycle instructions: the limit is a boundary";
    }
}

}  // namespace
}  // namespace coretest
