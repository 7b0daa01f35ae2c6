// What the core keeps of the blocks counted in the translated code (translated_count.h): the
// counters the translated code reads and writes, each slot's block, and the budget as it was
// given. While the budget is given ("armed"), the core's clock is behind: the cycles the
// translated code counted since are the budget it used up, and the block that runs is the
// slot it noted last. Every call of the engine into the core brings the clock up to date
// first (fold) and gives a new budget when it returns (arm): cpu_counted.cpp.
//
// Blocks run on in the translated code only while nothing needs the core at their start: no
// event or interrupt falls due within the budget, no idle loop is watched, no debugger hook,
// coverage or profile is set. The idle watch looks for a loop at every backward jump to a
// block whose backoff has run out: such a block's backward charge is kCallIn, so it calls in
// there, and the budget ends where the next backoff runs out (`retries`).
#pragma once

#include "engine_patches.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <utility>
#include <vector>

namespace f401emu {

struct Block;

struct CountedBlocks {
    std::unique_ptr<engine_patches::TranslatedCounters> counters;
    std::vector<Block*> slot_block;    // by slot, once its block has called in
    std::vector<std::uint32_t> bound;  // the slots bound to a block
    bool armed = false;
    std::int64_t arm_budget = 0;
    Cycle arm_cycles = 0;
    // When a slot's backward charge must become kCallIn again (its block's idle backoff runs
    // out), earliest first; an entry may be stale (the backoff grew since), and is then put back.
    using Retry = std::pair<Cycle, std::uint32_t>;
    std::priority_queue<Retry, std::vector<Retry>, std::greater<>> retries;
    std::vector<Cycle> retry_queued;  // by slot: the time it is in `retries` for, or 0
    std::vector<std::uint8_t> stuck;  // by slot: its block never runs on (charges kCallIn for good)
    // Blocks ran on without their runs counted (count_block_runs() was off): the blocks' own
    // run counts (Cpu::profile()) miss them.
    bool ran_uncounted = false;
};

}  // namespace f401emu
