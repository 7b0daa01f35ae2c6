// The core's debug interface and the board as a debug target, on the real image: breakpoints
// that leave the image's bytes alone, steps that cost what the instruction costs and take a
// due interrupt, watchpoints on RAM and on peripheral registers, the fault catch, limits.
#include "board_fixture.h"

#include "core/cpu_debug.h"
#include "core/thumb_decoder.h"
#include "gdb/board_target.h"

#include <cstring>

namespace f401sys {
namespace {

using f401emu::CpuDebug;
using f401emu::DebugRegister;
using f401emu::DebugStop;
using f401emu::StopReason;
using f401emu::WatchKind;

constexpr std::uint32_t kUsart2Dr = 0x40004404;

class DebugTest : public BoardTest {
protected:
    CpuDebug& dbg() { return board().cpu().debug(); }
    std::uint32_t pc() { return dbg().reg(DebugRegister::Pc); }

    // Runs until the debugger's stop, at most `seconds` of simulated time.
    ::testing::AssertionResult run_to_stop(double seconds)
    {
        const StopReason r = board().run_until(now() + ms(seconds * 1000.0));
        if (r != StopReason::Debug) {
            return ::testing::AssertionFailure()
                   << "no stop for the debugger (reason " << static_cast<int>(r) << ", " << board().failure() << ")";
        }
        return ::testing::AssertionSuccess();
    }

    // The cycles one instruction at addr costs by the core's model.
    unsigned instruction_cycles(std::uint32_t addr)
    {
        std::uint16_t hw[2];
        EXPECT_TRUE(board().cpu().read_mem(addr, hw, 4));
        return f401emu::decode_instruction(hw[0], hw[1]).cycles;
    }
};

TEST_F(DebugTest, BreakpointStopsBeforeItsInstructionAndLeavesTheImageAlone)
{
    const std::uint32_t at = sym("checkMessage") & ~1u;
    const auto before = peek_bytes(at, 16);
    ASSERT_TRUE(dbg().add_breakpoint(at));
    EXPECT_EQ(peek_bytes(at, 16), before);
    board().queue_rx("fvz=5\r");
    ASSERT_TRUE(run_to_stop(0.1));
    EXPECT_EQ(dbg().last_stop().kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(pc(), at);
    EXPECT_EQ(board().cpu().pc(), at);
    const auto rx = peek_bytes(sym("bufferRX"), 6);
    EXPECT_EQ(std::string(rx.begin(), rx.begin() + 5), "fvz=5");
    EXPECT_EQ(rx[5], 0);  // the loop wrote the NUL over the CR before calling it

    // Gone, the board runs on and the command takes effect.
    ASSERT_TRUE(dbg().remove_breakpoint(at));
    EXPECT_EQ(peek_bytes(at, 16), before);
    ASSERT_TRUE(run_for(0.01));
    EXPECT_EQ(read_reg(0x4000082C), 199u);  // TIM4->ARR: 1000/5 - 1
}

TEST_F(DebugTest, SteppingCostsWhatRunningCosts)
{
    // From checkMessage's breakpoint to the end of its "fvz=" path, once stepped and once run,
    // with interrupts masked so that only the instructions count.
    const std::uint32_t from = sym("checkMessage") & ~1u;
    ASSERT_TRUE(dbg().add_breakpoint(from));
    board().queue_rx("fvz=5\r");
    ASSERT_TRUE(run_to_stop(0.1));
    ASSERT_TRUE(dbg().remove_breakpoint(from));
    dbg().set_reg(DebugRegister::Primask, 1);
    const std::uint32_t lr = dbg().reg(DebugRegister::Lr) & ~1u;

    const Cycle c0 = now();
    const std::uint64_t i0 = board().cpu().stats().instructions;
    unsigned steps = 0;
    while (pc() != lr && steps < 2000) {
        const std::uint32_t at = pc();
        const Cycle t = now();
        const std::uint64_t n = board().cpu().stats().instructions;
        const DebugStop s = dbg().step();
        ASSERT_EQ(s.kind, DebugStop::Kind::Step);
        ++steps;
        std::uint16_t hw1 = 0;
        board().cpu().read_mem(at, &hw1, 2);
        if ((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0) {
            continue;  // an IT steps with the instructions it makes conditional
        }
        EXPECT_EQ(board().cpu().stats().instructions, n + 1);
        // The instruction's own cycles, plus the pipeline refill when it branched.
        const Cycle took = now() - t;
        const unsigned own = instruction_cycles(at);
        EXPECT_TRUE(took == own || took == own + 2)
            << "at " << std::hex << at << std::dec << ": " << took << " cycles, the instruction costs " << own;
    }
    ASSERT_EQ(pc(), lr) << "checkMessage did not return within 2000 steps";
    const Cycle stepped = now() - c0;
    const std::uint64_t stepped_instructions = board().cpu().stats().instructions - i0;
    EXPECT_GE(stepped_instructions, steps);

    // The same stretch again, run: a fresh board at the same breakpoint, then one at the return.
    BoardTest::TearDown();
    BoardTest::SetUp();
    ASSERT_TRUE(dbg().add_breakpoint(from));
    board().queue_rx("fvz=5\r");
    ASSERT_TRUE(run_to_stop(0.1));
    ASSERT_TRUE(dbg().remove_breakpoint(from));
    dbg().set_reg(DebugRegister::Primask, 1);
    ASSERT_TRUE(dbg().add_breakpoint(lr));
    const Cycle c1 = now();
    const std::uint64_t i1 = board().cpu().stats().instructions;
    ASSERT_TRUE(run_to_stop(0.01));
    EXPECT_EQ(pc(), lr);
    EXPECT_EQ(now() - c1, stepped);
    EXPECT_EQ(board().cpu().stats().instructions - i1, stepped_instructions);
}

TEST_F(DebugTest, AStepTakesTheInterruptThatFallsDue)
{
    const std::uint32_t handler = sym("USART2_IRQHandler") & ~1u;
    board().queue_rx("a");
    bool entered = false;
    for (int i = 0; i < 20000 && !entered; ++i) {
        const std::uint64_t n = board().cpu().stats().instructions;
        const Cycle t = now();
        dbg().step();
        if (pc() == handler) {
            entered = true;
            // The step was the exception entry: no instruction ran, the entry's 12 cycles passed.
            EXPECT_EQ(board().cpu().stats().instructions, n);
            EXPECT_EQ(now() - t, 12u);
            EXPECT_EQ(dbg().reg(DebugRegister::Xpsr) & 0x1FF, 16u + 38u);
        }
    }
    ASSERT_TRUE(entered) << "no step entered USART2_IRQHandler";
    // Stepping on runs the handler: it stores the byte.
    for (int i = 0; i < 200 && peek_i32("headRX") == 0; ++i) {
        dbg().step();
    }
    EXPECT_EQ(peek_i32("headRX"), 1);
    EXPECT_EQ(peek_u8("bufferRX"), 'a');
}

TEST_F(DebugTest, WatchpointsStopAfterTheAccessOnRamAndOnPeripheralRegisters)
{
    const std::uint32_t head = sym("headRX");
    ASSERT_TRUE(dbg().add_watchpoint(head, 4, WatchKind::Write));
    board().queue_rx("s");
    ASSERT_TRUE(run_to_stop(0.1));
    EXPECT_EQ(dbg().last_stop().kind, DebugStop::Kind::Watchpoint);
    EXPECT_EQ(dbg().last_stop().data_addr, head);
    EXPECT_EQ(peek_i32("headRX"), 1);  // the store has been made
    EXPECT_EQ(pc_function(), "USART2_IRQHandler");
    ASSERT_TRUE(dbg().remove_watchpoint(head, 4, WatchKind::Write));

    // The firmware writes USART2->DR when it sends: a record after "start".
    ASSERT_TRUE(dbg().add_watchpoint(kUsart2Dr, 4, WatchKind::Write));
    ASSERT_TRUE(run_for(0.05));  // not a write: a read of DR by the handler does not stop it
    board().queue_rx("tart\r");
    ASSERT_TRUE(run_to_stop(0.5));
    EXPECT_EQ(dbg().last_stop().data_addr, kUsart2Dr);
    EXPECT_EQ(dbg().last_stop().watch, WatchKind::Write);
    EXPECT_TRUE(pc_in("USART2_start_send_buffer") || pc_in("USART2_IRQHandler")) << pc_function();
    dbg().clear_all();
    ASSERT_TRUE(run_for(0.3));
    EXPECT_GE(lines().size(), 2u);  // records stream on
}

// Stores to RAM pages already written take the engine's fast path, which calls no hook: a
// write watchpoint set after the firmware has run (and stored to that page) must still stop.
TEST_F(DebugTest, AWriteWatchpointSetAfterTheFirmwareRanStillStops)
{
    const std::uint32_t head = sym("headRX");
    board().queue_rx("s");
    ASSERT_TRUE(run_for(0.1));
    ASSERT_EQ(peek_i32("headRX"), 1);  // the handler stored to the page before the watch
    ASSERT_TRUE(dbg().add_watchpoint(head, 4, WatchKind::Write));
    board().queue_rx("t");
    ASSERT_TRUE(run_to_stop(0.1));
    EXPECT_EQ(dbg().last_stop().kind, DebugStop::Kind::Watchpoint);
    EXPECT_EQ(dbg().last_stop().data_addr, head);
    EXPECT_EQ(peek_i32("headRX"), 2);
    ASSERT_TRUE(dbg().remove_watchpoint(head, 4, WatchKind::Write));
    board().queue_rx("a");
    ASSERT_TRUE(run_for(0.1));  // no watch left: no stop
    EXPECT_EQ(peek_i32("headRX"), 3);
}

TEST_F(DebugTest, FaultCatchHaltsAtTheHandlerNamingTheFaultingInstruction)
{
    dbg().catch_faults(true);
    dbg().set_reg(DebugRegister::Pc, 0x30000000);  // no memory there: the fetch faults
    ASSERT_TRUE(run_to_stop(0.01));
    const DebugStop& s = dbg().last_stop();
    EXPECT_EQ(s.kind, DebugStop::Kind::Fault);
    EXPECT_EQ(s.pc, sym("HardFault_Handler") & ~1u);
    EXPECT_EQ(pc(), s.pc);
    EXPECT_NE(s.message.find("HardFault"), std::string::npos) << s.message;
    EXPECT_NE(s.message.find("0x30000000"), std::string::npos) << s.message;

    // Without the catch the firmware spins in its handler, as before (on a fresh board: a
    // second fault inside the handler would lock the core up).
    board().reset();
    BoardTest::TearDown();
    BoardTest::SetUp();
    dbg().catch_faults(false);
    dbg().set_reg(DebugRegister::Pc, 0x30000000);
    ASSERT_TRUE(run_for(0.01));
    EXPECT_TRUE(pc_in("HardFault_Handler")) << pc_function();
    board().reset();  // the fixture checks that the firmware did not end in a trap
}

TEST_F(DebugTest, LimitsAndAddressesWithoutMemoryAreRefused)
{
    // By default the chip's comparators: 6 breakpoints in flash, 4 watchpoints; lifted, the
    // emulator's own limits.
    struct Case {
        bool chip;
        std::size_t flash_breakpoints;
        std::size_t watchpoints;
    };
    EXPECT_TRUE(dbg().chip_limits());
    for (const Case c : {Case{true, 6, 4}, Case{false, CpuDebug::kMaxBreakpoints, CpuDebug::kMaxWatchpoints}}) {
        SCOPED_TRACE(c.chip ? "chip limits" : "emulator limits");
        dbg().set_chip_limits(c.chip);
        for (std::uint32_t i = 0; i < c.flash_breakpoints; ++i) {
            ASSERT_TRUE(dbg().add_breakpoint(0x08001000 + 2 * i));
        }
        EXPECT_FALSE(dbg().add_breakpoint(0x08002000));
        EXPECT_FALSE(dbg().add_breakpoint(0x00002000));  // the flash alias counts as flash
        EXPECT_TRUE(dbg().add_breakpoint(0x08001000));   // already set
        EXPECT_TRUE(dbg().remove_breakpoint(0x08001000));
        EXPECT_TRUE(dbg().add_breakpoint(0x08002000));
        EXPECT_FALSE(dbg().remove_breakpoint(0x08003000));
        EXPECT_FALSE(dbg().add_breakpoint(0x60000000));  // no code can run there
        EXPECT_FALSE(CpuDebug::code_address(0x60000000));
        EXPECT_TRUE(CpuDebug::code_address(0x08002000));
        for (std::uint32_t i = 0; i < c.watchpoints; ++i) {
            ASSERT_TRUE(dbg().add_watchpoint(0x20000000 + 4 * i, 4, WatchKind::Access));
        }
        EXPECT_FALSE(dbg().add_watchpoint(0x20000100, 4, WatchKind::Read));
        EXPECT_FALSE(dbg().add_watchpoint(0x20000100, 0, WatchKind::Read));
        dbg().clear_all();
        EXPECT_EQ(dbg().breakpoints(), 0u);
        EXPECT_EQ(dbg().watchpoints(), 0u);
    }
    // Breakpoints in SRAM need no comparator on the chip: past the 6 in flash they still go in.
    dbg().set_chip_limits(true);
    for (std::uint32_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(dbg().add_breakpoint(0x08001000 + 2 * i));
    }
    for (std::uint32_t i = 0; i < 10; ++i) {
        EXPECT_TRUE(dbg().add_breakpoint(0x20001000 + 2 * i));
    }
    EXPECT_FALSE(dbg().add_breakpoint(0x08002000));
    dbg().clear_all();
    ASSERT_TRUE(run_for(0.01));  // and the board runs on as before
}

// "monitor button press|release" works the Nucleo's B1: PC13 goes to ground and back.
TEST_F(DebugTest, TheMonitorWorksTheUserButton)
{
    f401emu::gdb::BoardTarget t(board());
    EXPECT_EQ(t.button(true), "B1 pressed (PC13 at ground)");
    EXPECT_TRUE(board().button_pressed());
    EXPECT_EQ(t.button(false), "B1 released (PC13 pulled up)");
    EXPECT_FALSE(board().button_pressed());
}

TEST_F(DebugTest, BoardTargetMemory)
{
    f401emu::gdb::BoardTarget t(board());
    std::string out;
    ASSERT_TRUE(t.read_memory(0x08000000, 8, out));  // the vector table: SP, then the reset vector
    std::uint32_t words[2];
    std::memcpy(words, out.data(), 8);
    EXPECT_EQ(words[1] & ~1u, sym("Reset_Handler") & ~1u);
    ASSERT_TRUE(t.read_memory(0x40023830, 4, out));  // RCC->AHB1ENR, as the firmware set it
    std::uint32_t ahb1 = 0;
    std::memcpy(&ahb1, out.data(), 4);
    EXPECT_EQ(ahb1, read_reg(0x40023830));
    ASSERT_TRUE(t.read_memory(0x40023831, 2, out));  // unaligned, inside one register
    EXPECT_EQ(static_cast<std::uint8_t>(out[0]), (ahb1 >> 8) & 0xFF);
    ASSERT_TRUE(t.read_memory(0xE000ED00, 4, out));  // SCB->CPUID
    EXPECT_EQ(static_cast<std::uint8_t>(out[3]), 0x41);
    EXPECT_FALSE(t.read_memory(0x30000000, 4, out));
    EXPECT_FALSE(t.read_memory(0x2001FFFC, 8, out));  // runs off the end of SRAM
    EXPECT_FALSE(t.read_memory(0xFFFFFFFC, 8, out));

    // A write to flash changes the image, as a probe's flash loader would.
    const std::uint32_t spare = 0x08070000;
    ASSERT_TRUE(t.write_memory(spare, std::string("\x01\x02\x03\x04", 4)));
    EXPECT_EQ(board().peek32(spare), 0x04030201u);
    ASSERT_TRUE(t.write_memory(sym("headRX"), std::string("\x07\0\0\0", 4)));
    EXPECT_EQ(peek_i32("headRX"), 7);
    EXPECT_FALSE(t.write_memory(0x30000000, "x"));
}

}  // namespace
}  // namespace f401sys
