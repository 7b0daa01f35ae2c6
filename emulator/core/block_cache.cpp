#include "block_cache.h"

#include "memory_map.h"

#include <algorithm>

namespace f401emu {
namespace mm = memory_map;

BlockCache::BlockCache(CodeAt code, LiteralReader literal)
    : code_(std::move(code)),
      literal_(std::move(literal)),
      flash_(mm::kFlashSize / 2, nullptr),
      alias_(mm::kFlashSize / 2, nullptr)
{
}

void BlockCache::clear()
{
    std::fill(flash_.begin(), flash_.end(), nullptr);
    std::fill(alias_.begin(), alias_.end(), nullptr);
    store_.clear();
    recent_.fill(Recent{});
    ++generation_;
}

Block& BlockCache::other_length(Block*& first, std::uint32_t addr, std::uint32_t size)
{
    for (Block** link = first != nullptr ? &first->other_length : nullptr; link != nullptr && *link != nullptr;
         link = &(*link)->other_length) {
        Block* b = *link;
        if (b->size == size) {
            *link = b->other_length;  // to the front of the chain
            b->other_length = first;
            first = b;
            return *b;
        }
    }
    return find(addr, size);
}

Block& BlockCache::find(std::uint32_t addr, std::uint32_t size)
{
    Block** slot = nullptr;
    if (mm::in_flash(addr)) {
        slot = &flash_[(addr - mm::kFlashBase) / 2];
    } else if (mm::in_boot_alias(addr)) {
        slot = &alias_[addr / 2];
    }
    if (slot != nullptr) {
        for (Block* known = *slot; known != nullptr; known = known->other_length) {
            if (known->size == size) {
                return *known;
            }
        }
    }
    const std::uint8_t* code = code_(addr, size);
    BlockCode decoded;
    if (code != nullptr) {
        decoded = decode_block(addr, code, size, literal_);
    } else {
        decoded.addr = addr;
        decoded.size = size;
        decoded.instructions = 1;
        decoded.cycles = 1;
    }
    decoded.check_at_start = decoded.check_at_start || check_all_;
    if (slot == nullptr) {
        static_cast<BlockCode&>(scratch_) = std::move(decoded);
        scratch_.runs = 0;
        scratch_.plain = !scratch_.check_at_start && scratch_.pends_after.empty();
        scratch_.follows_sp_or_masks = scratch_.lowers_sp || scratch_.sp_unknown || scratch_.sets_masks;
        scratch_.idle_notes = scratch_.has_store || scratch_.has_load || scratch_.sets_masks;
        return scratch_;
    }
    store_.emplace_back();
    Block& b = store_.back();
    static_cast<BlockCode&>(b) = std::move(decoded);
    b.plain = !b.check_at_start && b.pends_after.empty();
    b.follows_sp_or_masks = b.lowers_sp || b.sp_unknown || b.sets_masks;
    b.idle_notes = b.has_store || b.has_load || b.sets_masks;
    b.other_length = *slot;
    *slot = &b;
    return b;
}

}  // namespace f401emu
