// The priority masks: an interrupt pended under FAULTMASK or PRIMASK, after it ran once, is
// taken once the CPS that clears the mask has run.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

struct MaskCase {
    const char* name;
    std::uint32_t scenario;
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class Masks : public CoreTest, public ::testing::WithParamInterface<MaskCase> {
protected:
    void SetUp() override { load("masks"); }
};

TEST_P(Masks, CpsieTakesTheInterruptHeldOff)
{
    poke("scenario", GetParam().scenario);
    ASSERT_EQ(run_to(2'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    // ARMv7-M ARM B5.2.1 (CPS) and B5.2.2 (MRS): CPSID F sets FAULTMASK (CPSID I PRIMASK), CPSIE
    // clears it, and MRS reads it back.
    EXPECT_EQ(peek("mask_set"), 1u);
    EXPECT_EQ(peek("mask_clear"), 0u);
    // B1.5.4 (execution priority and priority boosting): the mask raises the execution
    // priority to -1 (FAULTMASK) or 0 (PRIMASK), not below IRQ0's 0: the pend waits.
    EXPECT_EQ(peek("held1"), 1u) << "the first pass's pend waits behind the mask";
    EXPECT_EQ(peek("held2"), 2u);
    // B1.5.4 with B5.2.1: CPSIE lowers the execution priority and the pending IRQ0 is taken;
    // the CPS is followed by an instruction boundary at which it is recognised.
    EXPECT_EQ(peek("end1"), 2u) << "taken after CPSIE, not held until a later MSR";
    EXPECT_EQ(peek("end2"), 3u);
    // The second pass runs the same code: the block is known to pend there, and the interrupt
    // is taken between CPSIE and the next instruction. (The first time through, a pend made
    // through a base register is taken at the end of the engine's block holding it, at most a
    // few instructions later: docs/emulator-internals.md, exceptions.)
    EXPECT_EQ(peek("after2"), 3u) << "taken between CPSIE and the next instruction";
    EXPECT_EQ(peek("irqs"), 3u);
}

INSTANTIATE_TEST_SUITE_P(Core, Masks, ::testing::Values(MaskCase{"Faultmask", 1}, MaskCase{"Primask", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace coretest
