// What the firmware executed, followed block by block through the core's observer hook: how
// often each translated block ran, which way each conditional branch at a block's end went,
// and (for the cycle profile) where every cycle went and the calls, interrupt entries
// included, with the cycles spent inside them. Coverage and the profile are written from it
// (lcov.h, callgrind.h).
#pragma once

#include "core/exec_observer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace f401emu {
class Cpu;
}

namespace f401emu::insight {

// How a block ends, as far as coverage and the call graph care.
enum class BlockExit : std::uint8_t {
    Plain,        // falls through, branches unconditionally, returns
    Conditional,  // a conditional branch: B<c>, CBZ, CBNZ, or a PC write inside an IT block
    Call,         // BL or BLX: a call returning to the next instruction
};

// The exit of the instruction with halfwords hw1, hw2 (inside an IT block or not).
BlockExit exit_kind(std::uint16_t hw1, std::uint16_t hw2, bool in_it_block);

struct BlockRecord {
    std::uint32_t addr = 0;  // in flash (code run from the boot alias counts there)
    std::uint32_t size = 0;
    std::uint64_t runs = 0;
    std::uint64_t head_cycles = 0;  // charged to its first instruction: the exception entry before it
    std::uint64_t tail_cycles =
        0;  // charged to its last: a taken branch's refill, an exception return, idle time, sleep
    BlockExit exit = BlockExit::Plain;
    std::uint32_t last = 0;              // address of its last instruction
    std::uint64_t taken = 0;             // conditional exit: went elsewhere ...
    std::uint64_t not_taken = 0;         // ... or on to the next instruction
    std::uint32_t function = 0;          // index into Recorder::functions()
    std::vector<std::uint16_t> offsets;  // of each instruction from addr
    std::vector<std::uint16_t> costs;    // cycles of each instruction
};

struct CallEdge {
    std::uint32_t caller = 0;  // function indices
    std::uint32_t callee = 0;
    std::uint32_t site = 0;  // the call instruction, or the instruction an interrupt came before
    bool interrupt = false;
    std::uint64_t count = 0;
    std::uint64_t cycles = 0;        // inclusive
    std::uint64_t instructions = 0;  // inclusive
};

struct FunctionInfo {
    std::string name;    // demangled symbol, or the address where no symbol holds it
    std::string symbol;  // the symbol as the linker has it (empty where none holds it)
    std::uint32_t entry = 0;
};

// Cycles and instructions per instruction address, from the records (exclusive costs).
struct InstructionCost {
    std::uint64_t executions = 0;
    std::uint64_t cycles = 0;
};

class Recorder : public ExecObserver {
public:
    struct Options {
        bool calls = true;  // follow calls and interrupt entries (the profile needs them; coverage does not)
    };
    // Attach with cpu.set_observer(&recorder) at cycle `start` (usually 0, at reset).
    Recorder(const Cpu& cpu, Cycle start, Options opts);
    Recorder(const Cpu& cpu, Cycle start) : Recorder(cpu, start, Options{}) {}

    void block(const BlockCode& code, std::uint32_t& slot, Cycle start) override;
    void exception_entry(int exception, std::uint32_t return_addr, bool tail_chain, Cycle begins) override;
    void exception_return(int exception, Cycle at) override;

    // The run is over at cycle `end`: the time since the last block goes to it, and calls
    // still open (main, a handler running at the stop) are closed there. Once only.
    void finish(Cycle end);

    Cycle start() const { return start_; }
    Cycle end() const { return end_; }
    std::uint64_t instructions() const { return instructions_; }
    // Cycles of the span that no block holds (only when no block ran at all).
    Cycle unattributed() const { return unattributed_; }
    const std::deque<BlockRecord>& blocks() const { return records_; }
    // Cycles charged to single instructions outside the blocks' own accounts: by address,
    // with the function holding it.
    std::vector<std::pair<std::uint32_t, std::pair<std::uint32_t, Cycle>>> extra_cycles() const;
    const std::vector<FunctionInfo>& functions() const { return functions_; }
    std::vector<CallEdge> calls() const;
    // Per instruction address, summed over every block holding it.
    std::unordered_map<std::uint32_t, InstructionCost> instruction_costs() const;
    // The image's bytes (flash) as the board holds them.
    bool read_code(std::uint32_t addr, void* out, std::size_t len) const;

private:
    struct Frame {
        std::uint32_t ret = 0;   // a call's return address; an interrupt's return address
        std::uint32_t edge = 0;  // index into edges_ + 1; 0 while an interrupt's handler is not known yet
        std::uint32_t site = 0;
        std::uint32_t caller = 0;
        Cycle t0 = 0;
        std::uint64_t i0 = 0;
        bool interrupt = false;
        // A call made just before the interrupt came: its callee starts after the return.
        bool call_pending = false;
        std::uint32_t call_ret = 0, call_site = 0, call_caller = 0;
    };

    BlockRecord& record(const BlockCode& code, std::uint32_t& slot);
    std::uint32_t function_at(std::uint32_t addr);
    std::uint32_t edge(std::uint32_t caller, std::uint32_t site, std::uint32_t callee, bool interrupt);
    void close(const Frame& f, Cycle at);
    bool pop_interrupt(Cycle at);
    void returned_to(std::uint32_t addr, Cycle at);
    void push_call(std::uint32_t callee, Cycle at);
    void resolve(std::uint32_t dest);

    const Cpu& cpu_;
    Options opts_;
    Cycle start_ = 0;
    Cycle end_ = 0;
    bool finished_ = false;
    std::deque<BlockRecord> records_;
    std::vector<BlockRecord*> by_slot_;                          // records_[slot - 1], found with one load
    std::unordered_map<std::uint64_t, std::uint32_t> by_place_;  // addr << 32 | size -> slot
    std::vector<FunctionInfo> functions_;
    std::unordered_map<std::uint32_t, std::uint32_t> function_by_entry_;

    // Who the time since last_end_ belongs to: the last instruction of the block that ran last
    // (a taken branch's refill, idle time in its loop, sleep), the first instruction of the
    // block to come (an exception entry's cost), or the instruction the interrupted code
    // resumes at after a handler returned (idle time there before it runs).
    enum class Owner : std::uint8_t { PrevTail, NextHead, Resume };
    void charge_gap(Cycle until);
    Cycle last_end_ = 0;
    Owner owner_ = Owner::NextHead;
    std::uint32_t resume_at_ = 0;
    BlockRecord* prev_ = nullptr;    // the block that ran last
    BlockRecord* branch_ = nullptr;  // a conditional exit not yet seen to go either way
    struct Extra {
        std::uint32_t function = 0;
        Cycle cycles = 0;
    };
    std::unordered_map<std::uint32_t, Extra> extra_;  // cycles charged to an instruction by address
    std::uint64_t instructions_ = 0;
    Cycle unattributed_ = 0;

    // Calls.
    std::vector<Frame> stack_;
    bool call_pending_ = false;
    std::uint32_t call_ret_ = 0, call_site_ = 0, call_caller_ = 0;
    Frame returned_;  // the interrupt that returned last (a tail-chained entry takes its place)
    std::vector<CallEdge> edges_;
    std::unordered_map<std::uint64_t, std::uint32_t> edge_by_key_;
};

}  // namespace f401emu::insight
