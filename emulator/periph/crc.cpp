#include "crc.h"

namespace f401emu {

using K = Crc;

const std::array<DeclaredRegister, 3> Crc::kRegisters{{
    {.offset = K::DR, .name = "DR", .reset = K::kInitial, .widths = Widths::Word, .on_write = writes<&K::write_dr>},
    {.offset = K::IDR, .name = "IDR", .writable = 0xFFu},
    {.offset = K::CR, .name = "CR", .on_read = reads<&K::read_cr>, .on_write = writes<&K::write_cr>},
}};

Crc::Crc() : RegisterBlock("CRC", kRegisters) { reset(); }

void Crc::reset() { reset_registers(); }

void Crc::write_dr(std::uint32_t value, std::uint32_t mask)
{
    (void)mask;  // words only
    stored(DR) = fold(stored(DR), value);
}

std::uint32_t Crc::read_cr(std::uint32_t) { return 0; }  // RESET is cleared by the hardware at once

void Crc::write_cr(std::uint32_t value, std::uint32_t mask)
{
    if (CR_::RESET.get(value & mask) != 0) {
        stored(DR) = kInitial;
    }
}

}  // namespace f401emu
