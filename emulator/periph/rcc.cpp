#include "rcc.h"

namespace f401emu {

namespace {

constexpr std::uint32_t kCrWritable = Rcc::CR_HSION | Rcc::CR_HSITRIM | Rcc::CR_HSEON | Rcc::CR_HSEBYP |
                                      Rcc::CR_CSSON | Rcc::CR_PLLON | Rcc::CR_PLLI2SON;
constexpr std::uint32_t kPllcfgrWritable = 0x0F437FFF;
constexpr std::uint32_t kCfgrWritable = 0xFFFFFCF3;  // all but SWS and the reserved bits 9:8
constexpr std::uint32_t kCirEnables = 0x3Fu << 8;
constexpr std::uint32_t kCirFlags = 0x3Fu | Rcc::CIR_CSSF;
constexpr std::uint32_t kBdcrWritable = Rcc::BDCR_LSEON | Rcc::BDCR_LSEBYP | Rcc::BDCR_RTCSEL |
                                        Rcc::BDCR_RTCEN | Rcc::BDCR_BDRST;
constexpr std::uint32_t kSscgrWritable = 0xCFFFFFFF;
constexpr std::uint32_t kPlli2scfgrWritable = 0x70007FC0;

// Peripheral bits that exist in the reset and enable registers, AHB1, AHB2, APB1, APB2.
constexpr std::array<std::uint32_t, 4> kPeripheralBits{0x0060109F, 0x00000080, 0x10E2C80F, 0x00077931};
// The low-power enables also cover the flash interface and SRAM1 on AHB1; all set at reset.
constexpr std::array<std::uint32_t, 4> kLpenrReset{0x0061909F, 0x00000080, 0x10E2C80F, 0x00077931};

constexpr std::uint32_t kCrReset = Rcc::CR_HSION | (16u << 3) | (Rcc::kHsiCal << 8);
constexpr std::uint32_t kPllcfgrReset = 0x24003010;
constexpr std::uint32_t kPlli2scfgrReset = 0x20003000;
// Power-on reset: PORRSTF, PINRSTF and BORRSTF set.
constexpr std::uint32_t kCsrReset = 0x0E000000;

unsigned ahb_divider(std::uint32_t hpre)
{
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 0x8u) != 0 ? kDiv[hpre & 0x7u] : 1;
}

unsigned apb_divider(std::uint32_t ppre) { return (ppre & 0x4u) != 0 ? 2u << (ppre & 0x3u) : 1; }

}  // namespace

Rcc::Rcc(Scheduler& sched, IrqLine irq, RccFault fault) : RegisterBlock("RCC"), sched_(sched), irq_(irq), fault_(fault)
{
    reset();
}

void Rcc::cancel_events()
{
    for (auto& o : osc_) {
        if (o.pending != 0) {
            sched_.cancel(o.pending);
        }
        o = Oscillator{};
    }
    if (switch_pending_ != 0) {
        sched_.cancel(switch_pending_);
        switch_pending_ = 0;
    }
}

void Rcc::reset()
{
    cancel_events();
    cr_ = kCrReset;
    pllcfgr_ = kPllcfgrReset;
    cfgr_ = 0;
    sws_ = 0;
    sw_written_ = false;
    cir_ = 0;
    rstr_.fill(0);
    const auto old_enr = enr_;
    enr_.fill(0);
    lpenr_ = kLpenrReset;
    bdcr_ = 0;
    csr_ = kCsrReset;
    sscgr_ = 0;
    plli2scfgr_ = kPlli2scfgrReset;
    dckcfgr_ = 0;
    osc_[Hsi].ready = osc_[Hsi].target = fault_ != RccFault::HsiNotReady;
    update_irq();
    for (unsigned i = 0; i < 4; ++i) {
        for (std::uint32_t changed = old_enr[i]; changed != 0; changed &= changed - 1) {
            if (enable_changed_) {
                enable_changed_(static_cast<Bus>(i), static_cast<unsigned>(__builtin_ctz(changed)), false);
            }
        }
    }
    check_clocks();
}

bool Rcc::peripheral_clock_enabled(Bus bus, unsigned bit) const
{
    return ((enr_[static_cast<unsigned>(bus)] >> bit) & 1u) != 0;
}

std::uint64_t Rcc::pll_hz() const
{
    const std::uint64_t in = (pllcfgr_ & PLLCFGR_PLLSRC) != 0 ? kHseHz : kHsiHz;
    const std::uint64_t m = pllcfgr_ & PLLCFGR_PLLM;
    const std::uint64_t n = (pllcfgr_ & PLLCFGR_PLLN) >> 6;
    const std::uint64_t p = 2 * (((pllcfgr_ & PLLCFGR_PLLP) >> 16) + 1);
    return m == 0 ? 0 : in * n / m / p;
}

std::uint64_t Rcc::source_hz(unsigned sw) const
{
    switch (sw) {
    case 0: return kHsiHz;
    case 1: return kHseHz;
    case 2: return pll_hz();
    default: return 0;
    }
}

std::uint64_t Rcc::sysclk_hz() const { return source_hz(sws_); }
std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider((cfgr_ & CFGR_HPRE) >> 4); }
std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider((cfgr_ & CFGR_PPRE1) >> 10); }
std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider((cfgr_ & CFGR_PPRE2) >> 13); }

namespace {

std::uint64_t timer_hz(std::uint64_t hclk, std::uint64_t pclk, unsigned div, bool timpre)
{
    if (!timpre) {
        return div == 1 ? pclk : 2 * pclk;
    }
    return div <= 4 ? hclk : 4 * pclk;
}

}  // namespace

std::uint64_t Rcc::apb1_timer_hz() const
{
    return timer_hz(hclk_hz(), pclk1_hz(), apb_divider((cfgr_ & CFGR_PPRE1) >> 10), (dckcfgr_ & DCKCFGR_TIMPRE) != 0);
}

std::uint64_t Rcc::apb2_timer_hz() const
{
    return timer_hz(hclk_hz(), pclk2_hz(), apb_divider((cfgr_ & CFGR_PPRE2) >> 13), (dckcfgr_ & DCKCFGR_TIMPRE) != 0);
}

void Rcc::check_clocks()
{
    const std::array<std::uint64_t, 5> now{sysclk_hz(), pclk1_hz(), pclk2_hz(), apb1_timer_hz(), apb2_timer_hz()};
    if (now != last_clocks_) {
        last_clocks_ = now;
        if (clocks_changed_) {
            clocks_changed_();
        }
    }
}

std::uint32_t Rcc::read_cr() const
{
    std::uint32_t v = cr_;
    if (osc_[Hsi].ready) {
        v |= CR_HSIRDY;
    }
    if (osc_[Hse].ready) {
        v |= CR_HSERDY;
    }
    if (osc_[Pll].ready) {
        v |= CR_PLLRDY;
    }
    if (osc_[PllI2s].ready) {
        v |= CR_PLLI2SRDY;
    }
    return v;
}

std::uint32_t Rcc::read_cfgr() const
{
    const std::uint32_t sws = fault_ == RccFault::ClockSwitchFails && sw_written_ ? 3u : sws_;
    return cfgr_ | (sws << 2);
}

bool Rcc::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case CR: value = read_cr(); return true;
    case PLLCFGR: value = pllcfgr_; return true;
    case CFGR: value = read_cfgr(); return true;
    case CIR: value = cir_ & (kCirFlags | kCirEnables); return true;
    case AHB1RSTR: case AHB2RSTR: case APB1RSTR: case APB2RSTR:
        value = rstr_[(offset - AHB1RSTR) / 4 - (offset >= APB1RSTR ? 2 : 0)];
        return true;
    case AHB1ENR: case AHB2ENR: case APB1ENR: case APB2ENR:
        value = enr_[(offset - AHB1ENR) / 4 - (offset >= APB1ENR ? 2 : 0)];
        return true;
    case AHB1LPENR: case AHB2LPENR: case APB1LPENR: case APB2LPENR:
        value = lpenr_[(offset - AHB1LPENR) / 4 - (offset >= APB1LPENR ? 2 : 0)];
        return true;
    case BDCR: value = bdcr_ | (osc_[Lse].ready ? BDCR_LSERDY : 0u); return true;
    case CSR: value = csr_ | (osc_[Lsi].ready ? CSR_LSIRDY : 0u); return true;
    case SSCGR: value = sscgr_; return true;
    case PLLI2SCFGR: value = plli2scfgr_; return true;
    case DCKCFGR: value = dckcfgr_; return true;
    default: return false;
    }
}

void Rcc::write_cr(std::uint32_t v, std::uint32_t mask)
{
    std::uint32_t next = merge(cr_, v, mask, kCrWritable);
    // HSEBYP can be written only while the HSE is off.
    if ((cr_ & CR_HSEON) != 0) {
        next = (next & ~CR_HSEBYP) | (cr_ & CR_HSEBYP);
    }
    // An oscillator that clocks the system, directly or through the PLL, cannot be stopped.
    const bool pll_src_hse = (pllcfgr_ & PLLCFGR_PLLSRC) != 0;
    if (sws_ == 0 || (sws_ == 2 && !pll_src_hse)) {
        next |= CR_HSION;
    }
    if (sws_ == 1 || (sws_ == 2 && pll_src_hse)) {
        next |= CR_HSEON;
    }
    if (sws_ == 2) {
        next |= CR_PLLON;
    }
    cr_ = next;
    update_oscillators(sched_.now());
}

void Rcc::write_cfgr(std::uint32_t v, std::uint32_t mask)
{
    cfgr_ = merge(cfgr_, v, mask, kCfgrWritable);
    if ((mask & CFGR_SW) != 0) {
        sw_written_ = true;
        request_switch();
    }
    check_clocks();
}

void Rcc::write_enables(unsigned index, std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = enr_[index];
    enr_[index] = merge(old, v, mask, kPeripheralBits[index]);
    for (std::uint32_t changed = old ^ enr_[index]; changed != 0; changed &= changed - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(changed));
        if (enable_changed_) {
            enable_changed_(static_cast<Bus>(index), bit, ((enr_[index] >> bit) & 1u) != 0);
        }
    }
}

void Rcc::write_resets(unsigned index, std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = rstr_[index];
    rstr_[index] = merge(old, v, mask, kPeripheralBits[index]);
    for (std::uint32_t rising = ~old & rstr_[index]; rising != 0; rising &= rising - 1) {
        if (peripheral_reset_) {
            peripheral_reset_(static_cast<Bus>(index), static_cast<unsigned>(__builtin_ctz(rising)));
        }
    }
}

bool Rcc::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case CR: write_cr(value, mask); return true;
    case PLLCFGR:
        pllcfgr_ = merge(pllcfgr_, value, mask, kPllcfgrWritable);
        update_oscillators(sched_.now());
        check_clocks();
        return true;
    case CFGR: write_cfgr(value, mask); return true;
    case CIR: {
        cir_ = merge(cir_, value, mask, kCirEnables);
        // Bits 16..21 and 23 clear the flag 16 places below when written with 1.
        cir_ &= ~((value & mask) >> 16 & kCirFlags);
        update_irq();
        return true;
    }
    case AHB1RSTR: write_resets(0, value, mask); return true;
    case AHB2RSTR: write_resets(1, value, mask); return true;
    case APB1RSTR: write_resets(2, value, mask); return true;
    case APB2RSTR: write_resets(3, value, mask); return true;
    case AHB1ENR: write_enables(0, value, mask); return true;
    case AHB2ENR: write_enables(1, value, mask); return true;
    case APB1ENR: write_enables(2, value, mask); return true;
    case APB2ENR: write_enables(3, value, mask); return true;
    case AHB1LPENR: lpenr_[0] = merge(lpenr_[0], value, mask, kLpenrReset[0]); return true;
    case AHB2LPENR: lpenr_[1] = merge(lpenr_[1], value, mask, kLpenrReset[1]); return true;
    case APB1LPENR: lpenr_[2] = merge(lpenr_[2], value, mask, kLpenrReset[2]); return true;
    case APB2LPENR: lpenr_[3] = merge(lpenr_[3], value, mask, kLpenrReset[3]); return true;
    case BDCR: {
        // The backup domain is write-protected until PWR_CR.DBP is set.
        if (!backup_writable_ || !backup_writable_()) {
            return true;
        }
        std::uint32_t next = merge(bdcr_, value, mask, kBdcrWritable);
        // RTCSEL can be chosen once; only a backup domain reset frees it again.
        if ((bdcr_ & BDCR_RTCSEL) != 0) {
            next = (next & ~BDCR_RTCSEL) | (bdcr_ & BDCR_RTCSEL);
        }
        // LSEBYP can be written only while the LSE is off.
        if ((bdcr_ & BDCR_LSEON) != 0) {
            next = (next & ~BDCR_LSEBYP) | (bdcr_ & BDCR_LSEBYP);
        }
        if ((next & BDCR_BDRST) != 0) {
            next = BDCR_BDRST;
        }
        bdcr_ = next;
        update_oscillators(sched_.now());
        return true;
    }
    case CSR:
        csr_ = merge(csr_, value, mask, CSR_LSION);
        if ((value & mask & CSR_RMVF) != 0) {
            csr_ &= ~CSR_RESET_FLAGS;
        }
        update_oscillators(sched_.now());
        return true;
    case SSCGR: sscgr_ = merge(sscgr_, value, mask, kSscgrWritable); return true;
    case PLLI2SCFGR: plli2scfgr_ = merge(plli2scfgr_, value, mask, kPlli2scfgrWritable); return true;
    case DCKCFGR:
        dckcfgr_ = merge(dckcfgr_, value, mask, DCKCFGR_TIMPRE);
        check_clocks();
        return true;
    default: return false;
    }
}

bool Rcc::oscillator_wanted(Osc o) const
{
    switch (o) {
    case Hsi: return (cr_ & CR_HSION) != 0;
    case Hse: return (cr_ & CR_HSEON) != 0;
    case Pll: return (cr_ & CR_PLLON) != 0;
    case PllI2s: return (cr_ & CR_PLLI2SON) != 0;
    case Lsi: return (csr_ & CSR_LSION) != 0;
    case Lse: return (bdcr_ & BDCR_LSEON) != 0;
    default: return false;
    }
}

bool Rcc::oscillator_possible(Osc o) const
{
    switch (o) {
    case Hsi: return fault_ != RccFault::HsiNotReady;
    // No crystal is fitted for the HSE: only the ST-LINK's clock in bypass mode starts it.
    case Hse: return (cr_ & CR_HSEBYP) != 0;
    case Pll:
    case PllI2s: return (pllcfgr_ & PLLCFGR_PLLSRC) != 0 ? osc_[Hse].ready : osc_[Hsi].ready;
    default: return true;
    }
}

void Rcc::update_oscillators(Cycle at)
{
    static constexpr Cycle kStartup[kOscCount] = {kHsiStartup, kHseStartup, kPllLock, kPllLock, kLsiStartup, kLseStartup};
    for (int i = 0; i < kOscCount; ++i) {
        const auto o = static_cast<Osc>(i);
        Oscillator& s = osc_[i];
        const bool target = oscillator_wanted(o) && oscillator_possible(o);
        if (s.pending != 0 && s.target == target) {
            continue;
        }
        if (s.pending != 0) {
            sched_.cancel(s.pending);
            s.pending = 0;
        }
        s.target = target;
        if (target == s.ready) {
            continue;
        }
        const Cycle delay = target ? kStartup[i] : kOscStop;
        const Cycle when = at + delay;
        s.pending = sched_.post(when, [this, o, target, when] { oscillator_settled(o, target, when); });
    }
}

void Rcc::oscillator_settled(Osc o, bool ready, Cycle at)
{
    osc_[o].pending = 0;
    osc_[o].ready = ready;
    if (ready) {
        static constexpr std::uint32_t kFlag[kOscCount] = {CIR_HSIRDYF, CIR_HSERDYF, CIR_PLLRDYF,
                                                           CIR_PLLI2SRDYF, CIR_LSIRDYF, CIR_LSERDYF};
        // A ready flag is raised only while its interrupt is enabled (enable bits sit 8 above).
        if ((cir_ & (kFlag[o] << 8)) != 0) {
            cir_ |= kFlag[o];
        }
    }
    update_oscillators(at);
    try_switch();
    update_irq();
}

void Rcc::request_switch()
{
    if (switch_pending_ != 0) {
        sched_.cancel(switch_pending_);
        switch_pending_ = 0;
    }
    if ((cfgr_ & CFGR_SW) != sws_) {
        switch_pending_ = sched_.post(sched_.now() + kSwitchDelay, [this] {
            switch_pending_ = 0;
            try_switch();
        });
    }
}

void Rcc::try_switch()
{
    const unsigned sw = cfgr_ & CFGR_SW;
    if (switch_pending_ != 0 || sw == sws_ || sw == 3 || fault_ == RccFault::ClockSwitchFails) {
        return;
    }
    static constexpr Osc kSource[3] = {Hsi, Hse, Pll};
    if (!osc_[kSource[sw]].ready) {
        return;  // the switch happens once the selected clock is ready
    }
    sws_ = sw;
    check_clocks();
}

void Rcc::update_irq() { irq_.set((cir_ & (cir_ >> 8) & 0x3Fu) != 0); }

}  // namespace f401emu
