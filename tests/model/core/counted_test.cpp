// Blocks counted in the translated code: a busy loop runs on there, with the same clock,
// counts, interrupts and results as when the core looks at every block start (a listener on
// every block makes it do so), and each block's runs are there when asked for.
#include "core/cpu.h"
#include "core/cpu_debug.h"
#include "core/engine_mode.h"
#include "core/exec_observer.h"
#include "sim/scheduler.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using f401emu::Cycle;

struct NoPeripherals : f401emu::MmioHandler {
    bool mmio_read(std::uint32_t, unsigned, std::uint32_t& v) override
    {
        v = 0;
        return false;
    }
    bool mmio_write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool mmio_read_is_stable(std::uint32_t) const override { return true; }
};

struct Outcome {
    Cycle cycles = 0;
    f401emu::CpuStats stats;
    std::uint32_t ms = 0, sum = 0, pc = 0;
    std::map<std::string, std::uint64_t> profile;
};

// The image's busy scenario (a checksum loop with a call per word, a 1 kHz SysTick) for
// `seconds`, in 10 ms runs as a paced front end makes them.
class Busy {
public:
    Busy()
    {
        cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/bench.elf");
        const std::uint32_t scenario = 2;
        cpu.write_mem(cpu.symbol("scenario")->addr, &scenario, 4);
    }
    Outcome run(double seconds, bool profile = false)
    {
        const Cycle limit = f401emu::from_seconds(seconds);
        for (Cycle t = 0; t < limit;) {
            t = std::min(limit, t + f401emu::from_ms(10));
            EXPECT_EQ(cpu.run_until(t), f401emu::StopReason::Deadline) << cpu.failure();
        }
        Outcome o;
        o.cycles = cpu.core_cycles();
        o.stats = cpu.stats();
        cpu.read_mem(cpu.symbol("ms")->addr, &o.ms, 4);
        cpu.read_mem(cpu.symbol("sum")->addr, &o.sum, 4);
        o.pc = cpu.pc();
        if (profile) {
            for (const auto& [name, count] : cpu.profile()) {
                o.profile[name] = count;
            }
        }
        return o;
    }
    f401emu::Scheduler sched;
    NoPeripherals none;
    f401emu::Cpu cpu{sched, none};
};

// Listens to every block start, so that every block calls the core.
struct EveryBlock : f401emu::ExecObserver {
    void block(const f401emu::BlockCode&, std::uint32_t&, Cycle) override { ++blocks; }
    void exception_entry(int, std::uint32_t, bool, Cycle) override {}
    void exception_return(int, Cycle) override {}
    std::uint64_t blocks = 0;
};

bool counting_in_use() { return f401emu::engine_mode().in_use && !f401emu::engine_mode().layout_refused; }

TEST(CountedBlocks, ABusyLoopRunsOnInTheTranslatedCode)
{
    if (!counting_in_use()) {
        GTEST_SKIP() << "the engine patches are not in use: " << f401emu::engine_mode().summary();
    }
    Busy b;
    const Outcome o = b.run(0.05);
    ASSERT_GT(o.stats.blocks, 50000u);
    EXPECT_GT(o.stats.blocks_run_on, o.stats.blocks * 9 / 10)
        << "only " << o.stats.blocks_run_on << " of " << o.stats.blocks << " blocks ran on";
    EXPECT_GE(o.ms, 49u) << "one SysTick per millisecond";
    EXPECT_LE(o.ms, 50u);
}

TEST(CountedBlocks, GiveWhatTheCoreLookingAtEveryBlockGives)
{
    Busy counted;
    Busy looked_at;
    EveryBlock listener;
    looked_at.cpu.set_observer(&listener);
    const Outcome a = counted.run(0.03);
    const Outcome b = looked_at.run(0.03);
    EXPECT_EQ(b.stats.blocks_run_on, 0u);
    EXPECT_EQ(listener.blocks, b.stats.blocks);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.ms, b.ms);
    EXPECT_EQ(a.sum, b.sum) << "the loop's result";
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.stats.instructions, b.stats.instructions);
    EXPECT_EQ(a.stats.blocks, b.stats.blocks);
    EXPECT_EQ(a.stats.idle_cycles, b.stats.idle_cycles);
    EXPECT_EQ(a.stats.exception_entries[15], b.stats.exception_entries[15]);
    EXPECT_EQ(a.stats.exception_cycles[15], b.stats.exception_cycles[15]) << "cycles in the SysTick handler";
}

// A breakpoint that is never reached changes nothing of the run: each run that ends at a
// 10 ms limit, right after a block cut short there, starts the next where it stopped.
TEST(CountedBlocks, ABreakpointNeverReachedChangesNothing)
{
    Busy plain;
    Busy with_breakpoint;
    ASSERT_TRUE(with_breakpoint.cpu.debug().add_breakpoint(with_breakpoint.cpu.symbol("busy")->addr - 2));
    const Outcome a = plain.run(0.05);
    const Outcome b = with_breakpoint.run(0.05);
    EXPECT_EQ(a.sum, b.sum) << "the loop's result";
    EXPECT_EQ(a.pc, b.pc);
    EXPECT_EQ(a.cycles, b.cycles);
    EXPECT_EQ(a.ms, b.ms);
    EXPECT_EQ(a.stats.instructions, b.stats.instructions);
}

TEST(CountedBlocks, EachBlocksRunsAreCountedWhenAskedFor)
{
    Busy counted;
    counted.cpu.count_block_runs(true);
    Busy looked_at;
    EveryBlock listener;
    looked_at.cpu.set_observer(&listener);
    const Outcome a = counted.run(0.02, true);
    const Outcome b = looked_at.run(0.02, true);
    ASSERT_FALSE(a.profile.empty());
    EXPECT_EQ(a.profile, b.profile);
    ASSERT_EQ(a.profile.count("mix"), 1u);
    EXPECT_GT(a.profile.at("mix"), 10000u);
}

TEST(CountedBlocks, AProfileWithoutTheRunsIsRefused)
{
    if (!counting_in_use()) {
        GTEST_SKIP() << "the engine patches are not in use: every block's runs are counted";
    }
    Busy b;
    b.run(0.01);
    EXPECT_THROW(b.cpu.profile(), std::logic_error);
}

}  // namespace
