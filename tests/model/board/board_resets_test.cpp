// The board's system reset: the resets probe image on the whole board, each expected value
// with the manual section it comes from (RM0368 for the chip, ARMv7-M for the core).
#include "board/board.h"
#include "core/cpu_debug.h"
#include "main/script.h"
#include "periph/rcc.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace f401emu::test {
namespace {

// RM0368 6.3.21 RCC_CSR: the reset flags.
constexpr std::uint32_t kPinRstf = 1u << 26;
constexpr std::uint32_t kPorRstf = 1u << 27;
constexpr std::uint32_t kSftRstf = 1u << 28;
constexpr std::uint32_t kResetFlags = 0xFEu << 24;
constexpr std::uint32_t kEstack = 0x20018000;  // word 0 of the vector table: the top of SRAM

class Resets : public ::testing::Test {
protected:
    void start(std::uint32_t scenario)
    {
        board = std::make_unique<Board>();
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/resets.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name, unsigned boot = 1) const
    {
        return board->peek32(board->symbol_addr(name) + 4 * (boot - 1));
    }
    void run_ms(double ms)
    {
        ASSERT_EQ(board->run_until(board->now() + from_ms(ms)), StopReason::Deadline) << board->failure();
    }
    // What every system reset gives the second boot, whatever its source.
    void expect_reset_state(std::uint32_t flags)
    {
        EXPECT_EQ(word("boots"), 2u);
        EXPECT_EQ(word("done"), 1u);
        EXPECT_EQ(word("csr", 2) & kResetFlags, flags);  // RM0368 6.3.21: RMVF cleared the rest
        EXPECT_EQ(word("ahb1enr", 2), 0u);               // RM0368 6.3.10 reset value
        EXPECT_EQ(word("moder", 2), 0xA8000000u);        // RM0368 8.4.1 port A reset value
        EXPECT_EQ(word("syst_csr", 2), 0u);              // ARMv7-M B3.3.3: SysTick disabled
        EXPECT_EQ(word("control", 2), 0u);               // ARMv7-M B1.4.4: MSP, privileged
        EXPECT_EQ(word("msp", 2), kEstack);              // ARMv7-M B1.5.5: SP_main from word 0
        EXPECT_EQ(word("ipsr", 2), 0u);                  // Thread mode
        EXPECT_EQ(word("icsr", 2) & (1u << 28), 0u);     // ARMv7-M B3.2.4: PENDSVSET clear
        EXPECT_EQ(word("shcsr", 2), 0u);                 // ARMv7-M B3.2.13: nothing active
    }
    std::unique_ptr<Board> board;
};

TEST_F(Resets, SysResetReqWithVectkeyResetsTheBoardKeepsSramAndSetsSftrstf)
{
    start(0);
    run_ms(2);
    // RM0368 6.1.2 software reset; ARMv7-M B3.2.6 AIRCR.SYSRESETREQ with VECTKEY 0x05FA.
    expect_reset_state(kSftRstf | kPinRstf);
    EXPECT_EQ(word("marker"), 0xC0FFEE01u);    // RM0368 6.1.2: SRAM is not reset
    EXPECT_EQ(word("moder", 1), 0xA8000000u);  // boot 1 found the same, then changed it
    EXPECT_NE(word("csr", 1) & kPorRstf, 0u);  // the first boot: a power-on reset
    EXPECT_EQ(board->resets(ResetCause::Software), 1u);
    EXPECT_EQ(board->resets(ResetCause::Pin), 0u);
}

TEST_F(Resets, ResetButtonIsANrstResetWithPinrstfOnly)
{
    start(1);
    run_ms(1);
    EXPECT_EQ(word("boots"), 1u);
    board->system_reset(ResetCause::Pin);  // the Nucleo's B2 pulls NRST low (RM0368 6.1.2)
    run_ms(1);
    expect_reset_state(kPinRstf);
    EXPECT_EQ(board->resets(ResetCause::Pin), 1u);
}

TEST_F(Resets, AResetFromAnActiveHandlerLeavesNoExceptionState)
{
    start(2);
    run_ms(2);
    expect_reset_state(kSftRstf | kPinRstf);  // ARMv7-M B1.5.5: the exception state is reset
}

TEST_F(Resets, SysResetReqWithoutVectkeyIsIgnored)
{
    start(3);
    run_ms(2);
    EXPECT_EQ(word("boots"), 1u);  // ARMv7-M B3.2.6: a write without VECTKEY is ignored
    EXPECT_EQ(word("done"), 1u);
    EXPECT_EQ(board->resets(ResetCause::Software), 0u);
}

TEST_F(Resets, ADebuggerSeesTheFirmwaresResetAsAStopAtTheResetHandler)
{
    start(0);
    board->cpu().stop_at_reset(true);
    CpuDebug& debug = board->cpu().debug();
    ASSERT_EQ(board->run_until(from_ms(2)), StopReason::Debug) << board->failure();
    EXPECT_EQ(debug.last_stop().kind, DebugStop::Kind::Reset);
    const std::uint32_t handler = board->symbol_addr("Reset_Handler") & ~1u;
    EXPECT_EQ(debug.last_stop().pc, handler);
    EXPECT_EQ(debug.reg(DebugRegister::Pc), handler);
    EXPECT_EQ(word("boots"), 1u);  // halted before the second boot's first instruction
    ASSERT_EQ(board->run_until(board->now() + from_ms(1)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("boots"), 2u);
}

TEST_F(Resets, StepIntoTheResetRequestStopsAtTheResetHandler)
{
    // Run to the keyed request in scenario 0, then step through its store.
    start(0);
    board->cpu().stop_at_reset(true);
    CpuDebug& d0 = board->cpu().debug();
    ASSERT_TRUE(d0.add_breakpoint(board->symbol_addr("request") & ~1u));
    ASSERT_EQ(board->run_until(from_ms(2)), StopReason::Debug) << board->failure();
    ASSERT_EQ(d0.last_stop().kind, DebugStop::Kind::Breakpoint);
    ASSERT_TRUE(d0.remove_breakpoint(board->symbol_addr("request") & ~1u));
    DebugStop s{};
    for (int i = 0; i < 8 && s.kind != DebugStop::Kind::Reset; ++i) {
        s = d0.step();
    }
    EXPECT_EQ(s.kind, DebugStop::Kind::Reset);
    EXPECT_EQ(s.pc, board->symbol_addr("Reset_Handler") & ~1u);
    EXPECT_EQ(word("boots"), 1u);
}

TEST(ResetScript, AtResetIsTheResetButtonAndOtherWordsAreRefused)
{
    std::istringstream ok("0.001 @reset\n0.002 @button press\n");
    const auto entries = parse_script(ok, "s");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].kind, ScriptEntry::Kind::ResetButton);
    EXPECT_EQ(entries[0].when, from_ms(1));
    std::istringstream bad("0.001 @reboot\n");
    EXPECT_THROW(parse_script(bad, "s"), std::runtime_error);
}

}  // namespace
}  // namespace f401emu::test
