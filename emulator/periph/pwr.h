// Power controller (PWR, 0x40007000): regulator voltage scaling, backup domain write access,
// the voltage detector and the low-power mode selections.
#pragma once

#include "register_block.h"

#include <functional>

namespace f401emu {

class Pwr final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { CR = 0x00, CSR = 0x04 };

    static constexpr std::uint32_t CR_LPDS = 1u << 0;
    static constexpr std::uint32_t CR_PDDS = 1u << 1;
    static constexpr std::uint32_t CR_CWUF = 1u << 2;
    static constexpr std::uint32_t CR_CSBF = 1u << 3;
    static constexpr std::uint32_t CR_PVDE = 1u << 4;
    static constexpr std::uint32_t CR_PLS = 0x7u << 5;
    static constexpr std::uint32_t CR_DBP = 1u << 8;
    static constexpr std::uint32_t CR_FPDS = 1u << 9;
    static constexpr std::uint32_t CR_LPLVDS = 1u << 10;
    static constexpr std::uint32_t CR_MRLVDS = 1u << 11;
    static constexpr std::uint32_t CR_ADCDC1 = 1u << 13;
    static constexpr std::uint32_t CR_VOS = 0x3u << 14;
    static constexpr std::uint32_t CR_VOS_SCALE2 = 2u << 14;

    static constexpr std::uint32_t CSR_WUF = 1u << 0;
    static constexpr std::uint32_t CSR_SBF = 1u << 1;
    static constexpr std::uint32_t CSR_PVDO = 1u << 2;
    static constexpr std::uint32_t CSR_BRR = 1u << 3;
    static constexpr std::uint32_t CSR_EWUP = 1u << 8;
    static constexpr std::uint32_t CSR_BRE = 1u << 9;
    static constexpr std::uint32_t CSR_VOSRDY = 1u << 14;

    // Scale 2 after reset.
    static constexpr std::uint32_t kCrReset = 0x00008000;

    // pll_ready: the scaled output is ready once the PLL runs and has locked.
    explicit Pwr(std::function<bool()> pll_ready);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
    }
    bool backup_write_enabled() const { return (stored(CR) & CR_DBP) != 0; }
    unsigned voltage_scale_field() const { return (stored(CR) & CR_VOS) >> 14; }
    // PDDS: deep sleep is Standby (1) or Stop (0).
    bool standby_selected() const { return (stored(CR) & CR_PDDS) != 0; }

    std::uint32_t csr() const { return stored(CSR); }
    // After the reset that ends Standby: CSR as it was (it is not reset by the wake-up), with
    // SBF set, and WUF when the WKUP pin or the RTC woke the chip.
    void wake_from_standby(std::uint32_t kept_csr, bool wake_flag)
    {
        stored(CSR) = (kept_csr & (CSR_EWUP | CSR_BRE | CSR_WUF | CSR_SBF)) | CSR_SBF | (wake_flag ? CSR_WUF : 0u);
    }

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;

private:
    // Asked at each read of CSR, so whatever it captures must outlive this object; when empty,
    // VOSRDY reads 0.
    std::function<bool()> pll_ready_;
};

}  // namespace f401emu
