// The core's clock and block accounting: CPU time at the start of the next block and of the
// one running, the end of the slice and of the run, the block that runs (its decoded form,
// where the next one follows on without a branch, the access of it attributed last), the
// decoded blocks themselves and the counts they add up to (CpuStats), and the block starts
// the core has already looked at or limited for the engine.
#pragma once

#include "block_cache.h"
#include "cpu.h"

#include <cstdint>
#include <utility>

namespace f401emu {

inline constexpr Cycle kBranchRefill = 2;

class CoreClock {
public:
    CoreClock(BlockCache::CodeAt code, LiteralReader literal) : blocks(std::move(code), std::move(literal)) {}
    CoreClock(const CoreClock&) = delete;
    CoreClock& operator=(const CoreClock&) = delete;

    // A block starts: its cost is charged and it becomes the current one.
    void start_block(Block& b, std::uint32_t addr, std::uint32_t size)
    {
        ++stats.blocks;
        block_start = cycles;
        cycles += b.cycles;
        stats.instructions += b.instructions;
        ++b.runs;
        cur = &b;
        cursor = 0;
        cursor_uses = 0;
        prev_block = addr;
        next_seq = addr + size;
    }
    void note_sp(std::uint32_t sp)
    {
        if (sp < stats.msp_lowest) {
            stats.msp_lowest = sp;
        }
    }

    Cycle cycles = 0;  // CPU time at the start of the next block
    Cycle block_start = 0;
    Cycle slice_end = 0;
    Cycle limit = 0;
    std::uint32_t next_seq = 0;    // where the next block starts if no branch is taken
    std::uint32_t prev_block = 0;  // start of the block that ran last
    Block* cur = nullptr;
    unsigned cursor = 0;  // last access of `cur` attributed, and how often
    unsigned cursor_uses = 0;
    bool sp_reread = false;
    // Blocks cut short where an interrupt may fall due: a block limited to limited_size
    // bytes comes next.
    std::uint32_t limited_addr = 0;
    std::uint32_t limited_size = 0;
    // A block start already looked at from the exception-return hook (resume_idle_loop()):
    // when the engine enters that block next, it is only charged.
    std::uint32_t checked_addr = 0;
    std::uint32_t checked_size = 0;
    bool looking_ahead = false;  // on_block() called for the block the engine enters next

    BlockCache blocks;
    CpuStats stats;
};

}  // namespace f401emu
