// Reset and clock control (RCC, 0x40023800): the oscillators and their ready flags, the
// system clock switch, the bus prescalers, the peripheral clock enables and resets. The
// clocks the other models run from are derived here from these registers.
#pragma once

#include "register_block.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace f401emu {

// Injected clock failures, for testing how an image copes with them.
enum class RccFault {
    None,
    HsiNotReady,       // HSIRDY never reads 1
    ClockSwitchFails,  // once SW is written, SWS never shows the requested source
};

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

    static constexpr std::uint32_t CR_HSION = 1u << 0;
    static constexpr std::uint32_t CR_HSIRDY = 1u << 1;
    static constexpr std::uint32_t CR_HSITRIM = 0x1Fu << 3;
    static constexpr std::uint32_t CR_HSICAL = 0xFFu << 8;
    static constexpr std::uint32_t CR_HSEON = 1u << 16;
    static constexpr std::uint32_t CR_HSERDY = 1u << 17;
    static constexpr std::uint32_t CR_HSEBYP = 1u << 18;
    static constexpr std::uint32_t CR_CSSON = 1u << 19;
    static constexpr std::uint32_t CR_PLLON = 1u << 24;
    static constexpr std::uint32_t CR_PLLRDY = 1u << 25;
    static constexpr std::uint32_t CR_PLLI2SON = 1u << 26;
    static constexpr std::uint32_t CR_PLLI2SRDY = 1u << 27;

    static constexpr std::uint32_t PLLCFGR_PLLM = 0x3Fu << 0;
    static constexpr std::uint32_t PLLCFGR_PLLN = 0x1FFu << 6;
    static constexpr std::uint32_t PLLCFGR_PLLP = 0x3u << 16;
    static constexpr std::uint32_t PLLCFGR_PLLSRC = 1u << 22;
    static constexpr std::uint32_t PLLCFGR_PLLQ = 0xFu << 24;

    static constexpr std::uint32_t CFGR_SW = 0x3u << 0;
    static constexpr std::uint32_t CFGR_SWS = 0x3u << 2;
    static constexpr std::uint32_t CFGR_HPRE = 0xFu << 4;
    static constexpr std::uint32_t CFGR_PPRE1 = 0x7u << 10;
    static constexpr std::uint32_t CFGR_PPRE2 = 0x7u << 13;
    static constexpr std::uint32_t CFGR_RTCPRE = 0x1Fu << 16;
    static constexpr std::uint32_t CFGR_MCO1 = 0x3u << 21;
    static constexpr std::uint32_t CFGR_I2SSRC = 1u << 23;
    static constexpr std::uint32_t CFGR_MCO1PRE = 0x7u << 24;
    static constexpr std::uint32_t CFGR_MCO2PRE = 0x7u << 27;
    static constexpr std::uint32_t CFGR_MCO2 = 0x3u << 30;

    static constexpr std::uint32_t CIR_LSIRDYF = 1u << 0;
    static constexpr std::uint32_t CIR_LSERDYF = 1u << 1;
    static constexpr std::uint32_t CIR_HSIRDYF = 1u << 2;
    static constexpr std::uint32_t CIR_HSERDYF = 1u << 3;
    static constexpr std::uint32_t CIR_PLLRDYF = 1u << 4;
    static constexpr std::uint32_t CIR_PLLI2SRDYF = 1u << 5;
    static constexpr std::uint32_t CIR_CSSF = 1u << 7;
    static constexpr std::uint32_t CIR_RDYIE = 0x3Fu << 8;  // LSIRDYIE .. PLLI2SRDYIE
    static constexpr std::uint32_t CIR_RDYC = 0x3Fu << 16;  // LSIRDYC .. PLLI2SRDYC
    static constexpr std::uint32_t CIR_CSSC = 1u << 23;

    static constexpr std::uint32_t BDCR_LSEON = 1u << 0;
    static constexpr std::uint32_t BDCR_LSERDY = 1u << 1;
    static constexpr std::uint32_t BDCR_LSEBYP = 1u << 2;
    static constexpr std::uint32_t BDCR_RTCSEL = 0x3u << 8;
    static constexpr std::uint32_t BDCR_RTCEN = 1u << 15;
    static constexpr std::uint32_t BDCR_BDRST = 1u << 16;

    static constexpr std::uint32_t CSR_LSION = 1u << 0;
    static constexpr std::uint32_t CSR_LSIRDY = 1u << 1;
    static constexpr std::uint32_t CSR_RMVF = 1u << 24;
    static constexpr std::uint32_t CSR_BORRSTF = 1u << 25;
    static constexpr std::uint32_t CSR_PINRSTF = 1u << 26;
    static constexpr std::uint32_t CSR_PORRSTF = 1u << 27;
    static constexpr std::uint32_t CSR_RESET_FLAGS = 0x7Fu << 25;  // BORRSTF .. LPWRRSTF

    static constexpr std::uint32_t SSCGR_MODPER = 0x1FFFu << 0;
    static constexpr std::uint32_t SSCGR_INCSTEP = 0x7FFFu << 13;
    static constexpr std::uint32_t SSCGR_SPREADSEL = 1u << 30;
    static constexpr std::uint32_t SSCGR_SSCGEN = 1u << 31;

    static constexpr std::uint32_t PLLI2SCFGR_PLLI2SN = 0x1FFu << 6;
    static constexpr std::uint32_t PLLI2SCFGR_PLLI2SR = 0x7u << 28;

    static constexpr std::uint32_t DCKCFGR_TIMPRE = 1u << 24;

    // This part's factory HSI calibration, read from CR.HSICAL.
    static constexpr std::uint32_t kHsiCal = 0x6E;
    // Nucleo-F401RE: HSE is the ST-LINK's 8 MHz MCO output (bypass mode; no crystal on X3),
    // LSE a 32.768 kHz crystal.
    static constexpr std::uint64_t kHseHz = 8'000'000;
    static constexpr std::uint64_t kLseHz = 32'768;
    static constexpr std::uint64_t kLsiHz = 32'000;

    // Start-up and stop delays of the oscillators and of the system clock switch.
    static constexpr Cycle kHsiStartup = from_us(2);
    static constexpr Cycle kHseStartup = hsi_cycles(32);  // a clock already present on OSC_IN
    static constexpr Cycle kPllLock = from_us(100);
    static constexpr Cycle kLsiStartup = from_us(40);
    static constexpr Cycle kLseStartup = from_ms(2'000);
    static constexpr Cycle kOscStop = hsi_cycles(8);
    static constexpr Cycle kSwitchDelay = hsi_cycles(8);

    enum class Bus { Ahb1, Ahb2, Apb1, Apb2 };

    Rcc(Scheduler& sched, IrqLine irq, RccFault fault = RccFault::None);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(sws_, sw_written_, switch_pending_, osc_, last_clocks_);
    }
    void set_fault(RccFault f) { fault_ = f; }

    bool peripheral_clock_enabled(Bus bus, unsigned bit) const;

    std::uint64_t sysclk_hz() const;
    std::uint64_t hclk_hz() const;
    std::uint64_t pclk1_hz() const;
    std::uint64_t pclk2_hz() const;
    // TIMxCLK: PCLKx when its prescaler is 1, else 2 x PCLKx (TIMPRE = 0); with TIMPRE = 1,
    // HCLK for prescalers 1, 2 and 4, else 4 x PCLKx.
    std::uint64_t apb1_timer_hz() const;
    std::uint64_t apb2_timer_hz() const;
    bool pll_ready() const { return osc_[Pll].ready; }
    unsigned system_clock_source() const { return sws_; }  // 0 HSI, 1 HSE, 2 PLL

    // Called after any derived clock frequency changed.
    void on_clocks_changed(std::function<void()> fn) { clocks_changed_ = std::move(fn); }
    // Called for every peripheral clock enable bit that changes.
    void on_enable_changed(std::function<void(Bus, unsigned bit, bool on)> fn) { enable_changed_ = std::move(fn); }
    // Called when software sets a peripheral reset bit.
    void on_peripheral_reset(std::function<void(Bus, unsigned bit)> fn) { peripheral_reset_ = std::move(fn); }
    // The backup domain (BDCR) takes writes only while this says so (PWR_CR.DBP).
    void set_backup_write_enable(std::function<bool()> fn) { backup_writable_ = std::move(fn); }

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;

private:
    enum Osc { Hsi, Hse, Pll, PllI2s, Lsi, Lse, kOscCount };
    struct Oscillator {
        bool ready = false;
        bool target = false;
        Scheduler::Id pending = 0;
    };

    std::uint32_t read_cr() const;
    std::uint32_t read_cfgr() const;
    void write_cr(std::uint32_t v, std::uint32_t mask);
    void write_cfgr(std::uint32_t v, std::uint32_t mask);
    void write_enables(const DeclaredRegister& r, unsigned bus, std::uint32_t v, std::uint32_t mask);
    void write_resets(const DeclaredRegister& r, unsigned bus, std::uint32_t v, std::uint32_t mask);
    std::uint32_t cfgr() const { return stored(CFGR); }  // SW as written; SWS is sws_
    std::uint32_t pllcfgr() const { return stored(PLLCFGR); }

    bool oscillator_wanted(Osc o) const;
    bool oscillator_possible(Osc o) const;
    void update_oscillators(Cycle at);
    void oscillator_settled(Osc o, bool ready, Cycle at);
    void request_switch();
    void try_switch();
    std::uint64_t source_hz(unsigned sw) const;
    std::uint64_t pll_hz() const;
    void check_clocks();
    void update_irq();
    void cancel_events();

    Scheduler& sched_;
    IrqLine irq_;
    RccFault fault_;

    // The stored CR, BDCR and CSR hold the software bits only: the ready bits come from osc_.
    unsigned sws_ = 0;
    bool sw_written_ = false;
    Scheduler::Id switch_pending_ = 0;
    std::array<Oscillator, kOscCount> osc_{};

    std::array<std::uint64_t, 5> last_clocks_{};
    std::function<void()> clocks_changed_;
    std::function<void(Bus, unsigned, bool)> enable_changed_;
    std::function<void(Bus, unsigned)> peripheral_reset_;
    std::function<bool()> backup_writable_;
};

}  // namespace f401emu
