// Counts the firmware's stores to RAM (the exception frames included) that fall outside the
// ranges it is allowed to write, for the soak's check on stray stores.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace f401emu {

struct StoreWatch {
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // [first, second)
    std::vector<Range> allowed;
    bool on = false;
    std::uint64_t outside = 0;

    void store(std::uint32_t addr, std::uint32_t bytes)
    {
        for (const auto& [lo, hi] : allowed) {
            if (addr >= lo && addr + bytes <= hi) {
                return;
            }
        }
        ++outside;
    }
    // An exception frame: word by word, as the processor stacks it.
    void frame(std::uint32_t sp, std::uint32_t bytes)
    {
        for (std::uint32_t a = sp; a < sp + bytes; a += 4) {
            store(a, 4);
        }
    }
};

}  // namespace f401emu
