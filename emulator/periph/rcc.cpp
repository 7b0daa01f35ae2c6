#include "rcc.h"

#include <algorithm>
#include <initializer_list>

namespace f401emu {

namespace {

using R = Rcc;
constexpr std::uint32_t kCrWritable =
    R::CR_HSION | R::CR_HSITRIM | R::CR_HSEON | R::CR_HSEBYP | R::CR_CSSON | R::CR_PLLON | R::CR_PLLI2SON;
constexpr std::uint32_t kPllcfgrWritable =
    R::PLLCFGR_PLLM | R::PLLCFGR_PLLN | R::PLLCFGR_PLLP | R::PLLCFGR_PLLSRC | R::PLLCFGR_PLLQ;
// All but SWS, which follows SW once the switch is done.
constexpr std::uint32_t kCfgrWritable = R::CFGR_SW | R::CFGR_HPRE | R::CFGR_PPRE1 | R::CFGR_PPRE2 | R::CFGR_RTCPRE |
                                        R::CFGR_MCO1 | R::CFGR_I2SSRC | R::CFGR_MCO1PRE | R::CFGR_MCO2PRE |
                                        R::CFGR_MCO2;
constexpr std::uint32_t kCirFlags = R::CIR_LSIRDYF | R::CIR_LSERDYF | R::CIR_HSIRDYF | R::CIR_HSERDYF | R::CIR_PLLRDYF |
                                    R::CIR_PLLI2SRDYF | R::CIR_CSSF;
constexpr std::uint32_t kBdcrWritable = R::BDCR_LSEON | R::BDCR_LSEBYP | R::BDCR_RTCSEL | R::BDCR_RTCEN | R::BDCR_BDRST;

// The peripherals each reset and enable register holds on this device, by bit position.
constexpr std::uint32_t bits(std::initializer_list<unsigned> positions)
{
    std::uint32_t m = 0;
    for (unsigned p : positions) {
        m |= 1u << p;
    }
    return m;
}
enum : unsigned {
    GPIOA = 0,
    GPIOB = 1,
    GPIOC = 2,
    GPIOD = 3,
    GPIOE = 4,
    GPIOH = 7,
    CRC = 12,
    FLITF = 15,
    SRAM1 = 16,
    DMA1 = 21,
    DMA2 = 22
};
enum : unsigned { OTGFS = 7 };
enum : unsigned {
    TIM2 = 0,
    TIM3 = 1,
    TIM4 = 2,
    TIM5 = 3,
    WWDG = 11,
    SPI2 = 14,
    SPI3 = 15,
    USART2 = 17,
    I2C1 = 21,
    I2C2 = 22,
    I2C3 = 23,
    PWR = 28
};
enum : unsigned {
    TIM1 = 0,
    USART1 = 4,
    USART6 = 5,
    ADC1 = 8,
    SDIO = 11,
    SPI1 = 12,
    SPI4 = 13,
    SYSCFG = 14,
    TIM9 = 16,
    TIM10 = 17,
    TIM11 = 18
};
constexpr std::uint32_t kAhb1 = bits({GPIOA, GPIOB, GPIOC, GPIOD, GPIOE, GPIOH, CRC, DMA1, DMA2});
constexpr std::uint32_t kAhb2 = bits({OTGFS});
constexpr std::uint32_t kApb1 = bits({TIM2, TIM3, TIM4, TIM5, WWDG, SPI2, SPI3, USART2, I2C1, I2C2, I2C3, PWR});
constexpr std::uint32_t kApb2 = bits({TIM1, USART1, USART6, ADC1, SDIO, SPI1, SPI4, SYSCFG, TIM9, TIM10, TIM11});
// The low-power enables also cover the flash interface and SRAM1 on AHB1; all set at reset.
constexpr std::uint32_t kAhb1Lp = kAhb1 | bits({FLITF, SRAM1});

// The ready bits come from the oscillators: the stored ones (HSIRDY at reset) are never read.
constexpr std::uint32_t kCrReadyBits = R::CR_HSIRDY | R::CR_HSERDY | R::CR_PLLRDY | R::CR_PLLI2SRDY;
constexpr std::uint32_t kCrReset = R::CR_HSION | R::CR_HSIRDY | (16u << 3) | (R::kHsiCal << 8);
constexpr std::uint32_t kPllcfgrReset = 0x24003010;     // PLLQ 4, PLLSRC HSI, PLLN 192, PLLM 16
constexpr std::uint32_t kPlli2scfgrReset = 0x20003000;  // PLLI2SR 2, PLLI2SN 192
// Power-on reset: PORRSTF, PINRSTF and BORRSTF set.
constexpr std::uint32_t kCsrReset = R::CSR_PORRSTF | R::CSR_PINRSTF | R::CSR_BORRSTF;

// The RCC takes bytes, half-words and words.
constexpr DeclaredRegister kRegisters[] = {
    {.offset = R::CR, .name = "CR", .reset = kCrReset, .writable = kCrWritable, .side_effects = true},
    {.offset = R::PLLCFGR,
     .name = "PLLCFGR",
     .reset = kPllcfgrReset,
     .writable = kPllcfgrWritable,
     .side_effects = true},
    {.offset = R::CFGR, .name = "CFGR", .writable = kCfgrWritable, .side_effects = true},
    {.offset = R::CIR, .name = "CIR", .writable = R::CIR_RDYIE, .side_effects = true},
    {.offset = R::AHB1RSTR, .name = "AHB1RSTR", .writable = kAhb1, .side_effects = true},
    {.offset = R::AHB2RSTR, .name = "AHB2RSTR", .writable = kAhb2, .side_effects = true},
    {.offset = R::APB1RSTR, .name = "APB1RSTR", .writable = kApb1, .side_effects = true},
    {.offset = R::APB2RSTR, .name = "APB2RSTR", .writable = kApb2, .side_effects = true},
    {.offset = R::AHB1ENR, .name = "AHB1ENR", .writable = kAhb1, .side_effects = true},
    {.offset = R::AHB2ENR, .name = "AHB2ENR", .writable = kAhb2, .side_effects = true},
    {.offset = R::APB1ENR, .name = "APB1ENR", .writable = kApb1, .side_effects = true},
    {.offset = R::APB2ENR, .name = "APB2ENR", .writable = kApb2, .side_effects = true},
    {.offset = R::AHB1LPENR, .name = "AHB1LPENR", .reset = kAhb1Lp, .writable = kAhb1Lp},
    {.offset = R::AHB2LPENR, .name = "AHB2LPENR", .reset = kAhb2, .writable = kAhb2},
    {.offset = R::APB1LPENR, .name = "APB1LPENR", .reset = kApb1, .writable = kApb1},
    {.offset = R::APB2LPENR, .name = "APB2LPENR", .reset = kApb2, .writable = kApb2},
    {.offset = R::BDCR, .name = "BDCR", .writable = kBdcrWritable, .side_effects = true},
    {.offset = R::CSR, .name = "CSR", .reset = kCsrReset, .writable = R::CSR_LSION, .side_effects = true},
    {.offset = R::SSCGR,
     .name = "SSCGR",
     .writable = R::SSCGR_MODPER | R::SSCGR_INCSTEP | R::SSCGR_SPREADSEL | R::SSCGR_SSCGEN},
    {.offset = R::PLLI2SCFGR,
     .name = "PLLI2SCFGR",
     .reset = kPlli2scfgrReset,
     .writable = R::PLLI2SCFGR_PLLI2SN | R::PLLI2SCFGR_PLLI2SR},
    {.offset = R::DCKCFGR, .name = "DCKCFGR", .writable = R::DCKCFGR_TIMPRE, .side_effects = true},
};

// The reset and enable registers of the four buses, in the order of Rcc::Bus.
constexpr std::uint32_t kRstr[4] = {R::AHB1RSTR, R::AHB2RSTR, R::APB1RSTR, R::APB2RSTR};
constexpr std::uint32_t kEnr[4] = {R::AHB1ENR, R::AHB2ENR, R::APB1ENR, R::APB2ENR};

unsigned ahb_divider(std::uint32_t hpre)
{
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return (hpre & 0x8u) != 0 ? kDiv[hpre & 0x7u] : 1;
}

unsigned apb_divider(std::uint32_t ppre) { return (ppre & 0x4u) != 0 ? 2u << (ppre & 0x3u) : 1; }

}  // namespace

Rcc::Rcc(Scheduler& sched, IrqLine irq, RccFault fault)
    : RegisterBlock("RCC", kRegisters), sched_(sched), irq_(irq), fault_(fault)
{
    power_on_reset();
}

void Rcc::cancel_events(bool keep_backup_domain)
{
    for (int i = 0; i < kOscCount; ++i) {
        if (keep_backup_domain && i == Lse) {
            continue;
        }
        Oscillator& o = osc_[i];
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

void Rcc::reset() { system_reset(true); }

void Rcc::power_on_reset() { system_reset(false); }

void Rcc::system_reset(bool keep_backup_domain)
{
    cancel_events(keep_backup_domain);
    std::array<std::uint32_t, 4> old_enr{};
    for (unsigned i = 0; i < 4; ++i) {
        old_enr[i] = stored(kEnr[i]);
    }
    const std::uint32_t bdcr = stored(BDCR);
    const std::uint32_t flags = stored(CSR) & CSR_RESET_FLAGS;
    reset_registers();
    if (keep_backup_domain) {
        stored(BDCR) = bdcr;
        stored(CSR) = (stored(CSR) & ~CSR_RESET_FLAGS) | flags;
    }
    sws_ = 0;
    sw_written_ = false;
    stopped_ = false;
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

void Rcc::note_reset(ResetCause cause)
{
    std::uint32_t flags = CSR_PINRSTF;
    switch (cause) {
    case ResetCause::PowerOn: flags |= CSR_PORRSTF | CSR_BORRSTF; break;
    case ResetCause::Brownout: flags |= CSR_BORRSTF; break;
    case ResetCause::Pin: break;
    case ResetCause::Software: flags |= CSR_SFTRSTF; break;
    case ResetCause::IndependentWatchdog: flags |= CSR_IWDGRSTF; break;
    case ResetCause::WindowWatchdog: flags |= CSR_WWDGRSTF; break;
    case ResetCause::LowPower: flags |= CSR_LPWRRSTF; break;
    }
    stored(CSR) |= flags;
}

void Rcc::enter_stop()
{
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // The regulator's domain loses its clocks: the PLLs and the HSE are switched off by
    // hardware, the HSI stops; a switch in progress never completes.
    stored(CR) &= ~(CR_HSEON | CR_PLLON | CR_PLLI2SON);
    for (Osc o : {Hsi, Hse, Pll, PllI2s}) {
        if (osc_[o].pending != 0) {
            sched_.cancel(osc_[o].pending);
        }
        osc_[o] = Oscillator{};
    }
    if (switch_pending_ != 0) {
        sched_.cancel(switch_pending_);
        switch_pending_ = 0;
    }
    check_clocks();
}

void Rcc::exit_stop()
{
    if (!stopped_) {
        return;
    }
    stopped_ = false;
    // The HSI is forced on and selected as the system clock (SW and SWS both read HSI).
    stored(CR) |= CR_HSION;
    stored(CFGR) &= ~CFGR_SW;
    sws_ = 0;
    osc_[Hsi].ready = osc_[Hsi].target = fault_ != RccFault::HsiNotReady;
    update_oscillators(sched_.now());
    check_clocks();
}

bool Rcc::peripheral_clock_enabled(Bus bus, unsigned bit) const
{
    return ((stored(kEnr[static_cast<unsigned>(bus)]) >> bit) & 1u) != 0;
}

std::uint64_t Rcc::pll_hz() const
{
    const std::uint64_t in = (pllcfgr() & PLLCFGR_PLLSRC) != 0 ? kHseHz : kHsiHz;
    const std::uint64_t m = pllcfgr() & PLLCFGR_PLLM;
    const std::uint64_t n = (pllcfgr() & PLLCFGR_PLLN) >> 6;
    const std::uint64_t p = 2 * (((pllcfgr() & PLLCFGR_PLLP) >> 16) + 1);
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

std::uint64_t Rcc::sysclk_hz() const { return stopped_ ? 0 : source_hz(sws_); }
std::uint64_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider((cfgr() & CFGR_HPRE) >> 4); }
std::uint64_t Rcc::pclk1_hz() const { return hclk_hz() / apb_divider((cfgr() & CFGR_PPRE1) >> 10); }
std::uint64_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider((cfgr() & CFGR_PPRE2) >> 13); }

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
    return timer_hz(hclk_hz(), pclk1_hz(), apb_divider((cfgr() & CFGR_PPRE1) >> 10),
                    (stored(DCKCFGR) & DCKCFGR_TIMPRE) != 0);
}

std::uint64_t Rcc::apb2_timer_hz() const
{
    return timer_hz(hclk_hz(), pclk2_hz(), apb_divider((cfgr() & CFGR_PPRE2) >> 13),
                    (stored(DCKCFGR) & DCKCFGR_TIMPRE) != 0);
}

void Rcc::check_clocks(Cycle at)
{
    const std::uint64_t hclk = hclk_hz();
    if (hclk != last_hclk_) {
        last_hclk_ = hclk;
        for (const auto& fn : hclk_listeners_) {
            fn(hclk, at);
        }
    }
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
    std::uint32_t v = stored(CR) & ~kCrReadyBits;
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
    return cfgr() | (sws << 2);
}

void Rcc::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    switch (r.offset) {
    case CR: value = read_cr(); break;
    case CFGR: value = read_cfgr(); break;
    case BDCR: value = stored(BDCR) | (osc_[Lse].ready ? BDCR_LSERDY : 0u); break;
    case CSR: value = stored(CSR) | (osc_[Lsi].ready ? CSR_LSIRDY : 0u); break;
    default: RegisterBlock::read_register(r, mask, value); break;
    }
}

void Rcc::write_cr(std::uint32_t v, std::uint32_t mask)
{
    std::uint32_t& cr = stored(CR);
    std::uint32_t next = merge(cr, v, mask, kCrWritable);
    // HSEBYP can be written only while the HSE is off.
    if ((cr & CR_HSEON) != 0) {
        next = (next & ~CR_HSEBYP) | (cr & CR_HSEBYP);
    }
    // An oscillator that clocks the system, directly or through the PLL, cannot be stopped.
    const bool pll_src_hse = (pllcfgr() & PLLCFGR_PLLSRC) != 0;
    if (sws_ == 0 || (sws_ == 2 && !pll_src_hse)) {
        next |= CR_HSION;
    }
    if (sws_ == 1 || (sws_ == 2 && pll_src_hse)) {
        next |= CR_HSEON;
    }
    if (sws_ == 2) {
        next |= CR_PLLON;
    }
    cr = next;
    update_oscillators(sched_.now());
}

void Rcc::write_cfgr(std::uint32_t v, std::uint32_t mask)
{
    store(declared(CFGR), v, mask);
    if ((mask & CFGR_SW) != 0) {
        sw_written_ = true;
        request_switch();
    }
    check_clocks();
}

void Rcc::write_enables(const DeclaredRegister& r, unsigned bus, std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = stored(r.offset);
    const std::uint32_t now = store(r, v, mask);
    for (std::uint32_t changed = old ^ now; changed != 0; changed &= changed - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctz(changed));
        if (enable_changed_) {
            enable_changed_(static_cast<Bus>(bus), bit, ((now >> bit) & 1u) != 0);
        }
    }
}

void Rcc::write_resets(const DeclaredRegister& r, unsigned bus, std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = stored(r.offset);
    for (std::uint32_t rising = ~old & store(r, v, mask); rising != 0; rising &= rising - 1) {
        if (peripheral_reset_) {
            peripheral_reset_(static_cast<Bus>(bus), static_cast<unsigned>(__builtin_ctz(rising)));
        }
    }
}

void Rcc::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case CR: write_cr(value, mask); break;
    case PLLCFGR:
        store(r, value, mask);
        update_oscillators(sched_.now());
        check_clocks();
        break;
    case CFGR: write_cfgr(value, mask); break;
    case CIR: {
        // The ready interrupt enables are stored; the clear bits, 16 places above their flags,
        // clear them when written with 1.
        std::uint32_t& cir = stored(CIR);
        cir = merge(cir, value, mask, CIR_RDYIE);
        cir &= ~(((value & mask) >> 16) & kCirFlags);
        update_irq();
        break;
    }
    case AHB1RSTR:
    case AHB2RSTR:
    case APB1RSTR:
    case APB2RSTR:
        write_resets(r, static_cast<unsigned>(std::find(kRstr, kRstr + 4, r.offset) - kRstr), value, mask);
        break;
    case AHB1ENR:
    case AHB2ENR:
    case APB1ENR:
    case APB2ENR:
        write_enables(r, static_cast<unsigned>(std::find(kEnr, kEnr + 4, r.offset) - kEnr), value, mask);
        break;
    case BDCR: {
        // The backup domain is write-protected until PWR_CR.DBP is set.
        if (!backup_writable_ || !backup_writable_()) {
            break;
        }
        std::uint32_t& bdcr = stored(BDCR);
        std::uint32_t next = merge(bdcr, value, mask, kBdcrWritable);
        // RTCSEL can be chosen once; only a backup domain reset frees it again.
        if ((bdcr & BDCR_RTCSEL) != 0) {
            next = (next & ~BDCR_RTCSEL) | (bdcr & BDCR_RTCSEL);
        }
        // LSEBYP can be written only while the LSE is off.
        if ((bdcr & BDCR_LSEON) != 0) {
            next = (next & ~BDCR_LSEBYP) | (bdcr & BDCR_LSEBYP);
        }
        if ((next & BDCR_BDRST) != 0) {
            next = BDCR_BDRST;
        }
        bdcr = next;
        update_oscillators(sched_.now());
        break;
    }
    case CSR:
        store(r, value, mask);
        if ((value & mask & CSR_RMVF) != 0) {
            stored(CSR) &= ~CSR_RESET_FLAGS;
        }
        update_oscillators(sched_.now());
        break;
    case DCKCFGR:
        store(r, value, mask);
        check_clocks();
        break;
    default: store(r, value, mask); break;
    }
}

bool Rcc::oscillator_wanted(Osc o) const
{
    switch (o) {
    case Hsi: return (stored(CR) & CR_HSION) != 0;
    case Hse: return (stored(CR) & CR_HSEON) != 0;
    case Pll: return (stored(CR) & CR_PLLON) != 0;
    case PllI2s: return (stored(CR) & CR_PLLI2SON) != 0;
    case Lsi: return (stored(CSR) & CSR_LSION) != 0;
    case Lse: return (stored(BDCR) & BDCR_LSEON) != 0;
    default: return false;
    }
}

bool Rcc::oscillator_possible(Osc o) const
{
    switch (o) {
    case Hsi: return fault_ != RccFault::HsiNotReady;
    // No crystal is fitted for the HSE: only the ST-LINK's clock in bypass mode starts it.
    case Hse: return (stored(CR) & CR_HSEBYP) != 0;
    case Pll:
    case PllI2s: return (pllcfgr() & PLLCFGR_PLLSRC) != 0 ? osc_[Hse].ready : osc_[Hsi].ready;
    default: return true;
    }
}

void Rcc::update_oscillators(Cycle at)
{
    static constexpr Cycle kStartup[kOscCount] = {kHsiStartup, kHseStartup, kPllLock,
                                                  kPllLock,    kLsiStartup, kLseStartup};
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
        static constexpr std::uint32_t kFlag[kOscCount] = {CIR_HSIRDYF,    CIR_HSERDYF, CIR_PLLRDYF,
                                                           CIR_PLLI2SRDYF, CIR_LSIRDYF, CIR_LSERDYF};
        // A ready flag is raised only while its interrupt is enabled (enable bits sit 8 above).
        std::uint32_t& cir = stored(CIR);
        if ((cir & (kFlag[o] << 8)) != 0) {
            cir |= kFlag[o];
        }
    }
    update_oscillators(at);
    try_switch(at);
    update_irq();
}

void Rcc::request_switch()
{
    if (switch_pending_ != 0) {
        sched_.cancel(switch_pending_);
        switch_pending_ = 0;
    }
    if ((cfgr() & CFGR_SW) != sws_) {
        const Cycle when = sched_.now() + kSwitchDelay;
        switch_pending_ = sched_.post(when, [this, when] {
            switch_pending_ = 0;
            try_switch(when);
        });
    }
}

void Rcc::try_switch(Cycle at)
{
    const unsigned sw = cfgr() & CFGR_SW;
    if (switch_pending_ != 0 || sw == sws_ || sw == 3 || fault_ == RccFault::ClockSwitchFails) {
        return;
    }
    static constexpr Osc kSource[3] = {Hsi, Hse, Pll};
    if (!osc_[kSource[sw]].ready) {
        return;  // the switch happens once the selected clock is ready
    }
    sws_ = sw;
    check_clocks(at);
}

void Rcc::update_irq()
{
    const std::uint32_t cir = stored(CIR);
    irq_.set((cir & (cir & CIR_RDYIE) >> 8) != 0);
}

}  // namespace f401emu
