// The FPU as CPACR grants it, and the frame with room for the FP registers (lazy stacking,
// as FPCCR.ASPEN and LSPEN set at reset have it).
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr std::uint32_t kNoCp = 1u << 19;  // CFSR.NOCP
constexpr std::uint32_t kLspact = 1u << 0;
constexpr std::uint32_t kFpca = 1u << 2;
constexpr std::uint32_t kOne = 0x3F800000;  // 1.0f

class Fpu : public CoreTest {
protected:
    void SetUp() override { load("fpu"); }
    void run(std::uint32_t scenario)
    {
        poke("scenario", scenario);
        ASSERT_EQ(run_to(2000), StopReason::Deadline) << cpu.failure();
    }
};

TEST_F(Fpu, NotGrantedTheFirstFpInstructionIsANoCoprocessorFaultEscalatedToHardFault)
{
    run(1);
    EXPECT_EQ(peek("faults"), 3u) << "HardFault";
    EXPECT_EQ(peek("seen_cfsr") & kNoCp, kNoCp);
    EXPECT_EQ(read_word(cpu.sp() + 24), sym("first_fp")) << "the frame returns to the FP instruction";
}

TEST_F(Fpu, NotGrantedWithUsageFaultEnabledItIsAUsageFault)
{
    run(2);
    EXPECT_EQ(peek("faults"), 6u) << "UsageFault";
    EXPECT_EQ(peek("seen_cfsr") & kNoCp, kNoCp);
}

TEST_F(Fpu, AHandlerUsingTheFpuLeavesTheInterruptedRegistersIntact)
{
    run(3);
    EXPECT_EQ(peek("seen_lr"), 0xFFFFFFE9u) << "thread mode, main stack, frame with FP room";
    EXPECT_EQ(peek("seen_control") & kFpca, 0u) << "the handler starts with no FP context";
    EXPECT_EQ(peek("seen_fpccr") & kLspact, kLspact) << "the FP part of the frame left for later";
    EXPECT_EQ(peek("seen_slot"), kOne) << "S0 saved at FPCAR by the handler's first FP instruction";
    EXPECT_EQ(peek("after"), kOne) << "S0 restored on return";
    EXPECT_EQ(peek("faults"), 0u);
}

TEST_F(Fpu, AHandlerWithoutFpLeavesTheFrameUnwritten)
{
    run(4);
    EXPECT_EQ(peek("seen_lr"), 0xFFFFFFE9u);
    EXPECT_EQ(peek("seen_fpccr") & kLspact, kLspact);
    EXPECT_EQ(peek("seen_slot"), 0u) << "lazy stacking: nothing written without FP in the handler";
    EXPECT_EQ(peek("after"), kOne);
    std::uint32_t fpccr = 0;
    ASSERT_TRUE(cpu.read_mem(0xE000EF34, &fpccr, 4));
    EXPECT_EQ(fpccr & kLspact, 0u) << "cleared by the return";
}

}  // namespace
}  // namespace coretest
