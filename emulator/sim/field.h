// A bit field of a 32-bit register, declared once beside its register as the reference
// manual draws it (first bit, width), so that a model reads and writes the field by its name
// and never shifts or masks by hand:
//
//     namespace CFGR { inline constexpr Field PPRE1{10, 3}; }
//     const std::uint32_t div = CFGR::PPRE1.get(cfgr);
//     cfgr = CFGR::SW.put(cfgr, 2);
//
// A field also converts to its mask, so a one-bit field serves as a flag (`v & SR::TXE`).
#pragma once

#include <cstdint>

namespace f401emu {

struct Field {
    std::uint8_t pos;
    std::uint8_t width = 1;

    constexpr std::uint32_t mask() const
    {
        return (width >= 32 ? ~std::uint32_t{0} : ((std::uint32_t{1} << width) - 1u)) << pos;
    }
    constexpr operator std::uint32_t() const { return mask(); }  // NOLINT: a field is its mask
    // The field's value, right-aligned.
    constexpr std::uint32_t get(std::uint32_t reg) const { return (reg & mask()) >> pos; }
    // The register with the field set to v (bits of v beyond the field's width are dropped).
    constexpr std::uint32_t put(std::uint32_t reg, std::uint32_t v) const
    {
        return (reg & ~mask()) | ((v << pos) & mask());
    }
    // The field holding v, every other bit 0: for building a value to write or compare.
    constexpr std::uint32_t of(std::uint32_t v) const { return (v << pos) & mask(); }
    // The largest value the field holds.
    constexpr std::uint32_t max() const { return mask() >> pos; }
};

// A one-bit field (a flag) at bit `pos`.
constexpr Field bit(unsigned pos) { return Field{static_cast<std::uint8_t>(pos), 1}; }

static_assert(Field{10, 3}.mask() == 0x1C00u);
static_assert(Field{10, 3}.get(0x1400u) == 5u);
static_assert(Field{10, 3}.put(0xFFFFFFFFu, 0) == ~0x1C00u);
static_assert(Field{0, 32}.mask() == 0xFFFFFFFFu);
static_assert(bit(31).get(0x80000000u) == 1u);

}  // namespace f401emu
