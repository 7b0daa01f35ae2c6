#include "pwr.h"

namespace f401emu {

namespace {

constexpr std::uint32_t kCrStored = Pwr::CR_LPDS | Pwr::CR_PDDS | Pwr::CR_PVDE | Pwr::CR_PLS | Pwr::CR_DBP |
                                    Pwr::CR_FPDS | Pwr::CR_LPLVDS | Pwr::CR_MRLVDS | Pwr::CR_ADCDC1 | Pwr::CR_VOS;

}  // namespace

Pwr::Pwr(std::function<bool()> pll_ready) : RegisterBlock("PWR"), pll_ready_(std::move(pll_ready)) { reset(); }

void Pwr::reset()
{
    cr_ = kCrReset;
    csr_ = 0;
}

bool Pwr::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case CR: value = cr_; return true;  // CWUF and CSBF read 0
    case CSR: {
        value = csr_;
        // The backup regulator is ready as soon as it is enabled: no delay is modelled.
        if ((csr_ & CSR_BRE) != 0) {
            value |= CSR_BRR;
        }
        if (pll_ready_ && pll_ready_()) {
            value |= CSR_VOSRDY;
        }
        return true;
    }
    default: return false;
    }
}

bool Pwr::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case CR:
        cr_ = merge(cr_, value, mask, kCrStored);
        // CWUF and CSBF clear the wake-up and standby flags when written with 1.
        if ((value & mask & CR_CWUF) != 0) {
            csr_ &= ~CSR_WUF;
        }
        if ((value & mask & CR_CSBF) != 0) {
            csr_ &= ~CSR_SBF;
        }
        return true;
    case CSR: csr_ = merge(csr_, value, mask, CSR_EWUP | CSR_BRE); return true;
    default: return false;
    }
}

}  // namespace f401emu
