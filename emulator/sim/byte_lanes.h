// How a bus access reaches a 32-bit register, the one rule for every register block of the
// board (the peripheral models, the NVIC, the SCB and SysTick): an access is 1, 2 or 4 bytes,
// aligned to its size (anything else reaches no register); the register is the word at
// offset & ~3; the access covers the byte lanes of `mask` (0x000000FF for the byte at +0,
// 0xFFFF0000 for the half-word at +2) and its value sits `shift` bits up in the word.
#pragma once

#include <cstdint>
#include <optional>

namespace f401emu {

struct ByteLanes {
    std::uint32_t word = 0;  // offset of the register
    std::uint32_t mask = 0;
    unsigned shift = 0;

    static constexpr std::optional<ByteLanes> of(std::uint32_t offset, unsigned size)
    {
        if ((size != 1 && size != 2 && size != 4) || (offset & (size - 1)) != 0) {
            return std::nullopt;
        }
        const unsigned shift = (offset & 3u) * 8u;
        const std::uint32_t lanes = size == 4 ? 0xFFFFFFFFu : (1u << (size * 8u)) - 1u;
        return ByteLanes{offset & ~3u, lanes << shift, shift};
    }

    // The accessed part of the register's value, as the bus returns it.
    constexpr std::uint32_t extract(std::uint32_t reg) const { return (reg & mask) >> shift; }
    // A written value moved to its lanes.
    constexpr std::uint32_t place(std::uint32_t value) const { return (value << shift) & mask; }
    // The register after the write: the accessed lanes from `value`, the others from `old`.
    constexpr std::uint32_t merge(std::uint32_t old, std::uint32_t value) const { return (old & ~mask) | place(value); }
    // Whether the access covers byte `n` (0..3) of the register.
    constexpr bool covers(unsigned n) const { return ((mask >> (8 * n)) & 0xFFu) != 0; }
};

}  // namespace f401emu
