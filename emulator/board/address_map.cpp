#include "address_map.h"

#include <algorithm>

namespace f401emu {

namespace {

constexpr bool ordered()
{
    for (std::size_t i = 1; i < kAddressMap.size(); ++i) {
        if (kAddressMap[i - 1].base + kAddressMap[i - 1].size > kAddressMap[i].base) {
            return false;
        }
    }
    return true;
}
static_assert(ordered(), "the address map must be sorted and its windows must not overlap");

}  // namespace

const BlockInfo& block_info(BlockId b)
{
    return *std::find_if(kAddressMap.begin(), kAddressMap.end(), [b](const BlockInfo& i) { return i.id == b; });
}

const BlockInfo* block_at(std::uint32_t addr)
{
    auto it = std::upper_bound(kAddressMap.begin(), kAddressMap.end(), addr,
                               [](std::uint32_t a, const BlockInfo& i) { return a < i.base; });
    if (it == kAddressMap.begin()) {
        return nullptr;
    }
    --it;
    return addr - it->base < it->size ? &*it : nullptr;
}

}  // namespace f401emu
