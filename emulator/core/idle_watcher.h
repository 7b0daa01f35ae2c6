// The idle watcher: finds loops that poll without effect and moves the clock to the next
// event instead of running them (idle_loop.cpp). Its state (IdleWatch) is plain data, saved
// with the processor's snapshots: the loop head watched, the registers and the RAM its last
// pass left, what the pass stored and loaded, and the stable peripheral reads it made.
#pragma once

#include "block_cache.h"
#include "cpu.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace f401emu {

// The idle-loop watch: a loop head seen again with the same registers, the same RAM and
// nothing read that could have changed means the loop would go round unchanged until the
// next event. RAM is checked without store hooks: a pass may only store at known offsets
// from SP, and the bytes it stored are compared with their contents one pass earlier.
struct IdleWatch {
    static constexpr int kRegs = 16;  // R0..R12, SP, LR, xPSR
    static constexpr std::size_t kMaxRanges = 32;
    static constexpr int kMaxMisses = 4;
    static constexpr Cycle kMaxPassCycles = 50'000;         // a pass longer than this is no polling loop
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // [first, second)

    std::uint32_t head = 0;       // 0: not watching
    std::uint32_t head_size = 0;  // the head's block, when the loop was last found idle
    int ipsr = 0;                 // the exception (or thread mode) the loop runs in
    std::uint32_t other = 0;      // a loop closing elsewhere since the head was passed
    Cycle since = 0;              // when the head was last passed
    std::uint64_t epoch = 0;
    std::array<std::uint32_t, kRegs> regs{};
    std::array<std::uint32_t, kRegs> now{};  // scratch for the registers at this visit
    bool dirty = false;                      // a peripheral write, an unstable read, a store elsewhere, CPS/MSR
    bool pass_ran = false;                   // the head ran since the last jump: the pass's reads are real
    int misses = 0;
    std::vector<Range> stores;            // what this pass stored
    std::vector<Range> ref_stores;        // what the pass before stored ...
    std::vector<std::uint8_t> ref_bytes;  // ... and those bytes as this pass found them

    // What this pass read, so that a pass found idle can be trusted to be idle again after an
    // interrupt or an event that changed none of it (its registers, the RAM it loads, the RAM
    // it stores, the stable peripheral registers it reads) without running it once more.
    // Reads of stable registers (MmioHandler::mmio_read_is_stable) go with their values: such
    // a register changes only at an event or by a write, and the board can say its value
    // again without reading it as the program does (mmio_peek). Not for passes that make any
    // other peripheral read.
    struct PeripheralRead {
        std::uint32_t addr;
        unsigned size;
        std::uint32_t value;
    };
    static constexpr std::size_t kMaxPeripheralReads = 8;
    std::vector<Range> loads;
    std::vector<PeripheralRead> peripheral_reads;
    bool loads_unknown = false;
    bool read_peripheral = false;  // a read whose value cannot be told again
    bool proven = false;           // the last pass was idle and its reads are known
    std::vector<Range> proven_loads;
    std::vector<std::uint8_t> proven_bytes;
    std::vector<PeripheralRead> proven_reads;
};

class IdleWatcher : public IdleWatch {
public:
    explicit IdleWatcher(Cpu::Impl& cpu) : cpu(cpu) {}
    IdleWatcher(const IdleWatcher&) = delete;
    IdleWatcher& operator=(const IdleWatcher&) = delete;

    // True when the clock jumped to the next event: look again at this block.
    bool at_block(std::uint32_t addr, Block& b)
    {
        if (addr == head && addr != 0) {
            return at_head(b);
        }
        elsewhere(addr, b);
        return false;
    }
    bool at_head(Block& b);
    void elsewhere(std::uint32_t addr, Block& b);
    void watch(std::uint32_t head, Block& b);
    void note_block(const Block& b);
    void note_loads(const Block& b);
    void new_pass();
    bool still_proven() const;
    bool jump(Block& b, Cycle from);
    void reference(const std::array<std::uint32_t, IdleWatch::kRegs>& regs, bool keep_places);
    bool unchanged() const;
    void stop();
    void read_regs(std::array<std::uint32_t, IdleWatch::kRegs>& out) const;
    // The head's decoded block while a loop is watched (in flash), for its backoff; not part
    // of a snapshot, and forgotten when the decoded blocks are.
    Block* head_block = nullptr;

private:
    void back_off(Block& b, Cycle longest);
    Cpu::Impl& cpu;
};

}  // namespace f401emu
