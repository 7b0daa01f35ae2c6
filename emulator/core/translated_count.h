// Cycles counted inside the translated code. With the engine patches, the engine's call to the
// core at every block start (its block hook) becomes a few instructions of its own in front of
// each block in flash: they take the block's cost and, after a taken branch, the refill off a
// budget of cycles, count the block's run, and call the core only when the budget runs out
// (the next event, an interrupt, anything the core must look at) or the block is one the core
// follows itself. translated_count.cpp emits them; the core sets the budget (cpu_counted.cpp).
#pragma once

#include <cstdint>

namespace f401emu::engine_patches {

// Read and written by the translated code at fixed offsets, so the layout is part of it.
struct TranslatedCounters {
    static constexpr std::uint32_t kSlots = 1u << 16;  // one per translation, 0 unused
    // A slot's cost until the core has seen its block: the budget never covers it, so the
    // block calls in.
    static constexpr std::int64_t kCallIn = std::int64_t{1} << 40;
    static constexpr std::int64_t kRefill = 2;  // a taken branch refills the pipeline (CoreClock)

    // Cycles the translated code may still count; below 0 after a block's charge, the block
    // calls the core instead of running on.
    std::int64_t budget = -1;
    std::int64_t next = 0;  // where the next block starts when no branch is taken
    std::int64_t slot = 0;  // the slot of the last block that ran on without calling in
    std::int64_t unused = 0;
    std::int64_t cost[kSlots];   // each slot's block cost in core cycles, or kCallIn
    std::uint64_t runs[kSlots];  // runs of each slot's block that did not call in
};

// The block hook's size argument from a counted translation carries its slot above the
// block's size (a block never spans 64 KiB).
inline constexpr std::uint32_t kSlotShift = 16;
inline constexpr std::uint32_t kSizeMask = (1u << kSlotShift) - 1;

}  // namespace f401emu::engine_patches
