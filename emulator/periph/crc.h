// The CRC calculation unit: each word written to DR is folded into the CRC-32 of the
// Ethernet polynomial 0x04C11DB7, most significant bit first, with no reflection and no final
// inversion; DR reads the result. CR's RESET bit puts DR back to 0xFFFFFFFF; IDR is an 8-bit
// scratch register the reset leaves alone. The unit works on whole words (DR takes word
// accesses only); a write to DR completes in 4 AHB cycles, during which the bus waits, so a
// read that follows always sees the new value.
#pragma once

#include "register_block.h"
#include "sim/field.h"

namespace f401emu {

class Crc final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        DR = 0x00,
        IDR = 0x04,
        CR = 0x08,
    };
    struct CR_ {
        static constexpr Field RESET = bit(0);
    };
    static constexpr std::uint32_t kPolynomial = 0x04C11DB7u;
    static constexpr std::uint32_t kInitial = 0xFFFFFFFFu;

    Crc();
    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
    }

    // The CRC of `word` folded into `crc`, as DR computes it.
    static constexpr std::uint32_t fold(std::uint32_t crc, std::uint32_t word)
    {
        crc ^= word;
        for (int i = 0; i < 32; ++i) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ kPolynomial : crc << 1;
        }
        return crc;
    }

private:
    static const std::array<DeclaredRegister, 3> kRegisters;

    void write_dr(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_cr(std::uint32_t mask);
    void write_cr(std::uint32_t value, std::uint32_t mask);
};

// The unit's result for the word 0x12345678 written once after a reset.
static_assert(Crc::fold(Crc::kInitial, 0x12345678u) == 0xDF8A8A2Bu);

}  // namespace f401emu
