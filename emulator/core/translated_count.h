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
//
// The budget is one word that counts three things down at once, so that a block's charge is
// one subtraction: the cycles left (bits 40 and up, signed), and the blocks and instructions
// that may still run (20 bits each below). A block's charge is its cost in the cycle field,
// one block and its instructions; the budget never holds more cycles than kMaxCycles, and a
// block that costs fewer cycles than it has instructions is never charged here, so neither
// count below reaches zero before the cycles run out: the word is negative exactly when the
// cycles are.
struct TranslatedCounters {
    static constexpr std::uint32_t kSlots = 1u << 16;  // one per translation, 0 unused
    static constexpr unsigned kCycleShift = 40;
    static constexpr unsigned kBlockShift = 20;
    static constexpr std::int64_t kCountMask = (std::int64_t{1} << kBlockShift) - 1;
    static constexpr std::int64_t kMaxCycles = std::int64_t{1} << 19;
    // The charge of a slot whose block the core has not seen, or follows itself: more than
    // any budget, so the block calls in.
    static constexpr std::int64_t kCallIn = std::int64_t{1} << 61;
    static constexpr std::int64_t kRefillCycles = 2;  // a taken branch refills the pipeline (CoreClock)
    static constexpr std::int64_t kRefill = kRefillCycles << kCycleShift;

    static constexpr std::int64_t charge(std::int64_t cycles, std::int64_t instructions)
    {
        return (cycles << kCycleShift) + (std::int64_t{1} << kBlockShift) + instructions;
    }
    static constexpr std::int64_t budget_of(std::int64_t cycles)
    {
        return (cycles << kCycleShift) + (kCountMask << kBlockShift) + kCountMask;
    }
    static constexpr std::int64_t cycles(std::int64_t budget) { return budget >> kCycleShift; }
    static constexpr std::int64_t blocks(std::int64_t budget) { return (budget >> kBlockShift) & kCountMask; }
    static constexpr std::int64_t instructions(std::int64_t budget) { return budget & kCountMask; }

    std::int64_t budget = -1;  // below 0 after a block's charge: the block calls the core
    std::int64_t next = 0;     // where the next block starts when no branch is taken
    std::int64_t slot = 0;     // the slot of the last block that ran on without calling in
    std::int64_t prev = 0;     // where the last block started
    // Each slot's charge, or kCallIn: entered forwards, and backwards (at or before where the
    // last block started), where the idle watch may have to look at it.
    std::int64_t charges[kSlots];
    std::int64_t back_charges[kSlots];
    std::uint64_t runs[kSlots];  // runs of each slot's block that ran on, while runs are counted
};

// The block hook's size argument from a counted translation carries its slot above the
// block's size (a block never spans 64 KiB).
inline constexpr std::uint32_t kSlotShift = 16;
inline constexpr std::uint32_t kSizeMask = (1u << kSlotShift) - 1;

}  // namespace f401emu::engine_patches
