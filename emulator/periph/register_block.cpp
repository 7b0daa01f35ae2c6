#include "register_block.h"

namespace f401emu {

namespace {

bool lanes(std::uint32_t offset, unsigned size, std::uint32_t& mask, unsigned& shift)
{
    if ((size != 1 && size != 2 && size != 4) || offset % size != 0) {
        return false;
    }
    shift = (offset & 3u) * 8u;
    mask = (size == 4 ? 0xFFFFFFFFu : ((1u << (size * 8u)) - 1u)) << shift;
    return true;
}

}  // namespace

bool RegisterBlock::read(std::uint32_t offset, unsigned size, std::uint32_t& value)
{
    std::uint32_t mask = 0;
    unsigned shift = 0;
    if (!lanes(offset, size, mask, shift)) {
        return false;
    }
    std::uint32_t word = 0;
    if (!read_register(offset & ~3u, mask, word)) {
        return false;
    }
    value = (word & mask) >> shift;
    return true;
}

bool RegisterBlock::write(std::uint32_t offset, unsigned size, std::uint32_t value)
{
    std::uint32_t mask = 0;
    unsigned shift = 0;
    if (!lanes(offset, size, mask, shift)) {
        return false;
    }
    return write_register(offset & ~3u, (value << shift) & mask, mask);
}

void RegisterBlock::set_clock_enabled(bool on)
{
    if (on != clocked_) {
        clock_gate_will_change();
        clocked_ = on;
        clock_changed_gate(on);
    }
}

}  // namespace f401emu
