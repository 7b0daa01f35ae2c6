// The system configuration controller (SYSCFG): the memory remap at address 0, the ADC1
// option bit of PMC, the four external interrupt configuration registers that choose the port
// of each EXTI line 0..15, and the I/O compensation cell.
//
// Modelled: every register with its reset value; EXTICR routing (ports A..E and H; the
// reserved codes 5, 6 and 8..15 select no pin and are reported); the compensation cell's
// READY flag, set as CMP_PD powers it up (the datasheet gives it no start-up time) and cleared
// as it powers down. Not modelled, and reported when written: a MEM_MODE other than main flash
// (system flash or SRAM at 0 would remap the processor's code space).
#pragma once

#include "register_block.h"
#include "sim/field.h"

#include <functional>

namespace f401emu {

class Syscfg final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        MEMRMP = 0x00,
        PMC = 0x04,
        EXTICR1 = 0x08,
        EXTICR2 = 0x0C,
        EXTICR3 = 0x10,
        EXTICR4 = 0x14,
        CMPCR = 0x20,
    };
    struct MEMRMP_ {
        static constexpr Field MEM_MODE{0, 2};
    };
    struct PMC_ {
        static constexpr Field ADC1DC2 = bit(16);
    };
    struct CMPCR_ {
        static constexpr Field CMP_PD = bit(0);
        static constexpr Field READY = bit(8);
    };
    // EXTICRn holds lines 4(n-1) .. 4(n-1)+3, four bits each.
    static constexpr Field exti_field(unsigned line) { return Field{static_cast<std::uint8_t>(4 * (line % 4)), 4}; }
    static constexpr std::uint32_t kExticrBits = 0xFFFFu;

    Syscfg();

    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
    }

    // The port (A = 0 ... H = 7) whose pin drives EXTI line 0..15, or -1 for a reserved code.
    int exti_port(unsigned line) const;
    // After a write to an EXTICR register.
    void on_routing_changed(std::function<void()> fn) { routing_changed_ = std::move(fn); }

private:
    static const std::array<DeclaredRegister, 7> kRegisters;

    void write_memrmp(std::uint32_t value, std::uint32_t mask);
    void write_exticr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_cmpcr(std::uint32_t value, std::uint32_t mask);

    std::function<void()> routing_changed_;
};

}  // namespace f401emu
