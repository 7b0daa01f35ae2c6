// The core's side of the blocks counted in the translated code (counted_blocks.h).
#include "cpu_debug.h"
#include "cpu_impl.h"

#include <algorithm>

namespace f401emu {

namespace ep = engine_patches;
using Counters = ep::TranslatedCounters;

namespace {
// A block that may run on in the translated code: the core has nothing to do at its start
// beyond charging it (plain_block_start()'s own case), nothing to follow as it starts (the
// stack pointer, the masks, an event it sends), and its charge fits the budget's fields.
bool runs_on(const Block& b)
{
    return b.plain && !b.follows_sp_or_masks && !b.sends_event && b.cycles >= b.instructions &&
           b.cycles <= static_cast<Cycle>(Counters::kMaxCycles);
}
}  // namespace

void Cpu::Impl::counted_setup(const void* block_callback)
{
    if (!engine_mode().in_use) {
        return;
    }
    counted.counters = std::make_unique<Counters>();
    counted.slot_block.assign(Counters::kSlots, nullptr);
    counted.retry_queued.assign(Counters::kSlots, 0);
    counted.stuck.assign(Counters::kSlots, 0);
    engine.engine_cpu.counters = counted.counters.get();
    engine.engine_cpu.block_callback = block_callback;
}

// What the blocks that ran on since the budget was given counted: the clock and the counts
// brought up to `budget` (the word as they left it), the last of them the current block.
void Cpu::Impl::counted_catch_up(std::int64_t budget)
{
    const std::int64_t given = counted.arm_budget;
    const Counters& k = *counted.counters;
    clock.cycles = counted.arm_cycles + static_cast<Cycle>(Counters::cycles(given) - Counters::cycles(budget));
    const auto blocks = static_cast<std::uint64_t>(Counters::blocks(given) - Counters::blocks(budget));
    clock.stats.blocks += blocks;
    clock.stats.blocks_run_on += blocks;
    clock.stats.instructions +=
        static_cast<std::uint64_t>(Counters::instructions(given) - Counters::instructions(budget));
    counted.ran_uncounted = counted.ran_uncounted || !engine.engine_cpu.count_runs;
    Block* b = counted.slot_block[static_cast<std::size_t>(k.slot)];
    clock.block_start = clock.cycles - b->cycles;
    clock.cur = b;
    clock.cursor = 0;
    clock.cursor_uses = 0;
    clock.prev_block = b->addr;
    clock.next_seq = static_cast<std::uint32_t>(k.next);
}

// A call from the engine in the middle of a block (an access, an exception, a fault): the
// clock as the core's own block start would have left it.
void Cpu::Impl::fold_counted()
{
    counted.armed = false;
    const std::int64_t budget = counted.counters->budget;
    if (budget != counted.arm_budget) {
        counted_catch_up(budget);
    }
}

// A counted block calls in as it starts: its charge and refill are already off the budget,
// so the clock is brought to the block's start without them.
void Cpu::Impl::counted_fold_at_block(std::uint32_t addr, std::uint32_t slot)
{
    counted.armed = false;
    const Counters& k = *counted.counters;
    const std::int64_t charge = addr <= static_cast<std::uint64_t>(k.prev) ? k.back_charges[slot] : k.charges[slot];
    const std::int64_t own = charge + (static_cast<std::uint32_t>(k.next) != addr ? Counters::kRefill : 0);
    const std::int64_t before = k.budget + own;
    if (before != counted.arm_budget) {
        counted_catch_up(before);
    }
}

// Back to the translated code: blocks may run on there up to the slice's end (the next event
// or the run's limit) or the next backoff that runs out, unless something needs the core at
// every block (counted_arm() has looked at the commonest of those already).
void Cpu::Impl::arm_counted()
{
    const bool quiet = (debug == nullptr || !debug->any_hook()) && !engine.write_hook_on && !engine.exact_hook_on &&
                       !run.stop_requested && !run.failed && !flash_step.active && !engine.engine_cpu.unusable &&
                       ep::counting_allowed();
    if (!quiet) {
        return;
    }
    // Backoffs that have run out: those blocks call in again where they are jumped back to.
    while (!counted.retries.empty() && counted.retries.top().first <= clock.cycles) {
        const auto [at, slot] = counted.retries.top();
        counted.retries.pop();
        if (counted.retry_queued[slot] == at) {
            counted.retry_queued[slot] = 0;
            counted_refresh(slot);
        }
    }
    const Cycle until = std::min(clock.slice_end, counted.retries.empty() ? kNever : counted.retries.top().first);
    if (until <= clock.cycles) {
        return;
    }
    Counters& k = *counted.counters;
    const Cycle room = std::min(until - clock.cycles, static_cast<Cycle>(Counters::kMaxCycles));
    k.next = clock.next_seq;
    k.prev = clock.prev_block;
    k.budget = Counters::budget_of(static_cast<std::int64_t>(room));
    counted.arm_budget = k.budget;
    counted.arm_cycles = clock.cycles;
    counted.armed = true;
}

void Cpu::Impl::counted_bind(std::uint32_t addr, std::uint32_t size, std::uint32_t slot)
{
    if (memory_map::in_flash(addr)) {
        counted.slot_block[slot] = &clock.blocks.in_flash(addr, size);
        counted.bound.push_back(slot);
    }
}

// A slot's charges from what its block is now: kCallIn unless it may run on, and backwards
// also while the idle watch may look at it there (its backoff has run out).
void Cpu::Impl::counted_refresh(std::uint32_t slot)
{
    Block* b = counted.slot_block[slot];
    Counters& k = *counted.counters;
    if (b == nullptr || !runs_on(*b)) {
        // For good: what keeps a block from running on is its code, or a point where it
        // was seen to make an interrupt due, which it keeps.
        k.charges[slot] = Counters::kCallIn;
        k.back_charges[slot] = Counters::kCallIn;
        counted.stuck[slot] = b != nullptr;
        return;
    }
    k.charges[slot] = Counters::charge(static_cast<std::int64_t>(b->cycles), b->instructions);
    if (b->idle_retry_at > clock.cycles) {
        k.back_charges[slot] = k.charges[slot];
        if (counted.retry_queued[slot] != b->idle_retry_at) {
            // An earlier entry for it stays in the queue and is passed over when it comes up.
            counted.retry_queued[slot] = b->idle_retry_at;
            counted.retries.emplace(b->idle_retry_at, slot);
        }
    } else {
        k.back_charges[slot] = Counters::kCallIn;
    }
}

void Cpu::Impl::counted_settle()
{
    if (!counted.counters) {
        return;
    }
    Counters& k = *counted.counters;
    for (const std::uint32_t slot : counted.bound) {
        if (const std::uint64_t r = k.runs[slot]; r != 0) {
            counted.slot_block[slot]->runs += r;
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
        k.charges[slot] = Counters::kCallIn;
        k.back_charges[slot] = Counters::kCallIn;
    }
    for (const std::uint32_t slot : counted.bound) {
        counted.retry_queued[slot] = 0;
        counted.stuck[slot] = 0;
    }
    counted.bound.clear();
    counted.retries = {};
    k.slot = 0;
}

void Cpu::Impl::counted_block_changed(const Block& b)
{
    if (!counted.counters || runs_on(b)) {
        return;
    }
    for (const std::uint32_t slot : counted.bound) {
        if (counted.slot_block[slot] == &b) {
            counted.counters->charges[slot] = Counters::kCallIn;
            counted.counters->back_charges[slot] = Counters::kCallIn;
        }
    }
}

// Each block's runs counted in the translated code too, or not; the translations of flash
// are made again so that they count them or not.
void Cpu::Impl::count_block_runs(bool on)
{
    if (!counted.counters || engine.engine_cpu.count_runs == on) {
        return;
    }
    counted_settle();
    engine.engine_cpu.count_runs = on;
    engine.drop_translations(memory_map::kFlashBase, std::uint64_t{memory_map::kFlashBase} + memory_map::kFlashSize);
}

void Cpu::Impl::clear_blocks()
{
    counted_forget();
    idle.head_block = nullptr;
    counted.ran_uncounted = false;  // the runs of the blocks to come are all counted again
    clock.blocks.clear();
    clock.cur = nullptr;
}

}  // namespace f401emu
