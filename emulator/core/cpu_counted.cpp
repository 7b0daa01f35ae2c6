// The core's side of the blocks counted in the translated code (counted_blocks.h).
#include "cpu_debug.h"
#include "cpu_impl.h"

#include <algorithm>

namespace f401emu {

namespace ep = engine_patches;
using Counters = ep::TranslatedCounters;

namespace {
// A block that may run on in the translated code: the core has nothing to do at its start
// beyond charging it (plain_block_start()'s own case) and nothing to follow as it starts (the
// stack pointer, the masks, an event it sends).
bool runs_on(const Block& b) { return b.plain && !b.follows_sp_or_masks && !b.sends_event; }
}  // namespace

void Cpu::Impl::counted_setup(const void* block_callback)
{
    if (!engine_mode().in_use) {
        return;
    }
    counted.counters = std::make_unique<Counters>();
    counted.slot_block.assign(Counters::kSlots, nullptr);
    engine.engine_cpu.counters = counted.counters.get();
    engine.engine_cpu.block_callback = block_callback;
}

// A call from the engine in the middle of a block (an access, an exception, a fault): the
// clock as the core's own block start would have left it.
void Cpu::Impl::fold_counted()
{
    counted.armed = false;
    const Counters& k = *counted.counters;
    if (k.budget == counted.arm_budget) {
        return;  // no block has started since the core last looked
    }
    Block* b = counted.slot_block[static_cast<std::size_t>(k.slot)];
    clock.cycles = counted.arm_cycles + static_cast<Cycle>(counted.arm_budget - k.budget);
    clock.block_start = clock.cycles - b->cycles;
    clock.cur = b;
    clock.cursor = 0;
    clock.cursor_uses = 0;
    clock.prev_block = b->addr;
    clock.next_seq = static_cast<std::uint32_t>(k.next);
}

// A counted block calls in as it starts: its cost and refill are already off the budget, so
// the clock is brought to the block's start without them.
void Cpu::Impl::counted_fold_at_block(std::uint32_t addr, std::uint32_t slot)
{
    if (!counted.armed) {
        return;
    }
    counted.armed = false;
    const Counters& k = *counted.counters;
    const std::int64_t own = k.cost[slot] + (static_cast<std::uint32_t>(k.next) != addr ? Counters::kRefill : 0);
    const std::int64_t before = k.budget + own;
    if (before == counted.arm_budget) {
        return;
    }
    Block* b = counted.slot_block[static_cast<std::size_t>(k.slot)];
    clock.cycles = counted.arm_cycles + static_cast<Cycle>(counted.arm_budget - before);
    clock.block_start = clock.cycles - b->cycles;
    clock.cur = b;
    clock.cursor = 0;
    clock.cursor_uses = 0;
    clock.prev_block = b->addr;
    clock.next_seq = static_cast<std::uint32_t>(k.next);
}

// Back to the translated code: blocks may run on there up to the slice's end (the next event
// or the run's limit) or the next idle probe, unless something needs the core at every block.
void Cpu::Impl::counted_arm()
{
    if (!counted.counters) {
        return;
    }
    Counters& k = *counted.counters;
    k.next = clock.next_seq;
    k.budget = -1;
    counted.armed = false;
    const bool quiet = run.running && !attention && idle.head == 0 && observer == nullptr &&
                       (debug == nullptr || !debug->any_hook()) && !engine.write_hook_on && !engine.exact_hook_on &&
                       !run.stop_requested && !run.failed && !flash_step.active && counted.probe_blocks == 0 &&
                       !engine.engine_cpu.unusable && ep::counting_allowed();
    if (!quiet) {
        return;
    }
    const Cycle until = std::min(clock.slice_end, counted.probe_at);
    if (until <= clock.cycles) {
        return;
    }
    k.budget = static_cast<std::int64_t>(std::min(until - clock.cycles, CountedBlocks::kMaxBudget));
    counted.arm_budget = k.budget;
    counted.arm_cycles = clock.cycles;
    counted.armed = true;
}

// A counted block calls in: the clock brought up, an idle probe started or ended, the slot
// bound to its block. What the core then does at the block start is its usual.
void Cpu::Impl::counted_block_start(std::uint32_t addr, std::uint32_t size, std::uint32_t slot)
{
    counted_fold_at_block(addr, slot);
    if (counted.probe_blocks > 0) {
        if (--counted.probe_blocks == 0) {
            const bool found = clock.stats.idle_skips != counted.skips_at_probe || idle.head != 0;
            counted.probe_interval =
                found ? CountedBlocks::kProbeMin : std::min(counted.probe_interval * 2, CountedBlocks::kProbeMax);
            counted.probe_at = clock.cycles + counted.probe_interval;
        }
    } else if (clock.cycles >= counted.probe_at) {
        counted.probe_blocks = CountedBlocks::kProbeBlocks;
        counted.skips_at_probe = clock.stats.idle_skips;
    }
    if (counted.slot_block[slot] == nullptr && memory_map::in_flash(addr)) {
        Block& b = clock.blocks.in_flash(addr, size);
        counted.slot_block[slot] = &b;
        counted.bound.push_back(slot);
        counted.counters->cost[slot] = runs_on(b) ? static_cast<std::int64_t>(b.cycles) : Counters::kCallIn;
    }
}

void Cpu::Impl::counted_settle()
{
    if (!counted.counters) {
        return;
    }
    Counters& k = *counted.counters;
    for (const std::uint32_t slot : counted.bound) {
        const std::uint64_t r = k.runs[slot];
        if (r != 0) {
            Block& b = *counted.slot_block[slot];
            b.runs += r;
            clock.stats.instructions += r * b.instructions;
            clock.stats.blocks += r;
            k.runs[slot] = 0;
        }
    }
}

void Cpu::Impl::counted_discard()
{
    if (!counted.counters) {
        return;
    }
    for (const std::uint32_t slot : counted.bound) {
        counted.counters->runs[slot] = 0;
    }
}

void Cpu::Impl::counted_forget()
{
    if (!counted.counters) {
        return;
    }
    counted_settle();
    Counters& k = *counted.counters;
    for (const std::uint32_t slot : counted.bound) {
        counted.slot_block[slot] = nullptr;
        k.cost[slot] = Counters::kCallIn;
    }
    counted.bound.clear();
    k.slot = 0;
}

void Cpu::Impl::counted_block_changed(const Block& b)
{
    if (!counted.counters || runs_on(b)) {
        return;
    }
    for (const std::uint32_t slot : counted.bound) {
        if (counted.slot_block[slot] == &b) {
            counted.counters->cost[slot] = Counters::kCallIn;
        }
    }
}

void Cpu::Impl::clear_blocks()
{
    counted_forget();
    clock.blocks.clear();
    clock.cur = nullptr;
}

}  // namespace f401emu
