#include "rcc.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <stdexcept>
#include <utility>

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
constexpr std::uint32_t kBdcrWritable = R::BDCR_LSEON | R::BDCR_LSEBYP | R::BDCR_RTCSEL | R::BDCR_RTCEN | R::BDCR_BDRST;

// The peripherals each reset and enable register holds on this device, by bit position.
constexpr std::uint32_t bits(std::initializer_list<unsigned> positions)
{
    std::uint32_t m = 0;
    for (unsigned p : positions) {
        m |= bit(p).mask();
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
constexpr std::uint32_t kCrReset =
    R::CR_HSION | R::CR_HSIRDY | R::CR_HSITRIM.of(R::kHsiTrimReset) | R::CR_HSICAL.of(R::kHsiCal);
// PLLQ 4, PLLSRC HSI, PLLN 192, PLLM 16.
constexpr std::uint32_t kPllcfgrReset =
    R::PLLCFGR_PLLQ.of(4) | R::PLLCFGR_PLLN.of(192) | R::PLLCFGR_PLLM.of(16) | bit(29).mask();
static_assert(kPllcfgrReset == 0x24003010);
// PLLI2SR 2, PLLI2SN 192.
constexpr std::uint32_t kPlli2scfgrReset = R::PLLI2SCFGR_PLLI2SR.of(2) | R::PLLI2SCFGR_PLLI2SN.of(192);
static_assert(kPlli2scfgrReset == 0x20003000);
// Power-on reset: PORRSTF, PINRSTF and BORRSTF set.
constexpr std::uint32_t kCsrReset = R::CSR_PORRSTF | R::CSR_PINRSTF | R::CSR_BORRSTF;

// The reset and enable registers of the four buses, in the order of Rcc::Bus.
constexpr std::uint32_t kRstr[4] = {R::AHB1RSTR, R::AHB2RSTR, R::APB1RSTR, R::APB2RSTR};
// The index is the bus number: write_register finds it by searching for the offset, then casts it
// to Bus for the callbacks. Both tables must keep the same order.
constexpr std::uint32_t kEnr[4] = {R::AHB1ENR, R::AHB2ENR, R::APB1ENR, R::APB2ENR};

// HPRE: 0xxx /1, 1000 /2 .. 1011 /16, 1100 /64 .. 1111 /512 (there is no /32).
constexpr Field kHpreDivided = bit(3);
constexpr Field kHpreStep{0, 3};
unsigned ahb_divider(std::uint32_t hpre)
{
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return kHpreDivided.get(hpre) != 0 ? kDiv[kHpreStep.get(hpre)] : 1;
}

// PPREx: 0xx /1, 100 /2, 101 /4, 110 /8, 111 /16.
constexpr Field kPpreDivided = bit(2);
constexpr Field kPpreStep{0, 2};
unsigned apb_divider(std::uint32_t ppre) { return kPpreDivided.get(ppre) != 0 ? 2u << kPpreStep.get(ppre) : 1; }

std::string mhz(std::uint64_t hz)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g MHz", static_cast<double>(hz) / 1e6);
    return text;
}

}  // namespace

HseClock parse_hse_clock(const std::string& text)
{
    HseClock hse;
    std::string rest = text;
    if (rest.rfind("crystal:", 0) == 0) {
        hse.crystal = true;
        rest = rest.substr(8);
    }
    std::uint64_t scale = 1;
    for (const auto& [suffix, factor] :
         {std::pair<const char*, std::uint64_t>{"MHz", 1'000'000}, {"kHz", 1'000}, {"Hz", 1}}) {
        const std::string s = suffix;
        if (rest.size() > s.size() && rest.compare(rest.size() - s.size(), s.size(), s) == 0) {
            rest.resize(rest.size() - s.size());
            scale = factor;
            break;
        }
    }
    const bool digits = !rest.empty() && rest.size() <= 12 && rest.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) {
        throw std::invalid_argument("'" + text +
                                    "' is not a frequency (HZ, or with MHz or kHz; crystal:HZ for a crystal)");
    }
    hse.hz = std::stoull(rest) * scale;
    if (hse.hz == 0) {
        return hse;
    }
    const std::uint64_t lo = hse.crystal ? Rcc::kHseCrystalMinHz : Rcc::kHseBypassMinHz;
    const std::uint64_t hi = hse.crystal ? Rcc::kHseCrystalMaxHz : Rcc::kHseBypassMaxHz;
    if (hse.hz < lo || hse.hz > hi) {
        throw std::invalid_argument(std::string(hse.crystal ? "an HSE crystal" : "an external clock on OSC_IN") +
                                    " must be " + mhz(lo) + " to " + mhz(hi) + ", not " + mhz(hse.hz));
    }
    return hse;
}

// The RCC takes bytes, half-words and words.
const DeclaredRegister Rcc::kRegisters[] = {
    {.offset = CR,
     .name = "CR",
     .reset = kCrReset,
     .writable = kCrWritable,
     .on_read = reads<&Rcc::read_cr>,
     .on_write = writes<&Rcc::write_cr>},
    {.offset = PLLCFGR,
     .name = "PLLCFGR",
     .reset = kPllcfgrReset,
     .writable = kPllcfgrWritable,
     .on_write = writes<&Rcc::write_pllcfgr>},
    {.offset = CFGR,
     .name = "CFGR",
     .writable = kCfgrWritable,
     .on_read = reads<&Rcc::read_cfgr>,
     .on_write = writes<&Rcc::write_cfgr>},
    {.offset = CIR, .name = "CIR", .writable = CIR_RDYIE, .on_write = writes<&Rcc::write_cir>},
    {.offset = AHB1RSTR, .name = "AHB1RSTR", .writable = kAhb1, .on_write = writes<&Rcc::write_resets>},
    {.offset = AHB2RSTR, .name = "AHB2RSTR", .writable = kAhb2, .on_write = writes<&Rcc::write_resets>},
    {.offset = APB1RSTR, .name = "APB1RSTR", .writable = kApb1, .on_write = writes<&Rcc::write_resets>},
    {.offset = APB2RSTR, .name = "APB2RSTR", .writable = kApb2, .on_write = writes<&Rcc::write_resets>},
    {.offset = AHB1ENR, .name = "AHB1ENR", .writable = kAhb1, .on_write = writes<&Rcc::write_enables>},
    {.offset = AHB2ENR, .name = "AHB2ENR", .writable = kAhb2, .on_write = writes<&Rcc::write_enables>},
    {.offset = APB1ENR, .name = "APB1ENR", .writable = kApb1, .on_write = writes<&Rcc::write_enables>},
    {.offset = APB2ENR, .name = "APB2ENR", .writable = kApb2, .on_write = writes<&Rcc::write_enables>},
    {.offset = AHB1LPENR, .name = "AHB1LPENR", .reset = kAhb1Lp, .writable = kAhb1Lp},
    {.offset = AHB2LPENR, .name = "AHB2LPENR", .reset = kAhb2, .writable = kAhb2},
    {.offset = APB1LPENR, .name = "APB1LPENR", .reset = kApb1, .writable = kApb1},
    {.offset = APB2LPENR, .name = "APB2LPENR", .reset = kApb2, .writable = kApb2},
    {.offset = BDCR,
     .name = "BDCR",
     .writable = kBdcrWritable,
     .on_read = reads<&Rcc::read_bdcr>,
     .on_write = writes<&Rcc::write_bdcr>},
    {.offset = CSR,
     .name = "CSR",
     .reset = kCsrReset,
     .writable = CSR_LSION,
     .on_read = reads<&Rcc::read_csr>,
     .on_write = writes<&Rcc::write_csr>},
    {.offset = SSCGR,
     .name = "SSCGR",
     .writable = SSCGR_MODPER | SSCGR_INCSTEP | SSCGR_SPREADSEL | SSCGR_SSCGEN,
     .on_write = writes<&Rcc::write_sscgr>},
    {.offset = PLLI2SCFGR,
     .name = "PLLI2SCFGR",
     .reset = kPlli2scfgrReset,
     .writable = PLLI2SCFGR_PLLI2SN | PLLI2SCFGR_PLLI2SR,
     .on_write = writes<&Rcc::write_plli2scfgr>},
    {.offset = DCKCFGR, .name = "DCKCFGR", .writable = DCKCFGR_TIMPRE, .on_write = writes<&Rcc::write_dckcfgr>},
};

Rcc::Rcc(Scheduler& sched, IrqLine irq, RccFault fault, HseClock hse)
    : RegisterBlock("RCC", std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      irq_(irq),
      fault_(fault),
      hse_(hse)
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
    const bool css_requested = (stored(CIR) & CIR_CSSF) != 0;
    reset_registers();
    if (css_requested && css_nmi_cleared_) {
        css_nmi_cleared_();
    }
    if (keep_backup_domain) {
        stored(BDCR) = bdcr;
        stored(CSR) = (stored(CSR) & ~CSR_RESET_FLAGS) | flags;
    }
    sws_ = 0;
    sw_written_ = false;
    stopped_ = false;
    hse_failed_ = false;
    lsi_forced_ = false;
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
    if (rtc_clock_changed_) {
        rtc_clock_changed_();
    }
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
    // The 1.2 V domain loses its clocks: the PLLs and the HSE are switched off by hardware,
    // the HSI stops; a switch in progress never completes.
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
    stored(CFGR) = CFGR_SW.put(stored(CFGR), 0);
    sws_ = 0;
    osc_[Hsi].ready = osc_[Hsi].target = fault_ != RccFault::HsiNotReady;
    update_oscillators(sched_.now());
    check_clocks();
}

void Rcc::force_lsi(bool on)
{
    if (lsi_forced_ != on) {
        lsi_forced_ = on;
        update_oscillators(sched_.now());
    }
}

void Rcc::fail_hse()
{
    if (hse_failed_) {
        return;
    }
    hse_failed_ = true;
    const bool was_ready = osc_[Hse].ready;
    Oscillator& o = osc_[Hse];
    if (o.pending != 0) {
        sched_.cancel(o.pending);
    }
    o = Oscillator{};
    if (!was_ready) {
        return;
    }
    const bool pll_on_hse = PLLCFGR_PLLSRC.get(pllcfgr()) != 0;
    const bool system_on_hse = sws_ == 1 || (sws_ == 2 && pll_on_hse);
    if (CR_CSSON.get(stored(CR)) == 0) {
        if (system_on_hse) {
            misconfigured(
                "the HSE failed while it clocks the system and the clock security system (CR CSSON) is "
                "off: the core stops");
        }
        update_oscillators(sched_.now());
        check_clocks();
        return;
    }
    // The clock security system: the HSE is disabled, CSSF set, the NMI requested; a system
    // clocked from the HSE goes to the HSI, and a PLL on the HSE that clocked it is stopped.
    std::uint32_t& cr = stored(CR);
    cr &= ~CR_HSEON;
    cr |= CR_HSION;
    if (system_on_hse) {
        if (sws_ == 2) {
            cr &= ~CR_PLLON;
        }
        stored(CFGR) = CFGR_SW.put(stored(CFGR), 0);
        sws_ = 0;
        if (switch_pending_ != 0) {
            sched_.cancel(switch_pending_);
            switch_pending_ = 0;
        }
    }
    stored(CIR) |= CIR_CSSF;
    update_oscillators(sched_.now());
    check_clocks();
    if (css_nmi_) {
        css_nmi_();
    } else {
        unmodelled("the clock security system's NMI (CIR CSSF) with no NMI wired to the core");
    }
}

bool Rcc::peripheral_clock_enabled(Bus bus, unsigned bitpos) const
{
    return bit(bitpos).get(stored(kEnr[static_cast<unsigned>(bus)])) != 0;
}

std::uint64_t Rcc::pll_in_hz() const
{
    const std::uint64_t src = PLLCFGR_PLLSRC.get(pllcfgr()) != 0 ? hse_.hz : kHsiHz;
    const std::uint64_t m = PLLCFGR_PLLM.get(pllcfgr());
    return m == 0 ? 0 : src / m;
}

std::uint64_t Rcc::pll_vco_hz() const
{
    const std::uint64_t m = PLLCFGR_PLLM.get(pllcfgr());
    const std::uint64_t src = PLLCFGR_PLLSRC.get(pllcfgr()) != 0 ? hse_.hz : kHsiHz;
    return m == 0 ? 0 : src * PLLCFGR_PLLN.get(pllcfgr()) / m;
}

std::uint64_t Rcc::plli2s_vco_hz() const
{
    const std::uint64_t m = PLLCFGR_PLLM.get(pllcfgr());
    const std::uint64_t src = PLLCFGR_PLLSRC.get(pllcfgr()) != 0 ? hse_.hz : kHsiHz;
    return m == 0 ? 0 : src * PLLI2SCFGR_PLLI2SN.get(stored(PLLI2SCFGR)) / m;
}

std::uint64_t Rcc::pll_p_hz() const
{
    return osc_[Pll].ready ? pll_vco_hz() / (2 * (PLLCFGR_PLLP.get(pllcfgr()) + 1)) : 0;
}

std::uint64_t Rcc::pll_q_hz() const
{
    const std::uint32_t q = PLLCFGR_PLLQ.get(pllcfgr());
    return osc_[Pll].ready && q != 0 ? pll_vco_hz() / q : 0;
}

std::uint64_t Rcc::plli2s_r_hz() const
{
    const std::uint32_t r = PLLI2SCFGR_PLLI2SR.get(stored(PLLI2SCFGR));
    return osc_[PllI2s].ready && r != 0 ? plli2s_vco_hz() / r : 0;
}

namespace {

std::string out_of(const char* what, std::uint64_t v, std::uint64_t lo, std::uint64_t hi)
{
    return std::string(what) + " = " + std::to_string(v) + ", outside " + std::to_string(lo) + ".." +
           std::to_string(hi);
}

std::string freq_out_of(const std::string& what, std::uint64_t hz, std::uint64_t lo, std::uint64_t hi)
{
    return what + " at " + mhz(hz) + ", outside " + mhz(lo) + ".." + mhz(hi);
}

}  // namespace

std::string Rcc::pll_misconfiguration() const
{
    const std::uint32_t m = PLLCFGR_PLLM.get(pllcfgr());
    const std::uint32_t n = PLLCFGR_PLLN.get(pllcfgr());
    const std::uint32_t q = PLLCFGR_PLLQ.get(pllcfgr());
    if (m < 2) {
        return out_of("PLLCFGR PLLM", m, 2, PLLCFGR_PLLM.max());
    }
    if (n < 50 || n > 432) {
        return out_of("PLLCFGR PLLN", n, 50, 432);
    }
    if (q < 2) {
        return out_of("PLLCFGR PLLQ", q, 2, PLLCFGR_PLLQ.max());
    }
    if (pll_in_hz() < kPllInMinHz || pll_in_hz() > kPllInMaxHz) {
        return freq_out_of("the PLL's VCO input (PLL source / PLLCFGR PLLM)", pll_in_hz(), kPllInMinHz, kPllInMaxHz);
    }
    if (pll_vco_hz() < kVcoMinHz || pll_vco_hz() > kVcoMaxHz) {
        return freq_out_of("the PLL's VCO output (VCO input x PLLCFGR PLLN)", pll_vco_hz(), kVcoMinHz, kVcoMaxHz);
    }
    return {};
}

std::string Rcc::plli2s_misconfiguration() const
{
    const std::uint32_t m = PLLCFGR_PLLM.get(pllcfgr());
    const std::uint32_t n = PLLI2SCFGR_PLLI2SN.get(stored(PLLI2SCFGR));
    const std::uint32_t r = PLLI2SCFGR_PLLI2SR.get(stored(PLLI2SCFGR));
    if (m < 2) {
        return out_of("PLLCFGR PLLM", m, 2, PLLCFGR_PLLM.max());
    }
    if (n < 50 || n > 432) {
        return out_of("PLLI2SCFGR PLLI2SN", n, 50, 432);
    }
    if (r < 2) {
        return out_of("PLLI2SCFGR PLLI2SR", r, 2, PLLI2SCFGR_PLLI2SR.max());
    }
    if (pll_in_hz() < kPllInMinHz || pll_in_hz() > kPllInMaxHz) {
        return freq_out_of("the PLLI2S's VCO input (PLL source / PLLCFGR PLLM)", pll_in_hz(), kPllInMinHz, kPllInMaxHz);
    }
    if (plli2s_vco_hz() < kI2sVcoMinHz || plli2s_vco_hz() > kI2sVcoMaxHz) {
        return freq_out_of("the PLLI2S's VCO output (VCO input x PLLI2SCFGR PLLI2SN)", plli2s_vco_hz(), kI2sVcoMinHz,
                           kI2sVcoMaxHz);
    }
    if (plli2s_vco_hz() / r > kI2sMaxHz) {
        return freq_out_of("PLLI2SCLK (VCO / PLLI2SCFGR PLLI2SR)", plli2s_vco_hz() / r, 0, kI2sMaxHz);
    }
    return {};
}

std::uint64_t Rcc::source_hz(unsigned sw) const
{
    switch (sw) {
    case 0: return kHsiHz;
    case 1: return hse_.hz;
    case 2: return pll_vco_hz() / (2 * (PLLCFGR_PLLP.get(pllcfgr()) + 1));
    default: return 0;
    }
}

const Rcc::BusClocks& Rcc::bus_clocks() const
{
    BusClocks& c = bus_clocks_;
    const std::uint32_t cfgr_now = cfgr();
    const std::uint32_t pllcfgr_now = pllcfgr();
    if (c.valid && c.stopped == stopped_ && c.sws == sws_ && c.cfgr == cfgr_now && c.pllcfgr == pllcfgr_now &&
        c.hse == hse_.hz) {
        return c;
    }
    c.valid = true;
    c.stopped = stopped_;
    c.sws = sws_;
    c.cfgr = cfgr_now;
    c.pllcfgr = pllcfgr_now;
    c.hse = hse_.hz;
    c.sysclk = stopped_ ? 0 : source_hz(sws_);
    c.hclk = c.sysclk / ahb_divider(CFGR_HPRE.get(cfgr_now));
    c.pclk1 = c.hclk / apb_divider(CFGR_PPRE1.get(cfgr_now));
    c.pclk2 = c.hclk / apb_divider(CFGR_PPRE2.get(cfgr_now));
    return c;
}

std::uint64_t Rcc::sysclk_hz() const { return bus_clocks().sysclk; }
std::uint64_t Rcc::hclk_hz() const { return bus_clocks().hclk; }
std::uint64_t Rcc::pclk1_hz() const { return bus_clocks().pclk1; }
std::uint64_t Rcc::pclk2_hz() const { return bus_clocks().pclk2; }

namespace {

// Timers run faster than a divided bus. From an 84 MHz HCLK with divider 4, PCLK is 21 MHz: the
// timer gets 42 MHz without timpre and the full 84 MHz with it. With divider 8 and timpre it gets
// 4 * 10.5 = 42 MHz.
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
    return timer_hz(hclk_hz(), pclk1_hz(), apb_divider(CFGR_PPRE1.get(cfgr())),
                    DCKCFGR_TIMPRE.get(stored(DCKCFGR)) != 0);
}

std::uint64_t Rcc::apb2_timer_hz() const
{
    return timer_hz(hclk_hz(), pclk2_hz(), apb_divider(CFGR_PPRE2.get(cfgr())),
                    DCKCFGR_TIMPRE.get(stored(DCKCFGR)) != 0);
}

std::uint64_t Rcc::rtc_hz() const
{
    const std::uint32_t bdcr = stored(BDCR);
    if (BDCR_RTCEN.get(bdcr) == 0) {
        return 0;
    }
    switch (BDCR_RTCSEL.get(bdcr)) {
    case 1: return osc_[Lse].ready ? kLseHz : 0;
    case 2: return osc_[Lsi].ready ? kLsiHz : 0;
    case 3: {
        const std::uint32_t pre = CFGR_RTCPRE.get(cfgr());
        return osc_[Hse].ready && pre >= 2 ? hse_.hz / pre : 0;
    }
    default: return 0;
    }
}

// The limits of the system and bus clocks: past them the chip does not work (flash reads,
// the core's timing): a run stops there rather than go on at a speed the chip cannot have.
void Rcc::check_limits()
{
    if (sysclk_hz() > kMaxSysclkHz) {
        misconfigured("SYSCLK at " + mhz(sysclk_hz()) + " (CFGR SWS = " + std::to_string(sws_) +
                      "), above the device's " + mhz(kMaxSysclkHz));
    }
}

void Rcc::check_clocks(Cycle at)
{
    check_limits();
    const std::uint64_t hclk = hclk_hz();
    if (hclk != last_hclk_) {
        last_hclk_ = hclk;
        for (const auto& fn : hclk_listeners_) {
            fn(hclk, at);
        }
    }
    const std::array<std::uint64_t, 6> now{sysclk_hz(),     pclk1_hz(),      pclk2_hz(),
                                           apb1_timer_hz(), apb2_timer_hz(), rtc_hz()};
    if (now != last_clocks_) {
        const bool rtc_changed = now[5] != last_clocks_[5];
        last_clocks_ = now;
        if (clocks_changed_) {
            clocks_changed_();
        }
        if (rtc_changed && rtc_clock_changed_) {
            rtc_clock_changed_();
        }
    }
}

std::uint32_t Rcc::read_cr(std::uint32_t mask)
{
    (void)mask;
    std::uint32_t v = stored(CR) & ~kCrReadyBits;
    v = CR_HSIRDY.put(v, osc_[Hsi].ready);
    v = CR_HSERDY.put(v, osc_[Hse].ready);
    v = CR_PLLRDY.put(v, osc_[Pll].ready);
    v = CR_PLLI2SRDY.put(v, osc_[PllI2s].ready);
    return v;
}

std::uint32_t Rcc::read_cfgr(std::uint32_t mask)
{
    (void)mask;
    const std::uint32_t sws = fault_ == RccFault::ClockSwitchFails && sw_written_ ? 3u : sws_;
    return CFGR_SWS.put(cfgr(), sws);
}

std::uint32_t Rcc::read_bdcr(std::uint32_t mask)
{
    (void)mask;
    return BDCR_LSERDY.put(stored(BDCR), osc_[Lse].ready);
}

std::uint32_t Rcc::read_csr(std::uint32_t mask)
{
    (void)mask;
    return CSR_LSIRDY.put(stored(CSR), osc_[Lsi].ready);
}

void Rcc::write_cr(std::uint32_t v, std::uint32_t mask)
{
    std::uint32_t& cr = stored(CR);
    const std::uint32_t old = cr;
    std::uint32_t next = merge(cr, v, mask, kCrWritable);
    // HSEBYP can be written only while the HSE is off.
    if ((old & CR_HSEON) != 0) {
        next = (next & ~CR_HSEBYP) | (old & CR_HSEBYP);
    }
    // An oscillator that clocks the system, directly or through the PLL, cannot be stopped.
    const bool pll_src_hse = PLLCFGR_PLLSRC.get(pllcfgr()) != 0;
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
    // The HSI's frequency under another trim is not known to the board.
    if (CR_HSITRIM.get(next) != CR_HSITRIM.get(old) && CR_HSITRIM.get(next) != kHsiTrimReset) {
        unmodelled("HSI trimming (CR HSITRIM = " + std::to_string(CR_HSITRIM.get(next)) +
                   "; the HSI runs at 16 MHz with the factory trim 16 only)");
    }
    // Each PLL takes its configuration when it is switched on.
    if ((next & ~old & CR_PLLON) != 0) {
        if (const std::string why = pll_misconfiguration(); !why.empty()) {
            misconfigured("the main PLL switched on (CR PLLON) with " + why);
        }
    }
    if ((next & ~old & CR_PLLI2SON) != 0) {
        if (const std::string why = plli2s_misconfiguration(); !why.empty()) {
            misconfigured("the PLLI2S switched on (CR PLLI2SON) with " + why);
        }
    }
    update_oscillators(sched_.now());
}

void Rcc::write_pllcfgr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = pllcfgr();
    const std::uint32_t now = store(declared(PLLCFGR), v, mask);
    // The PLLs take their configuration only while off (PLLM and PLLSRC are shared).
    const std::uint32_t cr = stored(CR);
    const std::uint32_t shared = PLLCFGR_PLLM | PLLCFGR_PLLSRC;
    const bool pll_on = (cr & CR_PLLON) != 0 || osc_[Pll].ready;
    const bool i2s_on = (cr & CR_PLLI2SON) != 0 || osc_[PllI2s].ready;
    if (old != now && (pll_on || (i2s_on && ((old ^ now) & shared) != 0))) {
        misconfigured(std::string("PLLCFGR written while the ") + (pll_on ? "main PLL" : "PLLI2S") +
                      " is on (it takes the configuration only while off)");
    }
    update_oscillators(sched_.now());
    check_clocks();
}

void Rcc::write_cfgr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = cfgr();
    const std::uint32_t now = store(declared(CFGR), v, mask);
    if (CFGR_SW.get(now) == 3) {
        misconfigured("CFGR SW = 3 (not allowed: no system clock source)");
    }
    if ((mask & CFGR_SW) != 0) {
        sw_written_ = true;
        request_switch();
    }
    if (((old ^ now) & (CFGR_MCO1 | CFGR_MCO2 | CFGR_MCO1PRE | CFGR_MCO2PRE)) != 0 &&
        (now & (CFGR_MCO1 | CFGR_MCO2 | CFGR_MCO1PRE | CFGR_MCO2PRE)) != 0) {
        unmodelled("the clock outputs MCO1 and MCO2 (CFGR MCO1, MCO2 and their prescalers)");
    }
    check_clocks();
}

void Rcc::write_cir(std::uint32_t v, std::uint32_t mask)
{
    // The ready interrupt enables are stored; the clear bits, 16 places above their flags,
    // clear them when written with 1; CSSC clears CSSF and so ends the NMI request.
    std::uint32_t& cir = stored(CIR);
    cir = merge(cir, v, mask, CIR_RDYIE);
    const std::uint32_t written = v & mask;
    cir &= ~CIR_RDYF.of(CIR_RDYC.get(written));
    if ((written & CIR_CSSC) != 0 && (cir & CIR_CSSF) != 0) {
        cir &= ~CIR_CSSF;
        if (css_nmi_cleared_) {
            css_nmi_cleared_();
        }
    }
    update_irq();
}

void Rcc::write_enables(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    const auto bus = static_cast<unsigned>(std::find(kEnr, kEnr + 4, r.offset) - kEnr);
    const std::uint32_t old = stored(r.offset);
    const std::uint32_t now = store(r, v, mask);
    for (std::uint32_t changed = old ^ now; changed != 0; changed &= changed - 1) {
        const auto pos = static_cast<unsigned>(__builtin_ctz(changed));
        if (enable_changed_) {
            enable_changed_(static_cast<Bus>(bus), pos, bit(pos).get(now) != 0);
        }
    }
}

void Rcc::write_resets(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    const auto bus = static_cast<unsigned>(std::find(kRstr, kRstr + 4, r.offset) - kRstr);
    const std::uint32_t old = stored(r.offset);
    for (std::uint32_t rising = ~old & store(r, v, mask); rising != 0; rising &= rising - 1) {
        if (peripheral_reset_) {
            peripheral_reset_(static_cast<Bus>(bus), static_cast<unsigned>(__builtin_ctz(rising)));
        }
    }
}

void Rcc::write_bdcr(std::uint32_t v, std::uint32_t mask)
{
    // The backup domain is write-protected until PWR_CR.DBP is set.
    if (!backup_writable_ || !backup_writable_()) {
        return;
    }
    std::uint32_t& bdcr = stored(BDCR);
    const std::uint32_t old = bdcr;
    std::uint32_t next = merge(bdcr, v, mask, kBdcrWritable);
    // RTCSEL can be chosen once; only a backup domain reset frees it again.
    if (BDCR_RTCSEL.get(old) != 0) {
        next = BDCR_RTCSEL.put(next, BDCR_RTCSEL.get(old));
    }
    // LSEBYP can be written only while the LSE is off.
    if ((old & BDCR_LSEON) != 0) {
        next = BDCR_LSEBYP.put(next, BDCR_LSEBYP.get(old));
    }
    // While BDRST is set the whole domain is held in reset: the LSE stops, RTCSEL is freed.
    if ((next & BDCR_BDRST) != 0) {
        next = BDCR_BDRST;
        if (osc_[Lse].pending != 0) {
            sched_.cancel(osc_[Lse].pending);
        }
        osc_[Lse] = Oscillator{};
    }
    bdcr = next;
    if ((next & ~old & BDCR_BDRST) != 0 && backup_reset_) {
        backup_reset_();
    }
    if (BDCR_RTCSEL.get(next) == 3 && (next & BDCR_RTCEN) != 0) {
        const std::uint32_t pre = CFGR_RTCPRE.get(cfgr());
        if (pre < 2 || (hse_.hz != 0 && hse_.hz / pre != 1'000'000)) {
            misconfigured("the RTC clocked from the HSE / CFGR RTCPRE = " + std::to_string(pre) +
                          " (the RTC needs exactly 1 MHz from it)");
        }
    }
    update_oscillators(sched_.now());
    check_clocks();
}

void Rcc::write_csr(std::uint32_t v, std::uint32_t mask)
{
    store(declared(CSR), v, mask);
    if (((v & mask) & CSR_RMVF) != 0) {
        stored(CSR) &= ~CSR_RESET_FLAGS;
    }
    update_oscillators(sched_.now());
}

void Rcc::write_sscgr(std::uint32_t v, std::uint32_t mask)
{
    if ((store(declared(SSCGR), v, mask) & SSCGR_SSCGEN) != 0) {
        unmodelled("spread-spectrum clock generation (SSCGR SSCGEN)");
    }
}

void Rcc::write_plli2scfgr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = stored(PLLI2SCFGR);
    const std::uint32_t now = store(declared(PLLI2SCFGR), v, mask);
    if (old != now && ((stored(CR) & CR_PLLI2SON) != 0 || osc_[PllI2s].ready)) {
        misconfigured("PLLI2SCFGR written while the PLLI2S is on (it takes the configuration only while off)");
    }
}

void Rcc::write_dckcfgr(std::uint32_t v, std::uint32_t mask)
{
    store(declared(DCKCFGR), v, mask);
    check_clocks();
}

bool Rcc::oscillator_wanted(Osc o) const
{
    switch (o) {
    case Hsi: return (stored(CR) & CR_HSION) != 0;
    case Hse: return (stored(CR) & CR_HSEON) != 0;
    case Pll: return (stored(CR) & CR_PLLON) != 0;
    case PllI2s: return (stored(CR) & CR_PLLI2SON) != 0;
    case Lsi: return (stored(CSR) & CSR_LSION) != 0 || lsi_forced_;
    case Lse: return (stored(BDCR) & BDCR_LSEON) != 0;
    default: return false;
    }
}

bool Rcc::oscillator_possible(Osc o) const
{
    if (stopped_ && o != Lsi && o != Lse) {
        return false;
    }
    switch (o) {
    case Hsi: return fault_ != RccFault::HsiNotReady;
    // An external clock runs only with the oscillator bypassed; a crystal only with its
    // driver on (HSEBYP clear).
    case Hse: return hse_.hz != 0 && !hse_failed_ && ((stored(CR) & CR_HSEBYP) != 0) != hse_.crystal;
    case Pll:
    case PllI2s: return PLLCFGR_PLLSRC.get(pllcfgr()) != 0 ? osc_[Hse].ready : osc_[Hsi].ready;
    // The Nucleo has a 32.768 kHz crystal on X2: it runs with its driver on (LSEBYP clear).
    case Lse: return (stored(BDCR) & BDCR_LSEBYP) == 0;
    default: return true;
    }
}

void Rcc::update_oscillators(Cycle at)
{
    const Cycle hse_startup = hse_.crystal ? kHseCrystalStartup : kHseStartup;
    const Cycle startup[kOscCount] = {kHsiStartup, hse_startup, kPllLock, kPllLock, kLsiStartup, kLseStartup};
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
        const Cycle delay = target ? startup[i] : kOscStop;
        const Cycle when = at + delay;
        s.pending = sched_.post(when, [this, o, target, when] { oscillator_settled(o, target, when); });
    }
}

void Rcc::oscillator_settled(Osc o, bool ready, Cycle at)
{
    osc_[o].pending = 0;
    osc_[o].ready = ready;
    if (ready) {
        static constexpr Field kFlag[kOscCount] = {CIR_HSIRDYF,    CIR_HSERDYF, CIR_PLLRDYF,
                                                   CIR_PLLI2SRDYF, CIR_LSIRDYF, CIR_LSERDYF};
        // A ready flag is raised only while its interrupt is enabled (enable bits sit 8 above).
        std::uint32_t& cir = stored(CIR);
        if (CIR_RDYIE.get(cir) & CIR_RDYF.get(kFlag[o])) {
            cir |= kFlag[o];
        }
    }
    update_oscillators(at);
    try_switch(at);
    update_irq();
    check_clocks(at);
}

void Rcc::request_switch()
{
    if (switch_pending_ != 0) {
        sched_.cancel(switch_pending_);
        switch_pending_ = 0;
    }
    if (CFGR_SW.get(cfgr()) != sws_) {
        const Cycle when = sched_.now() + kSwitchDelay;
        switch_pending_ = sched_.post(when, [this, when] {
            switch_pending_ = 0;
            try_switch(when);
        });
    }
}

void Rcc::try_switch(Cycle at)
{
    const unsigned sw = CFGR_SW.get(cfgr());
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
    irq_.set((CIR_RDYF.get(cir) & CIR_RDYIE.get(cir)) != 0);
}

}  // namespace f401emu
