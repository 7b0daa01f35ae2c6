#pragma once
// The RAM areas of the image that the firmware may store into, from its layout symbols:
// initialised data, zeroed data, and the heap and stack area above them up to the top of
// RAM; and the stack's reserve.
#include <cstdint>
#include <utility>
#include <vector>

namespace f401emu {
class Board;
}

namespace soak {

struct ImageLayout {
    std::uint32_t sdata = 0, edata = 0, sbss = 0, ebss = 0, end = 0, estack = 0;
    std::uint32_t stackReserve = 0;  // _Min_Stack_Size

    std::vector<std::pair<std::uint32_t, std::uint32_t>> writable() const
    {
        return {{sdata, edata}, {sbss, ebss}, {end, estack}};
    }
};

// Throws std::runtime_error naming a missing symbol.
ImageLayout readLayout(const f401emu::Board& board);

}  // namespace soak
