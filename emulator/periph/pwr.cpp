#include "pwr.h"

namespace f401emu {

namespace {

using P = Pwr;
constexpr std::uint32_t kCrStored = P::CR_LPDS | P::CR_PDDS | P::CR_PVDE | P::CR_PLS | P::CR_DBP | P::CR_FPDS |
                                    P::CR_LPLVDS | P::CR_MRLVDS | P::CR_ADCDC1 | P::CR_VOS;

// The power controller takes half-word and word accesses.
constexpr Widths kW = Widths::HalfWordAndWord;
constexpr DeclaredRegister kRegisters[] = {
    // CWUF and CSBF read 0: writing them 1 clears a flag of CSR.
    {.offset = P::CR, .name = "CR", .reset = P::kCrReset, .writable = kCrStored, .widths = kW, .side_effects = true},
    {.offset = P::CSR, .name = "CSR", .writable = P::CSR_EWUP | P::CSR_BRE, .widths = kW, .side_effects = true},
};

}  // namespace

Pwr::Pwr(std::function<bool()> pll_ready) : RegisterBlock("PWR", kRegisters), pll_ready_(std::move(pll_ready))
{
    reset();
}

void Pwr::reset() { reset_registers(); }

void Pwr::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    RegisterBlock::read_register(r, mask, value);
    if (r.offset == CSR) {
        // The backup regulator is ready as soon as it is enabled: no delay is modelled.
        if ((value & CSR_BRE) != 0) {
            value |= CSR_BRR;
        }
        if (pll_ready_ && pll_ready_()) {
            value |= CSR_VOSRDY;
        }
    }
}

void Pwr::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    if (r.offset == CR) {
        // CWUF and CSBF clear the wake-up and standby flags when written with 1.
        std::uint32_t& csr = stored(CSR);
        if ((value & mask & CR_CWUF) != 0) {
            csr &= ~CSR_WUF;
        }
        if ((value & mask & CR_CSBF) != 0) {
            csr &= ~CSR_SBF;
        }
    }
}

}  // namespace f401emu
