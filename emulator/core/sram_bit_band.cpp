// The SRAM bit-band alias (0x22000000..): word n of the alias reads bit n % 8 of SRAM byte
// n / 8 as 0 or 1, and a write sets or clears that one bit. The access to SRAM behind it has
// the alias access's size (a byte, half-word or word holding the bit); a write is a
// read-modify-write of that unit, finished before anything else runs, so no interrupt
// handler or DMA transfer can come between the read and the write.
#include "cpu_impl.h"

#include <cstring>

namespace f401emu {
namespace mm = memory_map;

namespace {

struct Target {
    std::uint32_t offset;  // of the byte, half-word or word in SRAM
    unsigned bit;
};

Target target_of(std::uint32_t addr, unsigned size)
{
    const std::uint32_t off = addr - mm::kSramBitBandBase;
    const std::uint32_t byte = off >> 5;
    return {byte & ~(size - 1), (byte & (size - 1)) * 8 + ((off >> 2) & 7u)};
}

}  // namespace

std::uint32_t Cpu::Impl::sram_alias_read(std::uint32_t addr, unsigned size)
{
    const Target t = target_of(addr, size);
    std::uint32_t unit = 0;
    std::memcpy(&unit, sram.data() + t.offset, size);
    // The idle watch follows RAM loads by their addresses; one through the alias it does not
    // follow, so a pass that makes one is never taken for idle.
    if (idle.head != 0 && exc.ipsr == idle.ipsr) {
        idle.read_peripheral = true;
        idle.dirty = true;
    }
    return (unit >> t.bit) & 1u;
}

void Cpu::Impl::sram_alias_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    const Target t = target_of(addr, size);
    std::uint32_t unit = 0;
    std::memcpy(&unit, sram.data() + t.offset, size);
    const std::uint32_t m = 1u << t.bit;
    unit = (value & 1u) != 0 ? (unit | m) : (unit & ~m);
    std::memcpy(sram.data() + t.offset, &unit, size);
    if (store_watch.on) {
        store_watch.store(mm::kSramBase + t.offset, size);
    }
    if (exc.ipsr == idle.ipsr) {
        idle.dirty = true;
    }
}

}  // namespace f401emu
