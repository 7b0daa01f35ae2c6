// The counter, capture/compare channels, slave-mode controller, input stage and output stage
// that every timer of the chip shares (TIM1, TIM2 to TIM5, TIM9 to TIM11). Each kind of timer
// (advanced_timer.h, general_purpose_timer.h) gives its features as a TimerSpec: the counter's
// width, its channels, whether it counts down and centre-aligned, has a slave-mode controller,
// an external trigger input, an encoder interface, a trigger output, DMA requests, a
// repetition counter with complementary outputs and a break input.
//
// The counter is never ticked. Its clock CK_PSC is either the timer clock from the RCC, whose
// cycles follow from the time since an epoch, or the edges of an external signal (external
// clock modes 1 and 2, the encoder interface), each given at its time. From the counter's
// state and its shadow registers the model computes how many count steps lie before the next
// step that matters (an update, a compare match) and posts one event there, only where a flag
// must raise an interrupt at its time or something listens to an output.
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/signal.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace f401emu {

// Several interrupt sources on one NVIC line (TIM1's break and TIM9 share TIM1_BRK_TIM9): the
// line is high while any source is.
class SharedInterruptLine final : public InterruptLines {
public:
    SharedInterruptLine(InterruptLines& lines, int irq) : lines_(lines), irq_(irq) {}
    // A source's own view of the line: IrqLine{&shared, n} for source n (0..31).
    void set_irq_level(int source, bool level) override
    {
        const std::uint32_t m = std::uint32_t{1} << source;
        sources_ = level ? (sources_ | m) : (sources_ & ~m);
        lines_.set_irq_level(irq_, sources_ != 0);
    }
    template <class Ar>
    void state(Ar& ar)
    {
        ar(sources_);
    }

private:
    InterruptLines& lines_;
    int irq_;
    std::uint32_t sources_ = 0;
};

class Timer : public RegisterBlock {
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
        RCR = 0x30,
        CCR1 = 0x34,
        CCR2 = 0x38,
        CCR3 = 0x3C,
        CCR4 = 0x40,
        BDTR = 0x44,
        DCR = 0x48,
        DMAR = 0x4C,
        OR = 0x50,
    };

    static constexpr Field CR1_CEN = bit(0);
    static constexpr Field CR1_UDIS = bit(1);
    static constexpr Field CR1_URS = bit(2);
    static constexpr Field CR1_OPM = bit(3);
    static constexpr Field CR1_DIR = bit(4);
    static constexpr Field CR1_CMS{5, 2};
    static constexpr Field CR1_ARPE = bit(7);
    static constexpr Field CR1_CKD{8, 2};

    static constexpr Field CR2_CCPC = bit(0);
    static constexpr Field CR2_CCUS = bit(2);
    static constexpr Field CR2_CCDS = bit(3);
    static constexpr Field CR2_MMS{4, 3};
    static constexpr Field CR2_TI1S = bit(7);
    static constexpr Field CR2_OIS{8, 7};  // OIS1, OIS1N, ..., OIS4
    static constexpr Field cr2_ois(unsigned ch) { return bit(8 + 2 * ch); }
    static constexpr Field cr2_oisn(unsigned ch) { return bit(9 + 2 * ch); }
    // Master mode selection: what TRGO carries.
    enum MasterMode : unsigned {
        MmsReset = 0,
        MmsEnable = 1,
        MmsUpdate = 2,
        MmsComparePulse = 3,
        MmsOc1Ref = 4,  // 5..7: OC2REF..OC4REF
    };

    static constexpr Field SMCR_SMS{0, 3};
    static constexpr Field SMCR_TS{4, 3};
    static constexpr Field SMCR_MSM = bit(7);
    static constexpr Field SMCR_ETF{8, 4};
    static constexpr Field SMCR_ETPS{12, 2};
    static constexpr Field SMCR_ECE = bit(14);
    static constexpr Field SMCR_ETP = bit(15);
    enum SlaveMode : unsigned {
        SmsOff = 0,
        SmsEncoder1 = 1,
        SmsEncoder2 = 2,
        SmsEncoder3 = 3,
        SmsReset = 4,
        SmsGated = 5,
        SmsTrigger = 6,
        SmsExternalClock1 = 7,
    };
    enum TriggerSelect : unsigned { TsItr0 = 0, TsTi1Edge = 4, TsTi1Fp1 = 5, TsTi2Fp2 = 6, TsEtrf = 7 };

    static constexpr Field DIER_UIE = bit(0);
    static constexpr Field DIER_CC1IE = bit(1);  // CCxIE = CC1IE << (x - 1)
    static constexpr Field DIER_CCIE{1, 4};
    static constexpr Field DIER_COMIE = bit(5);
    static constexpr Field DIER_TIE = bit(6);
    static constexpr Field DIER_BIE = bit(7);
    static constexpr Field DIER_UDE = bit(8);
    static constexpr Field DIER_CCDE{9, 4};
    static constexpr Field DIER_COMDE = bit(13);
    static constexpr Field DIER_TDE = bit(14);
    static constexpr std::uint32_t DIER_DMA = DIER_UDE | DIER_CCDE | DIER_COMDE | DIER_TDE;

    static constexpr Field SR_UIF = bit(0);
    static constexpr Field SR_CC1IF = bit(1);  // CCxIF = CC1IF << (x - 1)
    static constexpr Field SR_CCIF{1, 4};
    static constexpr Field SR_COMIF = bit(5);
    static constexpr Field SR_TIF = bit(6);
    static constexpr Field SR_BIF = bit(7);
    static constexpr Field SR_CC1OF = bit(9);
    static constexpr Field SR_CCOF{9, 4};  // CC1OF..CC4OF: overcapture

    static constexpr Field EGR_UG = bit(0);
    static constexpr Field EGR_CC1G = bit(1);
    static constexpr Field EGR_COMG = bit(5);
    static constexpr Field EGR_TG = bit(6);
    static constexpr Field EGR_BG = bit(7);

    // Channel ch (0..3) in CCMR1 (channels 0, 1) or CCMR2 (2, 3), 8 bits apart.
    static constexpr Field ccmr_ccs(unsigned ch) { return Field{static_cast<std::uint8_t>(8 * (ch % 2)), 2}; }
    static constexpr Field ccmr_ocfe(unsigned ch) { return bit(8 * (ch % 2) + 2); }
    static constexpr Field ccmr_ocpe(unsigned ch) { return bit(8 * (ch % 2) + 3); }
    static constexpr Field ccmr_ocm(unsigned ch) { return Field{static_cast<std::uint8_t>(8 * (ch % 2) + 4), 3}; }
    static constexpr Field ccmr_occe(unsigned ch) { return bit(8 * (ch % 2) + 7); }
    static constexpr Field ccmr_icpsc(unsigned ch) { return Field{static_cast<std::uint8_t>(8 * (ch % 2) + 2), 2}; }
    static constexpr Field ccmr_icf(unsigned ch) { return Field{static_cast<std::uint8_t>(8 * (ch % 2) + 4), 4}; }

    // Channel ch (0..3) in CCER, 4 bits apart.
    static constexpr Field ccer_cce(unsigned ch) { return bit(4 * ch); }
    static constexpr Field ccer_ccp(unsigned ch) { return bit(4 * ch + 1); }
    static constexpr Field ccer_ccne(unsigned ch) { return bit(4 * ch + 2); }
    static constexpr Field ccer_ccnp(unsigned ch) { return bit(4 * ch + 3); }
    static constexpr Field CCER_CC1E = bit(0);
    static constexpr Field CCER_CC1P = bit(1);
    static constexpr Field CCER_CC1NE = bit(2);
    static constexpr Field CCER_CC1NP = bit(3);

    static constexpr Field PSC_PSC{0, 16};
    static constexpr Field RCR_REP{0, 8};

    static constexpr Field BDTR_DTG{0, 8};
    static constexpr Field BDTR_LOCK{8, 2};
    static constexpr Field BDTR_OSSI = bit(10);
    static constexpr Field BDTR_OSSR = bit(11);
    static constexpr Field BDTR_BKE = bit(12);
    static constexpr Field BDTR_BKP = bit(13);
    static constexpr Field BDTR_AOE = bit(14);
    static constexpr Field BDTR_MOE = bit(15);

    static constexpr Field DCR_DBA{0, 5};
    static constexpr Field DCR_DBL{8, 5};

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
    // The timer's DMA requests (RM0368: update, each capture/compare, commutation, trigger).
    enum class DmaRequest : unsigned { Update = 0, Cc1 = 1, Cc2 = 2, Cc3 = 3, Cc4 = 4, Com = 5, Trigger = 6 };
    using DmaFn = std::function<void(DmaRequest request, bool level, Cycle when)>;
    // Signals other blocks take as triggers (the ADC, another timer's ITRx).
    enum class Signal { Oc1Ref, Oc2Ref, Oc3Ref, Oc4Ref, Trgo };
    using Listener = std::function<void(bool level, Cycle when)>;

    // What a kind of timer has, as its chapter of the reference manual describes it.
    struct Spec {
        Width width = Width::Bits16;
        unsigned channels = 4;
        bool counter_modes = true;     // CR1 DIR and CMS: down-counting and centre-aligned
        bool master = true;            // CR2 MMS, TRGO
        bool slave = true;             // SMCR: slave modes and trigger selection
        bool external_trigger = true;  // ETR input, external clock mode 2, encoder modes
        bool dma = true;               // DIER's DMA enables, DCR, DMAR
        bool advanced = false;         // RCR, BDTR, complementary outputs, COM, break
        bool one_pulse = true;
        std::uint32_t option_mask = 0;  // the writable bits of TIMx_OR (0: no OR)
        // What ITR0..ITR3 carry: the source timer's name ("TIM2") or nullptr where nothing
        // is connected on this chip.
        std::array<const char*, 4> itr{};
    };

    // Interrupt lines by source: break, update, trigger and commutation, capture/compare.
    // A timer with one line gives the same line four times.
    struct Irqs {
        IrqLine brk, up, trg_com, cc;
        static Irqs one(IrqLine l) { return {l, l, l, l}; }
    };

    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(hz_, epoch_cycle_, epoch_tick_, edge_time_, sr_, tick_, cnt_, down_, psc_cnt_, psc_active_, arr_active_,
           ccr_active_, rcr_active_, rep_cnt_, ccmr_active_, ccer_active_, ocref_, trgo_, updates_, wake_, wake_tick_,
           gate_open_, trgi_, ti_raw_, ti_filtered_, ti_pending_, ti_pending_level_, ic_events_, etr_raw_,
           etr_prescaled_, etr_count_, etrf_, etr_pending_, break_raw_, dt_pending_, dt_p_, dt_n_, dt_p_next_,
           lock_written_, driven_, dma_pending_);
        for (SignalOut& o : outputs_) {
            o.state(ar);
        }
        for (SignalOut& o : enables_) {
            o.state(ar);
        }
    }
    bool read_is_stable(std::uint32_t offset) const override
    {
        // CR1's DIR follows the counter in the centre-aligned and encoder modes.
        const bool dir_moves = offset == CR1 && (centre_aligned() || encoder());
        return offset != CNT && offset != SR && offset != DMAR && !(offset >= CCR1 && offset <= CCR4) && !dir_moves;
    }

    // Every change of the signal's level, with the time it happens at (the ADC's trigger). An
    // empty function disconnects.
    void connect(Signal s, Listener fn);
    // The same without bringing the counter up to date: for a restored state.
    void reconnect_quietly(Signal s, Listener fn) { listeners_[static_cast<unsigned>(s)] = std::move(fn); }
    // Makes `slave`'s ITRn follow this timer's signal s, for the board's trigger table.
    void connect_slave(Signal s, Timer& slave, unsigned itr);
    // The timer clock's frequency changed (RCC prescalers).
    void clock_changed();

    // Where the DMA requests go (the board's DMA request mapping). Without it a program that
    // enables a request is told that its DMA controller is not part of the board.
    void on_dma_request(DmaFn fn) { dma_ = std::move(fn); }
    // The DMA controller took an item for this request: the timer releases it.
    void dma_acknowledge(DmaRequest r, Cycle when);
    bool dma_requested(DmaRequest r) const { return ((dma_pending_ >> static_cast<unsigned>(r)) & 1u) != 0; }

    // Inputs, by signal: TIMx_CHn (n = 1..4) as a capture input, TIMx_ETR and TIMx_BKIN, at
    // time `when` (now, or a moment ago within the current instruction).
    void set_channel_input(unsigned channel, bool level, Cycle when);
    void set_etr_input(bool level, Cycle when);
    void set_break_input(bool level, Cycle when);
    // The same by the datasheet's name ("TIM2_CH1", "TIM2_ETR", "TIM1_BKIN"); false for a
    // name that is not an input of this timer.
    bool set_input(const std::string& signal, bool level, Cycle when);
    // Outputs by the datasheet's name ("TIM2_CH1", "TIM1_CH1N"): their level changes, for
    // the pins. nullptr for a name that is not an output of this timer.
    SignalOut* output(const std::string& signal);
    // High while the timer drives that output (a disabled channel, or an advanced timer's
    // output with MOE and OSSI cleared, leaves its pin to the port), for the pins.
    SignalOut* output_enable(const std::string& signal);
    // The names of this timer's outputs and inputs.
    std::vector<std::string> output_names() const;
    std::vector<std::string> input_names() const;
    // Whether the timer drives that output now (a disabled channel leaves its pin to the
    // port: the level published is then the output's off value).
    bool output_driven(const std::string& signal) const;

    // Debugger views, brought up to the present.
    std::uint32_t counter();
    bool output_reference(unsigned channel);  // channel 1..4
    std::uint32_t active_prescaler();
    std::uint32_t active_auto_reload();
    std::uint64_t update_events();
    bool counting_down();
    const Spec& spec() const { return spec_; }

protected:
    Timer(const char* name, const Spec& spec, Scheduler& sched, ClockHz clock, Irqs irqs);

    void before_access() override { sync(); }
    void after_access() override { after_change(); }
    void clock_gate_will_change() override { sync(); }
    void clock_changed_gate(bool on) override;

private:
    using Tick = std::uint64_t;
    static std::vector<DeclaredRegister> register_table(const Spec& spec);

    // Bound register handlers.
    std::uint32_t read_sr(std::uint32_t mask);
    std::uint32_t read_cnt(std::uint32_t mask);
    std::uint32_t read_cr1(std::uint32_t mask);
    std::uint32_t read_ccr(const DeclaredRegister& r, std::uint32_t mask);
    std::uint32_t read_dmar(std::uint32_t mask);
    void write_cr1(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_cr2(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_smcr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_dier(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_sr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_egr(std::uint32_t value, std::uint32_t mask);
    void write_ccmr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_ccer(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_cnt(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_arr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_ccr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_bdtr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_dmar(std::uint32_t value, std::uint32_t mask);
    void write_or(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;

    // Clock and counting.
    bool external_clock() const;  // CK_PSC from edges, not from the timer clock
    Tick tick_at(Cycle t) const;
    Cycle cycle_of(Tick tick) const;
    Cycle whole_period() const;
    void new_epoch();
    bool counting() const;
    bool centre_aligned() const { return CR1_CMS.get(cr1_) != 0; }
    unsigned sms() const { return spec_.slave ? SMCR_SMS.get(smcr_) : 0u; }
    bool encoder() const { return sms() >= SmsEncoder1 && sms() <= SmsEncoder3; }
    std::uint32_t top() const;
    Tick run_length() const;               // count steps to the end of this run (the wrap or turn)
    Tick steps_to(std::uint32_t v) const;  // count steps until the count is v in this run, or 0
    Tick first_step_tick() const;          // the tick of the next count step
    Tick step_tick(Tick steps) const;      // the tick of count step `steps` (1 = the next)
    void move(Tick steps);                 // steps within the run, none of them its last
    void sync();
    void sync_to(Cycle t);
    void sync_upstream();
    void advance_to(Tick target);
    void skip_periods(Tick target);
    bool end_of_run(Tick at);  // true when the run ended with an update event
    void update_event(Tick at, bool from_counter);
    void reinitialise(Tick at, bool from_software);
    void on_match(unsigned ch, Tick at, bool counting_down);
    void refresh_levels(Tick at);
    bool pwm_level(unsigned ch) const;
    void set_ocref(unsigned ch, bool level, Tick at);
    void set_trgo(bool level, Cycle when);
    void pulse_trgo(Cycle when);
    unsigned mms() const { return spec_.master ? CR2_MMS.get(cr2_) : 0u; }
    bool trgo_follows(unsigned ch) const { return mms() == MmsOc1Ref + ch; }
    bool trgo_listened() const;
    OutputCompareMode mode(unsigned ch) const
    {
        return static_cast<OutputCompareMode>(ccmr_ocm(ch).get(ccmr_active_[ch / 2]));
    }
    bool compare_enabled(unsigned ch) const { return ch < spec_.channels && ccmr_ccs(ch).get(ccmr(ch / 2)) == 0; }
    bool compare_preloaded(unsigned ch) const { return ccmr_ocpe(ch).get(ccmr(ch / 2)) != 0; }
    std::uint32_t& ccmr(unsigned i) { return stored(CCMR1 + 4 * i); }
    std::uint32_t ccmr(unsigned i) const { return stored(CCMR1 + 4 * i); }
    std::uint32_t& ccr(unsigned ch) { return stored(CCR1 + 4 * ch); }
    bool compare_flag_counts(bool down) const;

    // Slave-mode controller and inputs.
    void itr_input(unsigned n, bool level, Cycle when);
    bool signal_level(Signal s) const { return s == Signal::Trgo ? trgo_ : ocref_[static_cast<unsigned>(s)]; }
    void deliver(Signal s, bool level, Cycle when);
    bool current_trgi() const;
    void trgi_changed(bool level, Cycle when);
    bool ti_effective(unsigned i) const;
    bool fp_level(unsigned i) const;  // TIxFPx: TIxF after channel x's polarity
    void clock_edge(Cycle when, bool down);
    unsigned trigger_select() const { return SMCR_TS.get(smcr_); }
    bool wants_itr(unsigned n) const { return itr_wanted() == static_cast<int>(n); }
    // The ITRx input the slave-mode controller takes (a trigger mode, CCUS, or a capture on
    // TRC), or -1. Worked out again only when SMCR, CR2 or a CCMR holds another value: masters
    // ask at every change of their own.
    int itr_wanted() const;
    int work_out_itr_wanted() const;
    // The signals (bit per Signal) a slave timer takes through its ITRx input now.
    unsigned tapped_signals() const;
    bool ti_filtered_level(unsigned i) const { return ti_filtered_[i]; }
    void ti_raw_changed(unsigned i, Cycle when);
    void ti_filtered_changed(unsigned i, bool level, Cycle when);
    Cycle filter_delay(unsigned code, Cycle when) const;
    void capture(unsigned ch, Cycle when);
    void etr_changed(Cycle when);
    void etrf_changed(bool level, Cycle when);
    std::uint64_t dts_hz() const;

    // Output stage.
    void refresh_outputs(Cycle when);
    void dead_time_edge(unsigned ch, bool ref, Cycle when);
    void lock_protect(std::uint32_t offset, std::uint32_t& writable_mask) const;
    unsigned lock_level() const { return BDTR_LOCK.get(stored(BDTR)); }
    Cycle dead_time() const;
    bool break_active() const;
    void break_changed(Cycle when);
    void commutation(Cycle when);

    unsigned demanded_channels(unsigned tapped) const;
    bool output_watched(std::size_t i) const { return driven_[i] && outputs_[i].connected(); }
    bool update_demanded(unsigned tapped, unsigned channels) const;
    void schedule_wake();
    void after_change();
    void report_unmodelled_modes();
    void update_irq();
    void dma_event(DmaRequest r, Cycle when);
    void cc_dma_event(unsigned ch, Cycle when);
    void drop_disabled_dma_requests(Cycle when);
    void trace_unit(TraceEvent tim2_event, Cycle when, std::uint32_t arg) const;

    const Spec spec_;
    Scheduler& sched_;
    ClockHz clock_;
    Irqs irqs_;
    const std::uint32_t max_;
    const unsigned unit_;  // n of TIMn (2 to 5) for the trace, 0 for another name

    // CK_PSC: timer-clock cycles counted from an epoch set whenever the frequency changes or
    // the clock source switches; in the external clock modes ticks are edges, each at
    // edge_time_.
    std::uint64_t hz_ = 0;
    mutable std::uint64_t period_hz_ = 0;  // the rate whole_period() last worked from
    mutable Cycle period_ = 0;
    Cycle epoch_cycle_ = 0;
    Tick epoch_tick_ = 0;
    Cycle edge_time_ = 0;

    // A register this kind of timer lacks reads as 0 here and is never written.
    std::uint32_t absent_ = 0;
    std::uint32_t& cr1_ = stored(CR1);
    std::uint32_t& cr2_ = spec_.master || spec_.advanced ? stored(CR2) : absent_;
    std::uint32_t& smcr_ = spec_.slave ? stored(SMCR) : absent_;
    const std::uint32_t& ccmr1_ = spec_.channels > 0 ? stored(CCMR1) : absent_;
    const std::uint32_t& ccmr2_ = spec_.channels > 2 ? stored(CCMR2) : absent_;
    // What itr_wanted() last found, and the register values it found it from.
    struct ItrMemo {
        std::uint32_t smcr = 0;
        std::uint32_t cr2 = 0;
        std::uint32_t ccmr1 = 0;
        std::uint32_t ccmr2 = 0;
        int itr = -1;
        bool valid = false;
    };
    mutable ItrMemo itr_memo_;
    std::uint32_t& dier_ = stored(DIER);
    std::uint32_t& psc_ = stored(PSC);
    std::uint32_t& arr_ = stored(ARR);
    std::uint32_t sr_ = 0;

    // Counter state at tick_.
    Tick tick_ = 0;
    std::uint32_t cnt_ = 0;
    bool down_ = false;
    std::uint32_t psc_cnt_ = 0;
    std::uint32_t psc_active_ = 0;
    std::uint32_t arr_active_ = 0;
    std::array<std::uint32_t, 4> ccr_active_{};
    std::uint32_t rcr_active_ = 0;
    std::uint32_t rep_cnt_ = 0;
    // The output-mode bits and channel enables in force: the registers' own unless the
    // advanced timer preloads them for a commutation (CR2 CCPC).
    std::array<std::uint32_t, 2> ccmr_active_{};
    std::uint32_t ccer_active_ = 0;
    std::array<bool, 4> ocref_{};
    bool trgo_ = false;
    std::uint64_t updates_ = 0;

    // Slave-mode controller and the input stage.
    bool gate_open_ = false;
    bool trgi_ = false;
    std::array<bool, 4> ti_raw_{};       // TIx as given on the pin
    std::array<bool, 4> ti_filtered_{};  // TIxF
    std::array<Scheduler::Id, 4> ti_pending_{};
    std::array<bool, 4> ti_pending_level_{};
    std::array<std::uint8_t, 4> ic_events_{};  // input prescaler's count of edges
    bool etr_raw_ = false;
    bool etr_prescaled_ = false;  // ETRP
    std::uint8_t etr_count_ = 0;
    bool etrf_ = false;
    Scheduler::Id etr_pending_ = 0;
    bool break_raw_ = false;

    // Output stage: OCx and OCxN (advanced timers) with the dead-time generator.
    std::array<Scheduler::Id, 4> dt_pending_{};
    std::array<bool, 4> dt_p_{};       // OCx before its polarity, after the dead-time delay
    std::array<bool, 4> dt_n_{};       // OCxN likewise
    std::array<bool, 4> dt_p_next_{};  // the level the pending delay lands on OCx (else OCxN)
    bool lock_written_ = false;        // BDTR written once since reset: LOCK is frozen
    std::vector<SignalOut> outputs_;   // CH1..CHn, then CH1N..CH3N on an advanced timer
    std::vector<SignalOut> enables_;   // whether each output is driven
    std::vector<std::string> output_names_;
    std::array<bool, 8> driven_{};

    DmaFn dma_;
    std::uint8_t dma_pending_ = 0;

    std::array<Listener, 5> listeners_;
    struct Tap {
        Signal signal;
        Timer* slave;
        unsigned itr;
    };
    std::vector<Tap> taps_;
    struct Upstream {
        Timer* master = nullptr;  // the timer whose signal this ITRx carries
    };
    std::array<Upstream, 4> upstream_{};
    bool syncing_ = false;
    Scheduler::Id wake_ = 0;
    Tick wake_tick_ = 0;
};

}  // namespace f401emu
