// General-purpose timer (TIM2 to TIM5) counting up from its timer clock: prescaler with its
// buffered ratio, auto-reload with optional preload, four output compare channels with their
// reference signals OCxREF, update and compare flags, the trigger output TRGO and the
// interrupt line. The counter is never ticked: its value follows from the timer clock's
// tick count since the last register access, and events are posted only where a flag must
// raise an interrupt at its time or another peripheral listens to a signal.
#pragma once

#include "register_block.h"

#include <array>
#include <cstdint>
#include <functional>

namespace f401emu {

class GeneralPurposeTimer final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        SMCR = 0x08,
        DIER = 0x0C,
        SR = 0x10,
        EGR = 0x14,
        CCMR1 = 0x18,
        CCMR2 = 0x1C,
        CCER = 0x20,
        CNT = 0x24,
        PSC = 0x28,
        ARR = 0x2C,
        CCR1 = 0x34,
        CCR2 = 0x38,
        CCR3 = 0x3C,
        CCR4 = 0x40,
        DCR = 0x48,
        DMAR = 0x4C,
        OR = 0x50,
    };

    static constexpr std::uint32_t CR1_CEN = 1u << 0;
    static constexpr std::uint32_t CR1_UDIS = 1u << 1;
    static constexpr std::uint32_t CR1_URS = 1u << 2;
    static constexpr std::uint32_t CR1_OPM = 1u << 3;
    static constexpr std::uint32_t CR1_DIR = 1u << 4;
    static constexpr std::uint32_t CR1_CMS = 0x3u << 5;
    static constexpr std::uint32_t CR1_ARPE = 1u << 7;
    static constexpr std::uint32_t CR1_CKD = 0x3u << 8;

    static constexpr std::uint32_t CR2_CCDS = 1u << 3;
    static constexpr std::uint32_t CR2_MMS = 0x7u << 4;
    static constexpr std::uint32_t CR2_TI1S = 1u << 7;
    // Master mode selection: what TRGO carries.
    enum MasterMode : unsigned {
        MmsReset = 0,
        MmsEnable = 1,
        MmsUpdate = 2,
        MmsComparePulse = 3,
        MmsOc1Ref = 4,  // 5..7: OC2REF..OC4REF
    };

    static constexpr std::uint32_t SMCR_SMS = 0x7u << 0;
    static constexpr std::uint32_t SMCR_TS = 0x7u << 4;
    static constexpr std::uint32_t SMCR_MSM = 1u << 7;
    static constexpr std::uint32_t SMCR_ETF = 0xFu << 8;
    static constexpr std::uint32_t SMCR_ETPS = 0x3u << 12;
    static constexpr std::uint32_t SMCR_ECE = 1u << 14;
    static constexpr std::uint32_t SMCR_ETP = 1u << 15;

    static constexpr std::uint32_t DIER_UIE = 1u << 0;
    static constexpr std::uint32_t DIER_CC1IE = 1u << 1;   // CCxIE = CC1IE << (x - 1)
    static constexpr std::uint32_t DIER_CCIE = 0xFu << 1;  // CC1IE..CC4IE
    static constexpr std::uint32_t DIER_TIE = 1u << 6;
    static constexpr std::uint32_t DIER_UDE = 1u << 8;
    static constexpr std::uint32_t DIER_CCDE = 0xFu << 9;  // CC1DE..CC4DE
    static constexpr std::uint32_t DIER_TDE = 1u << 14;
    static constexpr std::uint32_t DIER_DMA = DIER_UDE | DIER_CCDE | DIER_TDE;

    static constexpr std::uint32_t SR_UIF = 1u << 0;
    static constexpr std::uint32_t SR_CC1IF = 1u << 1;   // CCxIF = CC1IF << (x - 1)
    static constexpr std::uint32_t SR_CCIF = 0xFu << 1;  // CC1IF..CC4IF
    static constexpr std::uint32_t SR_TIF = 1u << 6;
    static constexpr std::uint32_t SR_CCOF = 0xFu << 9;  // CC1OF..CC4OF: overcapture

    static constexpr std::uint32_t EGR_UG = 1u << 0;
    static constexpr std::uint32_t EGR_CC1G = 1u << 1;
    static constexpr std::uint32_t EGR_TG = 1u << 6;

    // Per channel in CCMRx: CCxS bits 1:0, OCxPE bit 3, OCxM bits 6:4 (plus 8 for the second).
    static constexpr std::uint32_t CCMR_CCS = 0x3u;
    static constexpr std::uint32_t CCMR_OCFE = 1u << 2;
    static constexpr std::uint32_t CCMR_OCPE = 1u << 3;
    static constexpr std::uint32_t CCMR_OCM = 0x7u << 4;
    static constexpr std::uint32_t CCMR_OCCE = 1u << 7;

    static constexpr std::uint32_t PSC_PSC = 0xFFFFu;

    // Per channel in CCER, 4 bits apart: CCxE, CCxP, CCxNP.
    static constexpr std::uint32_t CCER_CC1E = 1u << 0;
    static constexpr std::uint32_t CCER_CC1P = 1u << 1;
    static constexpr std::uint32_t CCER_CC1NP = 1u << 3;

    static constexpr std::uint32_t DCR_DBA = 0x1Fu << 0;
    static constexpr std::uint32_t DCR_DBL = 0x1Fu << 8;

    enum class OutputCompareMode : std::uint8_t {
        Frozen = 0,
        ActiveOnMatch = 1,
        InactiveOnMatch = 2,
        Toggle = 3,
        ForceInactive = 4,
        ForceActive = 5,
        Pwm1 = 6,
        Pwm2 = 7,
    };

    enum class Width { Bits16, Bits32 };
    // Signals other peripherals take as triggers.
    enum class Signal { Oc1Ref, Oc2Ref, Oc3Ref, Oc4Ref, Trgo };
    using Listener = std::function<void(bool level, Cycle when)>;

    // option_mask: the writable bits of TIMx_OR (0 for a timer without one).
    GeneralPurposeTimer(const char* name, Width width, std::uint32_t option_mask, Scheduler& sched, ClockHz clock,
                        IrqLine irq);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(hz_, epoch_cycle_, epoch_tick_, sr_, tick_, cnt_, psc_cnt_, psc_active_, arr_active_, ccr_active_, ocref_,
           trgo_, updates_, wake_, wake_tick_);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != CNT && offset != SR && offset != DMAR; }

    // Every change of the signal's level, with the cycle it happens at. An empty function
    // disconnects.
    void connect(Signal s, Listener fn);
    // The same without bringing the counter up to date: for a restored state, whose events
    // already reflect the listener.
    void reconnect_quietly(Signal s, Listener fn) { listeners_[static_cast<unsigned>(s)] = std::move(fn); }
    // The timer clock's frequency changed (RCC prescalers).
    void clock_changed();

    // Debugger views, brought up to the present cycle.
    std::uint32_t counter();
    bool output_reference(unsigned channel);  // channel 1..4
    std::uint32_t active_prescaler();
    std::uint32_t active_auto_reload();
    std::uint64_t update_events();

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
    // Every access, plain registers too, sees the counter brought up to the present cycle.
    void before_access() override { sync(); }
    void after_access() override { after_change(); }
    void clock_gate_will_change() override { sync(); }
    void clock_changed_gate(bool on) override;

private:
    using Tick = std::uint64_t;

    Tick tick_at(Cycle t) const;
    Cycle cycle_of(Tick tick) const;
    bool counting() const;
    OutputCompareMode mode(unsigned ch) const;
    bool compare_enabled(unsigned ch) const;  // the channel is an output (CCxS = 00)

    void sync();
    void advance_to(Tick target);
    Tick overflow_tick() const;
    Tick match_tick(unsigned ch) const;  // in the current counting run, or kNoTick
    void step_to(Tick t);                // counts within the current run up to t
    void on_match(unsigned ch, Tick at);
    void on_overflow(Tick at);
    void update_event(Tick at, bool from_counter);
    void refresh_levels(Tick at);
    static bool is_pwm(OutputCompareMode m) { return m == OutputCompareMode::Pwm1 || m == OutputCompareMode::Pwm2; }
    bool pwm_level(unsigned ch) const;  // OCxREF of a PWM mode from the count as it stands
    void set_ocref(unsigned ch, bool level, Tick at);
    void set_trgo(bool level, Tick at);
    void pulse_trgo(Tick at);
    unsigned mms() const { return (cr2_ & CR2_MMS) >> 4; }
    // Reports the event of this timer's unit, given TIM2's event of the group.
    void trace_unit(TraceEvent tim2_event, Cycle when, std::uint32_t arg) const;
    // TRGO follows OCxREF in master modes 4..7.
    bool trgo_follows(unsigned ch) const { return mms() == MmsOc1Ref + ch; }
    bool compare_preloaded(unsigned ch) const { return ((ccmr(ch / 2) >> (8 * (ch % 2))) & CCMR_OCPE) != 0; }
    std::uint32_t& ccmr(unsigned i) { return stored(CCMR1 + 4 * i); }
    std::uint32_t ccmr(unsigned i) const { return stored(CCMR1 + 4 * i); }
    std::uint32_t& ccr(unsigned ch) { return stored(CCR1 + 4 * ch); }

    unsigned demanded_channels() const;
    bool update_demanded() const;
    void schedule_wake();
    void after_change();
    void report_unmodelled_modes();
    void update_irq();

    Scheduler& sched_;
    ClockHz clock_;
    IrqLine irq_;
    const std::uint32_t max_;
    const unsigned unit_;  // n of TIMn (2 to 5) for the trace, 0 for another name

    // Timer clock: ticks are counted from an epoch set whenever the frequency changes.
    std::uint64_t hz_ = 0;
    Cycle epoch_cycle_ = 0;
    Tick epoch_tick_ = 0;

    // The registers the counter logic reads all the time, in the block's storage.
    std::uint32_t& cr1_ = stored(CR1);
    std::uint32_t& cr2_ = stored(CR2);
    std::uint32_t& dier_ = stored(DIER);
    std::uint32_t& psc_ = stored(PSC);  // preload
    std::uint32_t& arr_ = stored(ARR);  // register (preload when ARPE)
    std::uint32_t sr_ = 0;              // the flags, set by the counter as it runs

    // Counter state at tick_: the count, the prescaler's own counter and the active
    // (shadow) registers.
    Tick tick_ = 0;
    std::uint32_t cnt_ = 0;
    std::uint32_t psc_cnt_ = 0;
    std::uint32_t psc_active_ = 0;
    std::uint32_t arr_active_ = 0;
    std::array<std::uint32_t, 4> ccr_active_{};
    std::array<bool, 4> ocref_{};
    bool trgo_ = false;
    std::uint64_t updates_ = 0;

    std::array<Listener, 5> listeners_;
    Scheduler::Id wake_ = 0;
    Tick wake_tick_ = 0;
};

}  // namespace f401emu
