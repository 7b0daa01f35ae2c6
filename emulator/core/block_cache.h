// The translated blocks the core has seen, decoded once each (cycle costs, accesses, the
// points where a block must end) with their run-time counters, found by start address and
// length: the engine may translate one start to several lengths (see Cpu's blocks cut short).
#pragma once

#include "memory_map.h"
#include "sim/scheduler.h"
#include "thumb_decoder.h"

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace f401emu {

// A translated block as the core knows it: its decoded code plus run-time counters.
struct Block : BlockCode {
    std::uint64_t runs = 0;
    Cycle idle_retry_at = 0;  // no idle watch from this loop head before then
    Cycle idle_backoff = 0;
    Block* other_length = nullptr;  // the same start, translated to another length
    // Instructions after which a peripheral access of this block was seen to make an
    // interrupt due: the block ends there from then on.
    std::vector<std::uint16_t> learnt_pends;
    std::uint32_t observer_slot = 0;  // the execution observer's own (exec_observer.h)
    // Nothing to look at as it starts (no check_at_start, no pends_after or learnt_pends):
    // the core's fast path may take it.
    bool plain = false;
    bool follows_sp_or_masks = false;  // lowers_sp, sp_unknown or sets_masks
    bool idle_notes = false;           // has_store, has_load or sets_masks: the idle watch notes it
};

class BlockCache {
public:
    // `code` gives a block's bytes (null outside memory); `literal` reads a word of flash.
    using CodeAt = std::function<const std::uint8_t*(std::uint32_t addr, std::uint32_t size)>;
    BlockCache(CodeAt code, LiteralReader literal);

    // Decoded on first use. Code in flash (or its alias at 0) is kept; code elsewhere (SRAM)
    // may change under the engine and is decoded afresh each time.
    Block& at(std::uint32_t addr, std::uint32_t size)
    {
        // The blocks run last, by address: the table below is large, and a loop touches few.
        Recent& recent = recent_[(addr >> 1) & (kRecent - 1)];
        if (recent.block != nullptr && recent.addr == addr && recent.size == size) {
            return *recent.block;
        }
        Block& found = find(addr, size);
        if (&found != &scratch_) {
            recent = Recent{addr, size, &found};
        }
        return found;
    }

    // The same for code in flash (memory_map::in_flash(addr)): its blocks by address, the
    // length last asked for first (a start also translated shorter, where a block was cut
    // for an interrupt, runs at its full length almost always).
    Block& in_flash(std::uint32_t addr, std::uint32_t size)
    {
        Block*& first = flash_[(addr - memory_map::kFlashBase) >> 1];
        if (first != nullptr && first->size == size) [[likely]] {
            return *first;
        }
        return other_length(first, addr, size);
    }

    // Code changed (an image loaded, a debugger wrote flash): every block is forgotten.
    void clear();
    // Bumped by every clear(): a Block* kept from before is stale once it moved.
    std::uint64_t generation() const { return generation_; }
    // Every block decoded from now on is looked at as it starts (check_at_start), as with
    // CCR.UNALIGN_TRP every access may fault.
    void check_all(bool on) { check_all_ = on; }
    const std::deque<Block>& all() const { return store_; }

private:
    Block& find(std::uint32_t addr, std::uint32_t size);
    Block& other_length(Block*& first, std::uint32_t addr, std::uint32_t size);

    struct Recent {
        std::uint32_t addr = 0;
        std::uint32_t size = 0;
        Block* block = nullptr;
    };
    static constexpr std::size_t kRecent = 1024;

    CodeAt code_;
    LiteralReader literal_;
    std::vector<Block*> flash_;  // by halfword offset
    std::vector<Block*> alias_;
    std::deque<Block> store_;
    Block scratch_;  // code outside flash
    bool check_all_ = false;
    std::uint64_t generation_ = 0;
    std::array<Recent, kRecent> recent_{};
};

}  // namespace f401emu
