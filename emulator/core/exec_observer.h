// A listener on the instruction stream as the core runs it, block by block: what coverage and
// the cycle profile are made from. The core calls it only while one is set, so a run without
// one pays a single test per block.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>

namespace f401emu {

struct BlockCode;

class ExecObserver {
public:
    virtual ~ExecObserver() = default;
    // A translated block starts running at cycle `start`; its instructions cost code.cycles
    // from there. The block runs to its end unless a fault stops it. `slot` is the observer's
    // own, kept with the block (0 when the block is new to it).
    virtual void block(const BlockCode& code, std::uint32_t& slot, Cycle start) = 0;
    // An exception is entered from cycle `begins` on; the interrupted code would have gone on
    // at `return_addr` (0 for a tail-chained entry, which takes the frame of the one before).
    virtual void exception_entry(int exception, std::uint32_t return_addr, bool tail_chain, Cycle begins) = 0;
    // The handler of `exception` has returned at cycle `at`, its return's cost included (a
    // tail-chained entry follows at once, or the interrupted code goes on).
    virtual void exception_return(int exception, Cycle at) = 0;
};

}  // namespace f401emu
