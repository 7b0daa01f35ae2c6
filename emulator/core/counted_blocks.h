// What the core keeps of the blocks counted in the translated code (translated_count.h): the
// counters the translated code reads and writes, each slot's block, and the budget as it was
// given. While the budget is given ("armed"), the core's clock is behind: the cycles the
// translated code counted since are the budget it used up, and the block that runs is the
// slot it noted last. Every call of the engine into the core brings the clock up to date
// first (fold) and gives a new budget when it returns (arm): cpu_counted.cpp.
//
// Blocks run on in the translated code only while nothing needs the core at their start: no
// event or interrupt falls due within the budget, no idle loop is watched, no debugger hook,
// coverage or profile is set. The idle watch, which looks for idle loops at backward jumps,
// does not see those blocks; the core looks for idle loops in short probes instead, every
// `probe_interval` cycles, and spaces the probes out while they find none.
#pragma once

#include "engine_patches.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace f401emu {

struct Block;

struct CountedBlocks {
    static constexpr Cycle kMaxBudget = Cycle{1} << 30;
    static constexpr Cycle kProbeMin = 512;
    static constexpr Cycle kProbeMax = Cycle{1} << 20;
    static constexpr unsigned kProbeBlocks = 64;

    std::unique_ptr<engine_patches::TranslatedCounters> counters;
    std::vector<Block*> slot_block;        // by slot, once its block has called in
    std::vector<std::uint32_t> bound;      // the slots bound to a block
    bool armed = false;
    std::int64_t arm_budget = 0;
    Cycle arm_cycles = 0;
    // Idle-loop probes: the next at this cycle; during one, every block calls in.
    Cycle probe_at = 0;
    Cycle probe_interval = kProbeMin;
    unsigned probe_blocks = 0;
    std::uint64_t skips_at_probe = 0;
};

}  // namespace f401emu
