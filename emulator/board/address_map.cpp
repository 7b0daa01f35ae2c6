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

const char* private_bus_block(std::uint32_t addr)
{
    struct Region {
        std::uint32_t base, size;
        const char* name;
    };
    // Narrow parts first: the MPU lies inside the system control space.
    // clang-format off
    static constexpr Region kRegions[] = {
        {0xE000ED90, 0x60, "MPU"},
        {0xE000EDF0, 0x10, "core debug"},
        {0xE0000000, 0x1000, "ITM"},
        {0xE0001000, 0x1000, "DWT"},
        {0xE0002000, 0x1000, "FPB"},
        {0xE000E000, 0x1000, "system control space"},
        {0xE0040000, 0x1000, "TPIU"},
        {0xE0041000, 0x1000, "ETM"},
        {0xE00FF000, 0x1000, "ROM table"},
        {0xE0000000, 0x100000, "private peripheral bus"},
    };
    // clang-format on
    for (const Region& p : kRegions) {
        if (addr - p.base < p.size) {
            return p.name;
        }
    }
    return nullptr;
}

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
