// Reset and clock control (RCC, 0x40023800): the oscillators (HSI, HSE crystal or bypass
// clock, LSI, LSE) and their ready flags, the main PLL and the PLLI2S with their limits and
// lock time, the clock security system, the system clock switch, the bus prescalers and the
// timer-clock rule, the peripheral clock enables and resets, the reset flags. The clocks the
// other models run from are derived here from these registers.
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/reset_cause.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace f401emu {

// Injected clock failures, for testing how an image copes with them.
enum class RccFault {
    None,
    HsiNotReady,       // HSIRDY never reads 1
    ClockSwitchFails,  // once SW is written, SWS never shows the requested source
};

// What drives OSC_IN/OSC_OUT. On the Nucleo-F401RE it is the ST-LINK's 8 MHz MCO on OSC_IN
// (an external clock: HSEBYP must be set; no crystal is fitted on X3); a board with a crystal
// fitted starts the oscillator without HSEBYP instead. hz 0: nothing there, HSERDY never sets.
struct HseClock {
    std::uint64_t hz = 8'000'000;
    bool crystal = false;
};

// `--hse` as a user writes it: "8000000", "8MHz", "crystal:25MHz", "0" (no HSE). Throws
// std::invalid_argument naming what is wrong (the form, or the range the chip takes: an
// external clock 1..50 MHz, a crystal 4..26 MHz).
HseClock parse_hse_clock(const std::string& text);

class Rcc final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        CR = 0x00,
        PLLCFGR = 0x04,
        CFGR = 0x08,
        CIR = 0x0C,
        AHB1RSTR = 0x10,
        AHB2RSTR = 0x14,
        APB1RSTR = 0x20,
        APB2RSTR = 0x24,
        AHB1ENR = 0x30,
        AHB2ENR = 0x34,
        APB1ENR = 0x40,
        APB2ENR = 0x44,
        AHB1LPENR = 0x50,
        AHB2LPENR = 0x54,
        APB1LPENR = 0x60,
        APB2LPENR = 0x64,
        BDCR = 0x70,
        CSR = 0x74,
        SSCGR = 0x80,
        PLLI2SCFGR = 0x84,
        DCKCFGR = 0x8C,
    };

    static constexpr Field CR_HSION = bit(0);
    static constexpr Field CR_HSIRDY = bit(1);
    static constexpr Field CR_HSITRIM{3, 5};
    static constexpr Field CR_HSICAL{8, 8};
    static constexpr Field CR_HSEON = bit(16);
    static constexpr Field CR_HSERDY = bit(17);
    static constexpr Field CR_HSEBYP = bit(18);
    static constexpr Field CR_CSSON = bit(19);
    static constexpr Field CR_PLLON = bit(24);
    static constexpr Field CR_PLLRDY = bit(25);
    static constexpr Field CR_PLLI2SON = bit(26);
    static constexpr Field CR_PLLI2SRDY = bit(27);

    static constexpr Field PLLCFGR_PLLM{0, 6};
    static constexpr Field PLLCFGR_PLLN{6, 9};
    static constexpr Field PLLCFGR_PLLP{16, 2};
    static constexpr Field PLLCFGR_PLLSRC = bit(22);
    static constexpr Field PLLCFGR_PLLQ{24, 4};

    static constexpr Field CFGR_SW{0, 2};
    static constexpr Field CFGR_SWS{2, 2};
    static constexpr Field CFGR_HPRE{4, 4};
    static constexpr Field CFGR_PPRE1{10, 3};
    static constexpr Field CFGR_PPRE2{13, 3};
    static constexpr Field CFGR_RTCPRE{16, 5};
    static constexpr Field CFGR_MCO1{21, 2};
    static constexpr Field CFGR_I2SSRC = bit(23);
    static constexpr Field CFGR_MCO1PRE{24, 3};
    static constexpr Field CFGR_MCO2PRE{27, 3};
    static constexpr Field CFGR_MCO2{30, 2};

    // CIR: the ready flags (bits 0..5, CSSF 7), their interrupt enables 8 places above and
    // their clear bits 16 places above.
    static constexpr Field CIR_LSIRDYF = bit(0);
    static constexpr Field CIR_LSERDYF = bit(1);
    static constexpr Field CIR_HSIRDYF = bit(2);
    static constexpr Field CIR_HSERDYF = bit(3);
    static constexpr Field CIR_PLLRDYF = bit(4);
    static constexpr Field CIR_PLLI2SRDYF = bit(5);
    static constexpr Field CIR_CSSF = bit(7);
    static constexpr Field CIR_RDYF{0, 6};
    static constexpr Field CIR_RDYIE{8, 6};  // LSIRDYIE .. PLLI2SRDYIE
    static constexpr Field CIR_RDYC{16, 6};  // LSIRDYC .. PLLI2SRDYC
    static constexpr Field CIR_CSSC = bit(23);

    static constexpr Field BDCR_LSEON = bit(0);
    static constexpr Field BDCR_LSERDY = bit(1);
    static constexpr Field BDCR_LSEBYP = bit(2);
    static constexpr Field BDCR_RTCSEL{8, 2};
    static constexpr Field BDCR_RTCEN = bit(15);
    static constexpr Field BDCR_BDRST = bit(16);

    static constexpr Field CSR_LSION = bit(0);
    static constexpr Field CSR_LSIRDY = bit(1);
    static constexpr Field CSR_RMVF = bit(24);
    static constexpr Field CSR_BORRSTF = bit(25);
    static constexpr Field CSR_PINRSTF = bit(26);
    static constexpr Field CSR_PORRSTF = bit(27);
    static constexpr Field CSR_SFTRSTF = bit(28);
    static constexpr Field CSR_IWDGRSTF = bit(29);
    static constexpr Field CSR_WWDGRSTF = bit(30);
    static constexpr Field CSR_LPWRRSTF = bit(31);
    static constexpr Field CSR_RESET_FLAGS{25, 7};  // BORRSTF .. LPWRRSTF

    static constexpr Field SSCGR_MODPER{0, 13};
    static constexpr Field SSCGR_INCSTEP{13, 15};
    static constexpr Field SSCGR_SPREADSEL = bit(30);
    static constexpr Field SSCGR_SSCGEN = bit(31);

    static constexpr Field PLLI2SCFGR_PLLI2SN{6, 9};
    static constexpr Field PLLI2SCFGR_PLLI2SR{28, 3};

    static constexpr Field DCKCFGR_TIMPRE = bit(24);

    // This part's factory HSI calibration, read from CR.HSICAL; HSITRIM's reset value.
    static constexpr std::uint32_t kHsiCal = 0x6E;
    static constexpr std::uint32_t kHsiTrimReset = 16;
    static constexpr std::uint64_t kLseHz = 32'768;
    static constexpr std::uint64_t kLsiHz = 32'000;
    // The device's limits (RM0368 6.3.2, datasheet's PLL characteristics).
    static constexpr std::uint64_t kMaxSysclkHz = 84'000'000;
    static constexpr std::uint64_t kMaxScale3Hz = 60'000'000;  // HCLK in voltage scale 3
    static constexpr std::uint64_t kPllInMinHz = 1'000'000;    // VCO input: PLL source / PLLM
    static constexpr std::uint64_t kPllInMaxHz = 2'000'000;
    static constexpr std::uint64_t kVcoMinHz = 192'000'000;  // main PLL VCO output
    static constexpr std::uint64_t kVcoMaxHz = 432'000'000;
    static constexpr std::uint64_t kI2sVcoMinHz = 100'000'000;
    static constexpr std::uint64_t kI2sVcoMaxHz = 432'000'000;
    static constexpr std::uint64_t kI2sMaxHz = 192'000'000;
    // An external clock on OSC_IN: 1..50 MHz; a crystal: 4..26 MHz (datasheet).
    static constexpr std::uint64_t kHseBypassMinHz = 1'000'000;
    static constexpr std::uint64_t kHseBypassMaxHz = 50'000'000;
    static constexpr std::uint64_t kHseCrystalMinHz = 4'000'000;
    static constexpr std::uint64_t kHseCrystalMaxHz = 26'000'000;

    // Start-up and stop delays of the oscillators and of the system clock switch.
    static constexpr Cycle kHsiStartup = from_us(2);
    static constexpr Cycle kHseStartup = hsi_cycles(32);     // a clock already present on OSC_IN
    static constexpr Cycle kHseCrystalStartup = from_ms(2);  // tSU(HSE) of an 8 MHz crystal
    static constexpr Cycle kPllLock = from_us(100);
    static constexpr Cycle kLsiStartup = from_us(40);
    static constexpr Cycle kLseStartup = from_ms(2000);
    static constexpr Cycle kOscStop = hsi_cycles(8);
    static constexpr Cycle kSwitchDelay = hsi_cycles(8);

    enum class Bus { Ahb1, Ahb2, Apb1, Apb2 };

    Rcc(Scheduler& sched, IrqLine irq, RccFault fault = RccFault::None, HseClock hse = {});

    // A system reset: every register to its reset value but the backup domain (BDCR, the
    // LSE) and RCC_CSR's reset flags, which only a power-on reset clears (and RMVF).
    void reset() override;
    // Power on: the backup domain too, and the flags as a power-on reset leaves them.
    void power_on_reset();
    // Sets the RCC_CSR flags of a reset that has happened (the board's reset path calls it
    // after reset()): the cause's own flag, and PINRSTF, since every internal reset source
    // drives the NRST pin low for its pulse. A power-on reset also sets PORRSTF and BORRSTF.
    void note_reset(ResetCause cause);

    // Stop mode: the PLLs and the HSE are switched off (HSEON, PLLON, PLLI2SON cleared), the
    // HSI stops, SYSCLK and every clock derived from it stop (the frequencies read 0); the
    // LSI and LSE run on. On wake-up the HSI starts and clocks the system, whatever SW said.
    void enter_stop();
    void exit_stop();
    bool stopped() const { return stopped_; }

    // The independent watchdog forces the LSI on while it runs (LSION need not be set).
    void force_lsi(bool on);

    // The HSE's clock fails (the ST-LINK's clock stops, a crystal breaks): HSERDY drops. With
    // the clock security system on, CSSF is set and the NMI requested; a system clocked from
    // the HSE, directly or through the PLL, is switched to the HSI and the PLL stopped.
    void fail_hse();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(sws_, sw_written_, switch_pending_, osc_, last_clocks_, last_hclk_, stopped_, hse_failed_, lsi_forced_);
    }
    void set_fault(RccFault f) { fault_ = f; }

    bool peripheral_clock_enabled(Bus bus, unsigned bit) const;

    std::uint64_t hse_hz() const { return hse_.hz; }
    std::uint64_t sysclk_hz() const;
    std::uint64_t hclk_hz() const;
    std::uint64_t pclk1_hz() const;
    std::uint64_t pclk2_hz() const;
    // TIMxCLK: PCLKx when its prescaler is 1, else 2 x PCLKx (TIMPRE = 0); with TIMPRE = 1,
    // HCLK for prescalers 1, 2 and 4, else 4 x PCLKx.
    std::uint64_t apb1_timer_hz() const;
    std::uint64_t apb2_timer_hz() const;
    // The main PLL's P output (the system clock candidate) and Q output (PLL48CLK), and the
    // PLLI2S's R output (PLLI2SCLK); 0 while the PLL is not locked.
    std::uint64_t pll_p_hz() const;
    std::uint64_t pll_q_hz() const;
    std::uint64_t plli2s_r_hz() const;
    // The RTC's clock as RTCSEL chooses it (LSE, LSI, HSE / RTCPRE), 0 without one or while
    // RTCEN is clear; and the LSI for the independent watchdog (0 while it is off).
    std::uint64_t rtc_hz() const;
    std::uint64_t lsi_hz() const { return osc_[Lsi].ready ? kLsiHz : 0; }
    bool lse_ready() const { return osc_[Lse].ready; }
    bool pll_ready() const { return osc_[Pll].ready; }
    unsigned system_clock_source() const { return sws_; }  // 0 HSI, 1 HSE, 2 PLL

    // HCLK (SYSCLK through the AHB prescaler) changed to `hz` at time `when`: the core's
    // clock. Each listener added is called; hz is 0 while no clock runs (Stop mode).
    void on_hclk_change(std::function<void(std::uint64_t hz, Cycle when)> fn)
    {
        hclk_listeners_.push_back(std::move(fn));
    }
    // Called after any derived clock frequency changed.
    void on_clocks_changed(std::function<void()> fn) { clocks_changed_ = std::move(fn); }
    // Called for every peripheral clock enable bit that changes.
    void on_enable_changed(std::function<void(Bus, unsigned bit, bool on)> fn) { enable_changed_ = std::move(fn); }
    // Called when software sets a peripheral reset bit.
    void on_peripheral_reset(std::function<void(Bus, unsigned bit)> fn) { peripheral_reset_ = std::move(fn); }
    // The backup domain (BDCR) takes writes only while this says so (PWR_CR.DBP).
    void set_backup_write_enable(std::function<bool()> fn) { backup_writable_ = std::move(fn); }
    // BDRST set: the backup domain (the RTC and its backup registers) is reset.
    void on_backup_domain_reset(std::function<void()> fn) { backup_reset_ = std::move(fn); }
    // The RTC's clock changed (RTCSEL, RTCEN, the LSE or LSI starting or stopping).
    void on_rtc_clock_changed(std::function<void()> fn) { rtc_clock_changed_ = std::move(fn); }
    // The clock security system detected an HSE failure: the NMI (CSSI) is requested; it
    // stays requested while CSSF is set.
    void on_css_nmi(std::function<void()> fn) { css_nmi_ = std::move(fn); }
    // CSSF cleared (CIR CSSC, or a reset): the NMI request ends.
    void on_css_nmi_cleared(std::function<void()> fn) { css_nmi_cleared_ = std::move(fn); }
    // A configuration that is a fault on the chip (a PLL outside its limits, SYSCLK above the
    // device's maximum, SW = 3): what it is, with the register and field.
    void on_misconfigured(std::function<void(const std::string&)> fn) { misconfigured_ = std::move(fn); }

private:
    enum Osc { Hsi, Hse, Pll, PllI2s, Lsi, Lse, kOscCount };
    struct Oscillator {
        bool ready = false;
        bool target = false;
        Scheduler::Id pending = 0;
    };

    static const DeclaredRegister kRegisters[];

    std::uint32_t read_cr(std::uint32_t mask);
    std::uint32_t read_cfgr(std::uint32_t mask);
    std::uint32_t read_bdcr(std::uint32_t mask);
    std::uint32_t read_csr(std::uint32_t mask);
    void write_cr(std::uint32_t v, std::uint32_t mask);
    void write_pllcfgr(std::uint32_t v, std::uint32_t mask);
    void write_cfgr(std::uint32_t v, std::uint32_t mask);
    void write_cir(std::uint32_t v, std::uint32_t mask);
    void write_enables(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);
    void write_resets(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);
    void write_bdcr(std::uint32_t v, std::uint32_t mask);
    void write_csr(std::uint32_t v, std::uint32_t mask);
    void write_sscgr(std::uint32_t v, std::uint32_t mask);
    void write_plli2scfgr(std::uint32_t v, std::uint32_t mask);
    void write_dckcfgr(std::uint32_t v, std::uint32_t mask);
    std::uint32_t cfgr() const { return stored(CFGR); }  // SW as written; SWS is sws_
    std::uint32_t pllcfgr() const { return stored(PLLCFGR); }

    void cancel_events(bool keep_backup_domain);
    void system_reset(bool keep_backup_domain);
    bool oscillator_wanted(Osc o) const;
    bool oscillator_possible(Osc o) const;
    void update_oscillators(Cycle at);
    void oscillator_settled(Osc o, bool ready, Cycle at);
    void request_switch();
    void try_switch(Cycle at);
    std::uint64_t source_hz(unsigned sw) const;
    std::uint64_t pll_in_hz() const;  // VCO input of both PLLs
    std::uint64_t pll_vco_hz() const;
    std::uint64_t plli2s_vco_hz() const;
    // A PLL configuration outside the device's limits, named ("" when none).
    std::string pll_misconfiguration() const;
    std::string plli2s_misconfiguration() const;
    void check_limits();
    void check_clocks(Cycle at);
    void check_clocks() { check_clocks(sched_.now()); }
    void update_irq();
    void misconfigured(const std::string& what) const
    {
        if (misconfigured_) {
            misconfigured_(what);
        }
    }

    Scheduler& sched_;
    IrqLine irq_;
    RccFault fault_;
    HseClock hse_;

    // The stored CR, BDCR and CSR hold the software bits only: the ready bits come from osc_.
    unsigned sws_ = 0;
    bool sw_written_ = false;
    Scheduler::Id switch_pending_ = 0;
    std::array<Oscillator, kOscCount> osc_{};
    bool stopped_ = false;
    bool hse_failed_ = false;
    bool lsi_forced_ = false;

    std::array<std::uint64_t, 6> last_clocks_{};
    std::uint64_t last_hclk_ = 0;

    // SYSCLK, HCLK, PCLK1 and PCLK2 as last worked out, and what they were worked out from:
    // the models ask for their clocks at every frame and every timer wake-up, and the
    // divisions are dear. Keyed by the values themselves, so no write can leave it stale.
    struct BusClocks {
        bool valid = false;
        bool stopped = false;
        unsigned sws = 0;
        std::uint32_t cfgr = 0;
        std::uint32_t pllcfgr = 0;
        std::uint64_t hse = 0;
        std::uint64_t sysclk = 0, hclk = 0, pclk1 = 0, pclk2 = 0;
    };
    mutable BusClocks bus_clocks_;
    const BusClocks& bus_clocks() const;
    std::vector<std::function<void(std::uint64_t, Cycle)>> hclk_listeners_;
    std::function<void()> clocks_changed_;
    std::function<void(Bus, unsigned, bool)> enable_changed_;
    std::function<void(Bus, unsigned)> peripheral_reset_;
    std::function<bool()> backup_writable_;
    std::function<void()> backup_reset_;
    std::function<void()> rtc_clock_changed_;
    std::function<void()> css_nmi_;
    std::function<void()> css_nmi_cleared_;
    std::function<void(const std::string&)> misconfigured_;
};

}  // namespace f401emu
