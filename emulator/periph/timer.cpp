#include "timer.h"

#include <algorithm>

namespace f401emu {

namespace {

using Tick = std::uint64_t;
constexpr Tick kNoTick = ~Tick{0};
using T = Timer;

constexpr std::uint32_t counter_max(T::Width w) { return w == T::Width::Bits16 ? 0xFFFFu : 0xFFFFFFFFu; }

// n of "TIMn" for n = 2 to 5, which the trace events tell apart; 0 for any other name.
unsigned timer_unit(const char* name)
{
    const bool tim = name[0] == 'T' && name[1] == 'I' && name[2] == 'M';
    return tim && name[3] >= '2' && name[3] <= '5' && name[4] == '\0' ? static_cast<unsigned>(name[3] - '0') : 0;
}

// The digital filter of an input (ICxF, ETF): the sampling clock as a divider of fCK_INT
// (codes 1-3) or of fDTS (the others), and the number of consecutive samples at the new
// level that make the filtered signal change.
struct FilterCode {
    bool from_dts;
    unsigned divider;
    unsigned samples;
};
constexpr FilterCode kFilters[16] = {
    {true, 1, 0},  {false, 1, 2}, {false, 1, 4}, {false, 1, 8}, {true, 2, 6},  {true, 2, 8},
    {true, 4, 6},  {true, 4, 8},  {true, 8, 6},  {true, 8, 8},  {true, 16, 5}, {true, 16, 6},
    {true, 16, 8}, {true, 32, 5}, {true, 32, 6}, {true, 32, 8},
};

bool same_line(const IrqLine& a, const IrqLine& b) { return a.lines == b.lines && a.irq == b.irq; }

}  // namespace

// The registers as each kind of timer has them: all take half-words and words; CNT, ARR and
// the CCRx hold 16 or 32 bits.
std::vector<DeclaredRegister> Timer::register_table(const Spec& s)
{
    constexpr Widths kW = Widths::HalfWordAndWord;
    const std::uint32_t max = counter_max(s.width);
    std::uint32_t cr1 = CR1_CEN | CR1_UDIS | CR1_URS | CR1_ARPE | CR1_CKD;
    if (s.one_pulse) {
        cr1 |= CR1_OPM;
    }
    if (s.counter_modes) {
        cr1 |= CR1_DIR | CR1_CMS;
    }
    std::uint32_t cr2 = CR2_MMS | CR2_TI1S;
    if (s.dma) {
        cr2 |= CR2_CCDS;
    }
    if (s.advanced) {
        cr2 |= CR2_CCPC | CR2_CCUS | CR2_OIS;
    }
    std::uint32_t smcr = SMCR_SMS | SMCR_TS | SMCR_MSM;
    if (s.external_trigger) {
        smcr |= SMCR_ETF | SMCR_ETPS | SMCR_ECE | SMCR_ETP;
    }
    std::uint32_t dier = DIER_UIE;
    std::uint32_t sr = SR_UIF;
    std::uint32_t ccmr[2] = {0, 0};
    std::uint32_t ccer = 0;
    for (unsigned ch = 0; ch < s.channels; ++ch) {
        dier |= DIER_CC1IE << ch;
        sr |= (SR_CC1IF << ch) | (SR_CC1OF << ch);
        std::uint32_t m = ccmr_ccs(ch) | ccmr_ocfe(ch) | ccmr_ocpe(ch) | ccmr_ocm(ch);
        if (s.external_trigger) {
            m |= ccmr_occe(ch);
        }
        ccmr[ch / 2] |= m;
        ccer |= ccer_cce(ch) | ccer_ccp(ch);
        if (s.advanced ? ch < 3 : true) {
            ccer |= ccer_ccnp(ch);
        }
        if (s.advanced && ch < 3) {
            ccer |= ccer_ccne(ch);
        }
        if (s.dma) {
            dier |= bit(DIER_CCDE.pos + ch);
        }
    }
    if (s.slave) {
        dier |= DIER_TIE;
        sr |= SR_TIF;
    }
    if (s.dma) {
        dier |= DIER_UDE;
        if (s.slave) {
            dier |= DIER_TDE;
        }
    }
    if (s.advanced) {
        dier |= DIER_COMIE | DIER_BIE | DIER_COMDE;
        sr |= SR_COMIF | SR_BIF;
    }

    std::vector<DeclaredRegister> r;
    r.push_back({.offset = CR1,
                 .name = "CR1",
                 .writable = cr1,
                 .widths = kW,
                 .side_effects = true,
                 .on_read = reads<&Timer::read_cr1>,
                 .on_write = writes<&Timer::write_cr1>});
    if (s.master || s.advanced) {
        r.push_back(
            {.offset = CR2, .name = "CR2", .writable = cr2, .widths = kW, .on_write = writes<&Timer::write_cr2>});
    }
    if (s.slave) {
        r.push_back(
            {.offset = SMCR, .name = "SMCR", .writable = smcr, .widths = kW, .on_write = writes<&Timer::write_smcr>});
    }
    r.push_back(
        {.offset = DIER, .name = "DIER", .writable = dier, .widths = kW, .on_write = writes<&Timer::write_dier>});
    r.push_back({.offset = SR,
                 .name = "SR",
                 .clear_by_0 = sr,
                 .widths = kW,
                 .side_effects = true,
                 .on_read = reads<&Timer::read_sr>,
                 .on_write = writes<&Timer::write_sr>});
    r.push_back(
        {.offset = EGR, .name = "EGR", .widths = kW, .side_effects = true, .on_write = writes<&Timer::write_egr>});
    r.push_back(
        {.offset = CCMR1, .name = "CCMR1", .writable = ccmr[0], .widths = kW, .on_write = writes<&Timer::write_ccmr>});
    if (s.channels > 2) {
        r.push_back({.offset = CCMR2,
                     .name = "CCMR2",
                     .writable = ccmr[1],
                     .widths = kW,
                     .on_write = writes<&Timer::write_ccmr>});
    }
    r.push_back(
        {.offset = CCER, .name = "CCER", .writable = ccer, .widths = kW, .on_write = writes<&Timer::write_ccer>});
    r.push_back({.offset = CNT,
                 .name = "CNT",
                 .writable = max,
                 .widths = kW,
                 .side_effects = true,
                 .read_effects = true,  // traced
                 .on_read = reads<&Timer::read_cnt>,
                 .on_write = writes<&Timer::write_cnt>});
    r.push_back({.offset = PSC, .name = "PSC", .writable = PSC_PSC, .widths = kW});
    r.push_back({.offset = ARR,
                 .name = "ARR",
                 .reset = max,
                 .writable = max,
                 .widths = kW,
                 .on_write = writes<&Timer::write_arr>});
    if (s.advanced) {
        r.push_back({.offset = RCR, .name = "RCR", .writable = RCR_REP, .widths = kW});
    }
    static constexpr const char* kCcrNames[4] = {"CCR1", "CCR2", "CCR3", "CCR4"};
    for (unsigned ch = 0; ch < s.channels; ++ch) {
        r.push_back({.offset = CCR1 + 4 * ch,
                     .name = kCcrNames[ch],
                     .writable = max,
                     .widths = kW,
                     .side_effects = true,
                     .read_effects = true,  // a capture's read clears its flag
                     .on_read = reads<&Timer::read_ccr>,
                     .on_write = writes<&Timer::write_ccr>});
    }
    if (s.advanced) {
        r.push_back(
            {.offset = BDTR,
             .name = "BDTR",
             .writable = BDTR_DTG | BDTR_LOCK | BDTR_OSSI | BDTR_OSSR | BDTR_BKE | BDTR_BKP | BDTR_AOE | BDTR_MOE,
             .widths = kW,
             .on_write = writes<&Timer::write_bdtr>});
    }
    if (s.dma) {
        r.push_back({.offset = DCR, .name = "DCR", .writable = DCR_DBA | DCR_DBL, .widths = kW});
        r.push_back({.offset = DMAR,
                     .name = "DMAR",
                     .widths = kW,
                     .side_effects = true,
                     .read_effects = true,  // reported
                     .on_read = reads<&Timer::read_dmar>,
                     .on_write = writes<&Timer::write_dmar>});
    }
    if (s.option_mask != 0) {
        r.push_back({.offset = OR,
                     .name = "OR",
                     .writable = s.option_mask,
                     .widths = kW,
                     .on_write = writes<&Timer::write_or>});
    }
    return r;
}

Timer::Timer(const char* name, const Spec& spec, Scheduler& sched, ClockHz clock, Irqs irqs)
    : RegisterBlock(name, register_table(spec)),
      spec_(spec),
      sched_(sched),
      clock_(std::move(clock)),
      irqs_(irqs),
      max_(counter_max(spec.width)),
      unit_(timer_unit(name))
{
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        output_names_.push_back(std::string(name) + "_CH" + std::to_string(ch + 1));
    }
    if (spec_.advanced) {
        for (unsigned ch = 0; ch < 3; ++ch) {
            output_names_.push_back(std::string(name) + "_CH" + std::to_string(ch + 1) + "N");
        }
    }
    outputs_.resize(output_names_.size());
    enables_.resize(output_names_.size());
    set_access_hooks(true);
    reset();
}

void Timer::reset()
{
    if (wake_ != 0) {
        sched_.cancel(wake_);
        wake_ = 0;
    }
    for (Scheduler::Id& id : ti_pending_) {
        if (id != 0) {
            sched_.cancel(id);
            id = 0;
        }
    }
    for (Scheduler::Id& id : dt_pending_) {
        if (id != 0) {
            sched_.cancel(id);
            id = 0;
        }
    }
    if (etr_pending_ != 0) {
        sched_.cancel(etr_pending_);
        etr_pending_ = 0;
    }
    reset_registers();
    sr_ = 0;
    hz_ = clock_ ? clock_() : 0;
    epoch_cycle_ = sched_.now();
    epoch_tick_ = 0;
    edge_time_ = sched_.now();
    tick_ = 0;
    cnt_ = 0;
    down_ = false;
    psc_cnt_ = 0;
    psc_active_ = 0;
    arr_active_ = max_;
    ccr_active_.fill(0);
    rcr_active_ = 0;
    rep_cnt_ = 0;
    ccmr_active_.fill(0);
    ccer_active_ = 0;
    gate_open_ = false;
    trgi_ = false;
    ti_filtered_ = ti_raw_;  // the pins keep their levels; the filters settle on them
    ic_events_.fill(0);
    etr_prescaled_ = etr_raw_;
    etr_count_ = 0;
    etrf_ = etr_raw_;
    dt_p_.fill(false);
    dt_n_.fill(true);  // OCxN_DT is the inverse of an inactive OCxREF
    dt_p_next_.fill(false);
    lock_written_ = false;
    for (unsigned ch = 0; ch < 4; ++ch) {
        set_ocref(ch, false, tick_);
    }
    set_trgo(false, sched_.now());
    updates_ = 0;
    refresh_outputs(sched_.now());
    update_irq();
}

// ---------------------------------------------------------------------------------------
// Clock and counting

bool Timer::external_clock() const
{
    if (!spec_.slave) {
        return false;
    }
    return sms() == SmsExternalClock1 || encoder() || (spec_.external_trigger && (smcr_ & SMCR_ECE) != 0);
}

Timer::Tick Timer::tick_at(Cycle t) const
{
    if (external_clock() || hz_ == 0 || t <= epoch_cycle_) {
        return external_clock() || hz_ == 0 ? tick_ : epoch_tick_;
    }
    const Cycle period = whole_period();
    return epoch_tick_ + (period != 0 ? (t - epoch_cycle_) / period : time_to_cycles(t - epoch_cycle_, hz_));
}

// One period of the timer clock in time units when it is a whole number of them (16 MHz:
// 62,500 ps; 84 MHz has none), else 0. The conversions above then need no 128-bit division,
// and are exact either way.
Cycle Timer::whole_period() const
{
    if (hz_ != period_hz_) {
        period_hz_ = hz_;
        period_ = hz_ != 0 && kTicksPerSecond % hz_ == 0 ? kTicksPerSecond / hz_ : 0;
    }
    return period_;
}

Cycle Timer::cycle_of(Tick tick) const
{
    if (external_clock() || hz_ == 0) {
        return edge_time_;
    }
    const Cycle period = whole_period();
    return epoch_cycle_ + (period != 0 ? (tick - epoch_tick_) * period : cycles_to_time(tick - epoch_tick_, hz_));
}

void Timer::new_epoch()
{
    epoch_cycle_ = sched_.now();
    epoch_tick_ = tick_;
}

bool Timer::counting() const
{
    if ((cr1_ & CR1_CEN) == 0 || !clock_enabled() || arr_active_ == 0) {
        return false;
    }
    if (sms() == SmsGated && !gate_open_) {
        return false;
    }
    return external_clock() || hz_ != 0;
}

std::uint32_t Timer::top() const { return cnt_ <= arr_active_ ? arr_active_ : max_; }

// A run is the stretch of count steps the counter makes in one direction up to its next
// overflow or underflow: up to the top and over to 0, down to 0 and over to ARR, or in the
// centre-aligned modes up to ARR or down to 0, where the direction turns.
Timer::Tick Timer::run_length() const
{
    if (!centre_aligned()) {
        return down_ ? Tick{cnt_} + 1 : Tick{top()} - cnt_ + 1;
    }
    if (!down_) {
        return cnt_ < arr_active_ ? Tick{arr_active_} - cnt_ : Tick{max_} - cnt_ + 1;
    }
    return std::max<Tick>(cnt_, 1);
}

Timer::Tick Timer::steps_to(std::uint32_t v) const
{
    if (!centre_aligned()) {
        if (!down_) {
            if (v > cnt_ && v <= top()) {
                return v - cnt_;
            }
            return v == 0 ? run_length() : 0;
        }
        if (v < cnt_) {
            return cnt_ - v;
        }
        return v == arr_active_ ? run_length() : 0;
    }
    if (!down_) {
        if (cnt_ >= arr_active_) {
            return v > cnt_ && v <= max_ ? v - cnt_ : (v == 0 ? run_length() : 0);
        }
        return v > cnt_ && v <= arr_active_ ? v - cnt_ : 0;
    }
    return v < cnt_ ? cnt_ - v : 0;
}

Timer::Tick Timer::first_step_tick() const { return tick_ + (Tick{psc_active_} + 1 - psc_cnt_); }

Timer::Tick Timer::step_tick(Tick steps) const { return first_step_tick() + (steps - 1) * (Tick{psc_active_} + 1); }

void Timer::move(Tick steps)
{
    const auto n = static_cast<std::uint32_t>(steps);
    cnt_ = down_ ? cnt_ - n : cnt_ + n;
}

void Timer::sync()
{
    sync_upstream();
    sync_to(sched_.now());
}

void Timer::sync_to(Cycle t)
{
    const Tick target = tick_at(t);
    if (target > tick_) {
        advance_to(target);
    }
}

// A slave counting from its master's trigger output first lets the master deliver every
// edge up to now.
void Timer::sync_upstream()
{
    if (syncing_ || !spec_.slave) {
        return;
    }
    const unsigned ts = trigger_select();
    if (ts < 4 && upstream_[ts].master != nullptr && (sms() >= SmsReset || (cr2_ & CR2_CCUS) != 0)) {
        syncing_ = true;
        upstream_[ts].master->sync();
        syncing_ = false;
    }
}

void Timer::advance_to(Tick target)
{
    while (tick_ < target && counting()) {
        const Tick length = run_length();
        Tick next = length;
        unsigned matching = 0;
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            if (!compare_enabled(ch)) {
                continue;
            }
            const Tick s = steps_to(ccr_active_[ch]);
            if (s == 0) {
                continue;
            }
            if (s < next) {
                next = s;
                matching = 1u << ch;
            } else if (s == next) {
                matching |= 1u << ch;
            }
        }
        const Tick at = step_tick(next);
        if (at > target) {
            // No step that matters before the target: the count moves on plainly.
            const Tick per = Tick{psc_active_} + 1;
            const Tick first = per - psc_cnt_;
            const Tick n = target - tick_;
            if (n < first) {
                psc_cnt_ += static_cast<std::uint32_t>(n);
            } else {
                move((n - first) / per + 1);
                psc_cnt_ = static_cast<std::uint32_t>((n - first) % per);
            }
            tick_ = target;
            return;
        }
        move(next - 1);
        tick_ = at;
        psc_cnt_ = 0;
        const bool run_down = down_;
        bool updated = false;
        if (next == length) {
            updated = end_of_run(at);
        } else {
            move(1);
        }
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            if ((matching >> ch) & 1u) {
                on_match(ch, at, run_down);
            }
        }
        refresh_levels(at);
        if (updated) {
            skip_periods(target);
        }
    }
    if (tick_ < target) {
        tick_ = target;  // stopped: the count and the prescaler hold
    }
}

// Whole periods that nothing listens to pass in one step, at an update: each has one update
// (or, in the centre-aligned modes, two) and the same matches per channel.
void Timer::skip_periods(Tick target)
{
    if (!counting() || external_clock() || tick_ >= target || rcr_active_ != 0 || (cr1_ & CR1_OPM) != 0) {
        return;
    }
    if (std::any_of(listeners_.begin(), listeners_.end(), [](const Listener& l) { return bool(l); }) ||
        trgo_listened() || std::any_of(driven_.begin(), driven_.end(), [](bool d) { return d; })) {
        return;
    }
    if (cnt_ != (down_ && !centre_aligned() ? arr_active_ : 0) || (centre_aligned() && down_)) {
        return;  // only from the start of a period
    }
    const Tick steps = centre_aligned() ? 2 * Tick{arr_active_} : Tick{arr_active_} + 1;
    const Tick period = steps * (Tick{psc_active_} + 1);
    const Tick n = (target - tick_) / period;
    if (n == 0) {
        return;
    }
    tick_ += n * period;
    const std::uint64_t updates_per = centre_aligned() ? 2 : 1;
    if ((cr1_ & CR1_UDIS) == 0) {
        sr_ |= SR_UIF;
        updates_ += n * updates_per;
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        const std::uint32_t v = ccr_active_[ch];
        if (!compare_enabled(ch)) {
            continue;
        }
        // Matches per period: once edge-aligned (a value within the period), in the
        // centre-aligned modes once per direction where the value lies inside the run.
        unsigned up_matches = 0;
        unsigned down_matches = 0;
        if (!centre_aligned()) {
            if (v <= arr_active_) {
                (down_ ? down_matches : up_matches) = 1;
            }
        } else {
            up_matches = v > 0 && v <= arr_active_ ? 1 : 0;
            down_matches = v < arr_active_ ? 1 : 0;
        }
        if (up_matches + down_matches == 0) {
            continue;
        }
        if ((up_matches != 0 && compare_flag_counts(false)) || (down_matches != 0 && compare_flag_counts(true))) {
            sr_ |= SR_CC1IF << ch;
        }
        switch (mode(ch)) {
        case OutputCompareMode::ActiveOnMatch: set_ocref(ch, true, tick_); break;
        case OutputCompareMode::InactiveOnMatch: set_ocref(ch, false, tick_); break;
        case OutputCompareMode::Toggle:
            if (((n * (up_matches + down_matches)) & 1u) != 0) {
                set_ocref(ch, !ocref_[ch], tick_);
            }
            break;
        default: break;
        }
    }
    refresh_levels(tick_);
}

bool Timer::end_of_run(Tick at)
{
    const bool centre = centre_aligned();
    const bool wrap_up = !down_ && (!centre || cnt_ >= arr_active_);
    // Centre-aligned, the count reaches the top it counted to before an update changes ARR.
    const std::uint32_t reached_top = arr_active_;
    // The repetition counter lets every (RCR + 1)-th overflow or underflow be an update.
    bool uev = true;
    if (spec_.advanced) {
        if (rep_cnt_ != 0) {
            --rep_cnt_;
            uev = false;
        }
    }
    if (uev && (cr1_ & CR1_UDIS) == 0) {
        update_event(at, true);
    }
    if (uev && spec_.advanced) {
        rep_cnt_ = rcr_active_;
    }
    if (wrap_up) {
        cnt_ = 0;
    } else if (!centre) {
        cnt_ = arr_active_;  // down-counting restarts from the (new) auto-reload value
    } else if (!down_) {
        cnt_ = reached_top;
        down_ = true;
    } else {
        cnt_ = 0;
        down_ = false;
    }
    // One-pulse mode: the counter stops at the update event, its PWM references compared
    // with the count it stops at.
    if (uev && (cr1_ & CR1_OPM) != 0) {
        refresh_levels(at);
        cr1_ &= ~CR1_CEN;
        if (mms() == MmsEnable) {
            set_trgo(false, cycle_of(at));
        }
    }
    return uev;
}

void Timer::update_event(Tick at, bool from_counter)
{
    // The buffered registers reach their active copies only here.
    psc_active_ = psc_;
    if ((cr1_ & CR1_ARPE) != 0) {
        arr_active_ = arr_;
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if (compare_preloaded(ch)) {
            ccr_active_[ch] = ccr(ch);
        }
    }
    if (spec_.advanced) {
        rcr_active_ = RCR_REP.get(stored(RCR));
    }
    // With URS set only the counter's overflow or underflow raises the flag.
    if (from_counter || (cr1_ & CR1_URS) == 0) {
        sr_ |= SR_UIF;
    }
    ++updates_;
    const Cycle when = cycle_of(at);
    if (mms() == MmsUpdate) {
        pulse_trgo(when);
    }
    dma_event(DmaRequest::Update, when);
    if ((cr2_ & CR2_CCDS) != 0) {
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            dma_event(static_cast<DmaRequest>(ch + 1), when);  // CCx requests sent at the update
        }
    }
    // Automatic output enable: MOE comes back at the update unless the break is active.
    if (spec_.advanced && (stored(BDTR) & BDTR_AOE) != 0 && !break_active() && (stored(BDTR) & BDTR_MOE) == 0) {
        stored(BDTR) |= BDTR_MOE;
        refresh_outputs(when);
    }
}

// UG, or the slave's reset mode: the counter and the prescaler's counter start again, and
// the registers update unless UDIS forbids it.
void Timer::reinitialise(Tick at, bool from_software)
{
    psc_cnt_ = 0;
    if ((cr1_ & CR1_UDIS) == 0) {
        update_event(at, false);
    }
    if (spec_.advanced) {
        rep_cnt_ = rcr_active_;
    }
    if (centre_aligned()) {
        cnt_ = 0;
        down_ = false;
    } else {
        cnt_ = down_ ? arr_active_ : 0;
    }
    if (mms() == MmsReset) {
        pulse_trgo(from_software ? sched_.now() : cycle_of(at));
    }
}

bool Timer::compare_flag_counts(bool down) const
{
    switch (CR1_CMS.get(cr1_)) {
    case 1: return down;
    case 2: return !down;
    default: return true;
    }
}

void Timer::on_match(unsigned ch, Tick at, bool counting_down)
{
    if (!compare_enabled(ch)) {
        return;
    }
    const bool flag = compare_flag_counts(counting_down);
    if (flag) {
        sr_ |= SR_CC1IF << ch;
        cc_dma_event(ch, cycle_of(at));
    }
    switch (mode(ch)) {
    case OutputCompareMode::ActiveOnMatch: set_ocref(ch, true, at); break;
    case OutputCompareMode::InactiveOnMatch: set_ocref(ch, false, at); break;
    case OutputCompareMode::Toggle: set_ocref(ch, !ocref_[ch], at); break;
    default: break;
    }
    if (ch == 0 && flag && mms() == MmsComparePulse) {
        pulse_trgo(cycle_of(at));
    }
}

// OCxREF of the level-driven modes from the count as it stands. PWM mode 1 counting up is
// active while CNT < CCRx, counting down while CNT <= CCRx; PWM mode 2 is its inverse. The
// comparison follows the counting: while the counter is stopped its reference holds; only a
// switch of OCxM from frozen to a PWM mode compares at once (see CCMRx).
void Timer::refresh_levels(Tick at)
{
    const bool enabled = (cr1_ & CR1_CEN) != 0;
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if (!compare_enabled(ch)) {
            continue;
        }
        const OutputCompareMode m = mode(ch);
        switch (m) {
        case OutputCompareMode::ForceInactive: set_ocref(ch, false, at); break;
        case OutputCompareMode::ForceActive: set_ocref(ch, true, at); break;
        case OutputCompareMode::Pwm1:
        case OutputCompareMode::Pwm2:
            if (enabled) {
                set_ocref(ch, pwm_level(ch), at);
            }
            break;
        default: break;
        }
    }
}

bool Timer::pwm_level(unsigned ch) const
{
    const std::uint32_t v = ccr_active_[ch];
    const bool active = down_ ? cnt_ <= v : cnt_ < v;
    return mode(ch) == OutputCompareMode::Pwm1 ? active : !active;
}

void Timer::set_ocref(unsigned ch, bool level, Tick at)
{
    if (ocref_[ch] == level) {
        return;
    }
    ocref_[ch] = level;
    const Cycle when = cycle_of(at);
    trace_unit(TraceEvent::Tim2OcRef, when, (ch + 1) << 1 | (level ? 1u : 0u));
    if (listeners_[ch]) {
        listeners_[ch](level, when);
    }
    deliver(static_cast<Signal>(ch), level, when);
    if (trgo_follows(ch)) {
        set_trgo(level, when);
    }
    dead_time_edge(ch, level, when);
    refresh_outputs(when);
}

void Timer::deliver(Signal s, bool level, Cycle when)
{
    for (const Tap& t : taps_) {
        if (t.signal == s) {
            t.slave->itr_input(t.itr, level, when);
        }
    }
}

void Timer::set_trgo(bool level, Cycle when)
{
    if (trgo_ == level) {
        return;
    }
    trgo_ = level;
    if (listeners_[4]) {
        listeners_[4](level, when);
    }
    deliver(Signal::Trgo, level, when);
}

void Timer::pulse_trgo(Cycle when)
{
    if (trgo_) {
        return;
    }
    if (listeners_[4]) {
        listeners_[4](true, when);
        listeners_[4](false, when);
    }
    deliver(Signal::Trgo, true, when);
    deliver(Signal::Trgo, false, when);
}

bool Timer::trgo_listened() const
{
    if (listeners_[4]) {
        return true;
    }
    return std::any_of(taps_.begin(), taps_.end(), [](const Tap& t) { return t.slave->wants_itr(t.itr); });
}

unsigned Timer::tapped_signals() const
{
    unsigned m = 0;
    for (const Tap& t : taps_) {
        if (t.slave->wants_itr(t.itr)) {
            m |= 1u << static_cast<unsigned>(t.signal);
        }
    }
    return m;
}

// ---------------------------------------------------------------------------------------
// Slave-mode controller and inputs

int Timer::itr_wanted() const
{
    if (!spec_.slave) {
        return -1;
    }
    ItrMemo& m = itr_memo_;
    if (!m.valid || m.smcr != smcr_ || m.cr2 != cr2_ || m.ccmr1 != ccmr1_ || m.ccmr2 != ccmr2_) {
        m = ItrMemo{smcr_, cr2_, ccmr1_, ccmr2_, work_out_itr_wanted(), true};
    }
    return m.itr;
}

int Timer::work_out_itr_wanted() const
{
    const auto n = static_cast<int>(trigger_select());
    if (sms() >= SmsReset || (cr2_ & CR2_CCUS) != 0) {
        return n;
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if (ccmr_ccs(ch).get(ccmr(ch / 2)) == 3) {
            return n;  // a capture on TRC
        }
    }
    return -1;
}

void Timer::connect_slave(Signal s, Timer& slave, unsigned itr)
{
    taps_.push_back({s, &slave, itr});
    slave.upstream_[itr].master = this;
}

void Timer::itr_input(unsigned n, bool level, Cycle when)
{
    if (!spec_.slave || trigger_select() != n) {
        return;
    }
    trgi_changed(level, when);
}

bool Timer::ti_effective(unsigned i) const
{
    if (i == 0 && (cr2_ & CR2_TI1S) != 0) {
        return ti_raw_[0] != ti_raw_[1] ? !ti_raw_[2] : ti_raw_[2];
    }
    return ti_raw_[i];
}

bool Timer::fp_level(unsigned i) const { return ti_filtered_[i] != ((ccer_active_ & ccer_ccp(i)) != 0); }

bool Timer::current_trgi() const
{
    const unsigned ts = trigger_select();
    if (ts < 4) {
        return upstream_[ts].master != nullptr && upstream_[ts].master->trgo_;
    }
    switch (ts) {
    case TsTi1Fp1: return fp_level(0);
    case TsTi2Fp2: return fp_level(1);
    case TsEtrf: return etrf_;
    default: return false;
    }
}

void Timer::trgi_changed(bool level, Cycle when)
{
    sync_to(when);
    const bool rising = level && !trgi_;
    const bool changed = level != trgi_;
    trgi_ = level;
    if (!changed) {
        return;
    }
    edge_time_ = when;
    const Tick at = tick_;
    switch (sms()) {
    case SmsReset:
        if (rising) {
            sr_ |= SR_TIF;
            reinitialise(at, false);
            refresh_levels(at);
        }
        break;
    case SmsGated:
        sr_ |= SR_TIF;
        gate_open_ = level;
        if (mms() == MmsEnable) {
            set_trgo(counting(), when);
        }
        break;
    case SmsTrigger:
        if (rising) {
            sr_ |= SR_TIF;
            if ((cr1_ & CR1_CEN) == 0) {
                cr1_ |= CR1_CEN;
                if (mms() == MmsEnable) {
                    set_trgo(true, when);
                }
                refresh_levels(at);
            }
        }
        break;
    case SmsExternalClock1:
        if (rising && !(spec_.external_trigger && (smcr_ & SMCR_ECE) != 0)) {
            sr_ |= SR_TIF;
            clock_edge(when, down_);
        }
        break;
    default: break;
    }
    // The trigger event (TIF) asks for its DMA request too.
    if (sms() >= SmsReset && (sms() == SmsGated || rising)) {
        dma_event(DmaRequest::Trigger, when);
    }
    // Captures on TRC (CCxS = 11) take the trigger's rising edge.
    if (rising) {
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            if (ccmr_ccs(ch).get(ccmr(ch / 2)) == 3) {
                capture(ch, when);
            }
        }
        if (spec_.advanced && (cr2_ & CR2_CCPC) != 0 && (cr2_ & CR2_CCUS) != 0) {
            commutation(when);
        }
    }
    after_change();
}

// One edge of CK_PSC from an external clock or the encoder: one tick of the prescaler.
void Timer::clock_edge(Cycle when, bool down)
{
    edge_time_ = when;
    if (encoder()) {
        down_ = down;
    }
    if (counting()) {
        advance_to(tick_ + 1);
    } else {
        ++tick_;
    }
}

std::uint64_t Timer::dts_hz() const
{
    const unsigned ckd = CR1_CKD.get(cr1_);
    return hz_ >> std::min(ckd, 2u);
}

// The moment a filter that samples at its clock sees `samples` samples in a row at a level
// that arrived at `when`.
Cycle Timer::filter_delay(unsigned code, Cycle when) const
{
    const FilterCode& f = kFilters[code & 15u];
    const std::uint64_t fs = (f.from_dts ? dts_hz() : hz_) / f.divider;
    if (fs == 0) {
        return kNever;
    }
    const Cycle base = std::min(when, epoch_cycle_);
    const std::uint64_t first = time_to_cycles(when - base, fs) + 1;
    return base + cycles_to_time(first + f.samples - 1, fs);
}

void Timer::set_channel_input(unsigned channel, bool level, Cycle when)
{
    const unsigned i = channel - 1;
    if (i >= spec_.channels) {
        return;
    }
    ti_raw_[i] = level;
    ti_raw_changed(i, when);
    if (i == 1 || i == 2) {
        ti_raw_changed(0, when);  // TI1 is the three inputs' XOR with TI1S
    }
    after_change();
}

void Timer::ti_raw_changed(unsigned i, Cycle when)
{
    const bool level = ti_effective(i);
    if (ti_pending_[i] != 0) {
        if (ti_pending_level_[i] == level) {
            return;
        }
        sched_.cancel(ti_pending_[i]);
        ti_pending_[i] = 0;
    }
    if (level == ti_filtered_[i]) {
        return;
    }
    const bool input = ccmr_ccs(i).get(ccmr(i / 2)) != 0;
    const unsigned code = input ? ccmr_icf(i).get(ccmr(i / 2)) : 0u;
    if (code == 0) {
        ti_filtered_changed(i, level, when);
        return;
    }
    const Cycle at = filter_delay(code, when);
    if (at == kNever) {
        return;
    }
    ti_pending_level_[i] = level;
    ti_pending_[i] = sched_.post(at, [this, i, level, at] {
        ti_pending_[i] = 0;
        sync_upstream();
        ti_filtered_changed(i, level, at);
        after_change();
    });
}

void Timer::ti_filtered_changed(unsigned i, bool level, Cycle when)
{
    sync_to(when);
    edge_time_ = when;
    const bool fp_before = fp_level(i);
    ti_filtered_[i] = level;
    // The capture channels on this input: ICx from TIx (CCxS = 01) or from its pair's input
    // (10), each with its own edge selection.
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        const unsigned ccs = ccmr_ccs(ch).get(ccmr(ch / 2));
        const unsigned source = ccs == 1 ? ch : ccs == 2 ? (ch ^ 1u) : 4u;
        if (source != i) {
            continue;
        }
        const bool p = (ccer_active_ & ccer_ccp(ch)) != 0;
        const bool np = (ccer_active_ & ccer_ccnp(ch)) != 0;
        // CCxNP/CCxP: 00 rising edges, 01 falling edges, 11 both (10 is reserved).
        const bool takes = np ? p : (level != p);
        if (!takes) {
            continue;
        }
        const unsigned every = 1u << ccmr_icpsc(ch).get(ccmr(ch / 2));
        if (++ic_events_[ch] >= every) {
            ic_events_[ch] = 0;
            capture(ch, when);
        }
    }
    const bool fp = fp_level(i);
    // The encoder interface counts each edge of TI1FP1 and/or TI2FP2, up or down by the
    // level of the other one.
    if (encoder() && i < 2 && fp != fp_before) {
        const unsigned m = sms();
        const bool counts = (i == 0 && m != SmsEncoder2) || (i == 1 && m != SmsEncoder1);
        if (counts) {
            const bool other = fp_level(i ^ 1u);
            const bool up = i == 0 ? (fp != other) : (fp == other);
            clock_edge(when, !up);
        }
    }
    if (spec_.slave) {
        const unsigned ts = trigger_select();
        if (ts == TsTi1Edge && i == 0) {
            trgi_changed(true, when);
            trgi_changed(false, when);
        } else if ((ts == TsTi1Fp1 && i == 0) || (ts == TsTi2Fp2 && i == 1)) {
            trgi_changed(fp, when);
        }
    }
}

void Timer::capture(unsigned ch, Cycle when)
{
    if ((ccer_active_ & ccer_cce(ch)) == 0) {
        return;
    }
    if ((sr_ & (SR_CC1IF << ch)) != 0) {
        sr_ |= SR_CC1OF << ch;
    }
    ccr(ch) = cnt_;
    sr_ |= SR_CC1IF << ch;
    cc_dma_event(ch, when);
    if (ch == 0 && mms() == MmsComparePulse) {
        pulse_trgo(when);
    }
}

void Timer::set_etr_input(bool level, Cycle when)
{
    if (!spec_.external_trigger) {
        return;
    }
    sync_upstream();
    sync_to(when);
    const bool before = etr_raw_ != ((smcr_ & SMCR_ETP) != 0);
    etr_raw_ = level;
    const bool now = etr_raw_ != ((smcr_ & SMCR_ETP) != 0);
    if (now != before) {
        // The prescaler passes one rising edge in 1, 2, 4 or 8.
        const unsigned every = 1u << SMCR_ETPS.get(smcr_);
        if (now) {
            if (++etr_count_ >= every) {
                etr_count_ = 0;
                etr_prescaled_ = true;
            }
        } else {
            etr_prescaled_ = false;
        }
        etr_changed(when);
    }
    after_change();
}

void Timer::etr_changed(Cycle when)
{
    const bool level = etr_prescaled_;
    if (etr_pending_ != 0) {
        sched_.cancel(etr_pending_);
        etr_pending_ = 0;
    }
    if (level == etrf_) {
        return;
    }
    const unsigned code = SMCR_ETF.get(smcr_);
    if (code == 0) {
        etrf_changed(level, when);
        return;
    }
    const Cycle at = filter_delay(code, when);
    if (at == kNever) {
        return;
    }
    etr_pending_ = sched_.post(at, [this, level, at] {
        etr_pending_ = 0;
        etrf_changed(level, at);
        after_change();
    });
}

void Timer::etrf_changed(bool level, Cycle when)
{
    sync_to(when);
    const bool rising = level && !etrf_;
    etrf_ = level;
    if (rising && (smcr_ & SMCR_ECE) != 0) {
        clock_edge(when, down_);
    }
    if (spec_.slave && trigger_select() == TsEtrf) {
        trgi_changed(level, when);
    }
}

void Timer::set_break_input(bool level, Cycle when)
{
    if (!spec_.advanced) {
        return;
    }
    sync_to(when);
    break_raw_ = level;
    break_changed(when);
    after_change();
}

bool Timer::break_active() const
{
    const std::uint32_t bdtr = stored(BDTR);
    return (bdtr & BDTR_BKE) != 0 && break_raw_ == ((bdtr & BDTR_BKP) != 0);
}

// The break clears MOE at once, whatever the clock, and holds it cleared while active.
void Timer::break_changed(Cycle when)
{
    if (break_active()) {
        sr_ |= SR_BIF;
        stored(BDTR) &= ~BDTR_MOE;
        refresh_outputs(when);
    }
}

bool Timer::set_input(const std::string& signal, bool level, Cycle when)
{
    const std::string prefix = std::string(name()) + "_";
    if (signal.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string s = signal.substr(prefix.size());
    if (s.size() == 3 && s[0] == 'C' && s[1] == 'H' && s[2] >= '1' && s[2] < static_cast<char>('1' + spec_.channels)) {
        sync_upstream();
        set_channel_input(static_cast<unsigned>(s[2] - '0'), level, when);
        return true;
    }
    if (s == "ETR" && spec_.external_trigger) {
        set_etr_input(level, when);
        return true;
    }
    if (s == "BKIN" && spec_.advanced) {
        set_break_input(level, when);
        return true;
    }
    return false;
}

std::vector<std::string> Timer::output_names() const { return output_names_; }

std::vector<std::string> Timer::input_names() const
{
    std::vector<std::string> names;
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        names.push_back(std::string(name()) + "_CH" + std::to_string(ch + 1));
    }
    if (spec_.external_trigger) {
        names.push_back(std::string(name()) + "_ETR");
    }
    if (spec_.advanced) {
        names.push_back(std::string(name()) + "_BKIN");
    }
    return names;
}

SignalOut* Timer::output(const std::string& signal)
{
    for (std::size_t i = 0; i < output_names_.size(); ++i) {
        if (output_names_[i] == signal) {
            // Something listens from now on: the counter posts its edges.
            sync();
            after_change();
            return &outputs_[i];
        }
    }
    return nullptr;
}

SignalOut* Timer::output_enable(const std::string& signal)
{
    for (std::size_t i = 0; i < output_names_.size(); ++i) {
        if (output_names_[i] == signal) {
            return &enables_[i];
        }
    }
    return nullptr;
}

bool Timer::output_driven(const std::string& signal) const
{
    for (std::size_t i = 0; i < output_names_.size(); ++i) {
        if (output_names_[i] == signal) {
            return driven_[i];
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Output stage

Cycle Timer::dead_time() const
{
    if (!spec_.advanced) {
        return 0;
    }
    const unsigned dtg = BDTR_DTG.get(stored(BDTR));
    std::uint64_t units = 0;  // in tDTS
    if ((dtg & 0x80u) == 0) {
        units = dtg;
    } else if ((dtg & 0xC0u) == 0x80u) {
        units = (64 + (dtg & 0x3Fu)) * 2;
    } else if ((dtg & 0xE0u) == 0xC0u) {
        units = (32 + (dtg & 0x1Fu)) * 8;
    } else {
        units = (32 + (dtg & 0x1Fu)) * 16;
    }
    const std::uint64_t dts = dts_hz();
    return dts == 0 || units == 0 ? 0 : cycles_to_time(units, dts);
}

// The dead-time generator: OCx follows OCxREF's rising edge and OCxN its falling edge each
// after the dead time, the other output going inactive at once; a pulse shorter than the
// dead time never reaches its output.
void Timer::dead_time_edge(unsigned ch, bool ref, Cycle when)
{
    if (!spec_.advanced || ch >= 3) {
        dt_p_[ch] = ref;
        dt_n_[ch] = !ref;
        return;
    }
    if (dt_pending_[ch] != 0) {
        sched_.cancel(dt_pending_[ch]);
        dt_pending_[ch] = 0;
    }
    const Cycle dt = dead_time();
    if (ref) {
        dt_n_[ch] = false;
    } else {
        dt_p_[ch] = false;
    }
    if (dt == 0) {
        (ref ? dt_p_ : dt_n_)[ch] = true;
        return;
    }
    dt_p_next_[ch] = ref;
    dt_pending_[ch] = sched_.post(when + dt, [this, ch, ref, when, dt] {
        dt_pending_[ch] = 0;
        (ref ? dt_p_ : dt_n_)[ch] = true;
        refresh_outputs(when + dt);
    });
}

// Each output's level and whether the timer drives it, from OCxREF, the channel enables and
// polarities and, on an advanced timer, MOE, OSSR, OSSI and the idle levels.
void Timer::refresh_outputs(Cycle when)
{
    const std::uint32_t ccer = ccer_active_;
    if (!spec_.advanced) {
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            const bool on = compare_enabled(ch) && (ccer & ccer_cce(ch)) != 0;
            driven_[ch] = on;
            enables_[ch].drive(on, when);
            outputs_[ch].drive(on && (ocref_[ch] != ((ccer & ccer_ccp(ch)) != 0)), when);
        }
        return;
    }
    const std::uint32_t bdtr = stored(BDTR);
    const bool moe = (bdtr & BDTR_MOE) != 0;
    const bool ossr = (bdtr & BDTR_OSSR) != 0;
    const bool ossi = (bdtr & BDTR_OSSI) != 0;
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        const bool has_n = ch < 3;
        const bool e = compare_enabled(ch) && (ccer & ccer_cce(ch)) != 0;
        const bool ne = has_n && compare_enabled(ch) && (ccer & ccer_ccne(ch)) != 0;
        const bool p = (ccer & ccer_ccp(ch)) != 0;
        const bool np = has_n && (ccer & ccer_ccnp(ch)) != 0;
        bool oc = false;
        bool ocn = false;
        bool oc_driven = false;
        bool ocn_driven = false;
        if (moe) {
            if (e && ne) {
                oc = dt_p_[ch] != p;
                ocn = dt_n_[ch] != np;
                oc_driven = ocn_driven = true;
            } else {
                if (e) {
                    oc = ocref_[ch] != p;
                    oc_driven = true;
                } else if (ossr && ne) {
                    oc = p;  // off state: inactive
                    oc_driven = true;
                }
                if (ne) {
                    ocn = ocref_[ch] != np;
                    ocn_driven = true;
                } else if (ossr && e && has_n) {
                    ocn = np;
                    ocn_driven = true;
                }
            }
        } else if (ossi && (e || ne)) {
            // Idle state: the levels OISx and OISxN.
            oc = (cr2_ & cr2_ois(ch)) != 0;
            ocn = has_n && (cr2_ & cr2_oisn(ch)) != 0;
            oc_driven = true;
            ocn_driven = has_n;
        }
        driven_[ch] = oc_driven;
        enables_[ch].drive(oc_driven, when);
        outputs_[ch].drive(oc_driven && oc, when);
        if (has_n) {
            const std::size_t n = spec_.channels + ch;
            driven_[n] = ocn_driven;
            enables_[n].drive(ocn_driven, when);
            outputs_[n].drive(ocn_driven && ocn, when);
        }
    }
}

// COM: the preloaded channel enables and output modes take effect together.
void Timer::commutation(Cycle when)
{
    sr_ |= SR_COMIF;
    dma_event(DmaRequest::Com, when);
    ccer_active_ = stored(CCER);
    ccmr_active_[0] = ccmr(0);
    if (spec_.channels > 2) {
        ccmr_active_[1] = ccmr(1);
    }
    refresh_levels(tick_);
    refresh_outputs(when);
}

void Timer::lock_protect(std::uint32_t offset, std::uint32_t& writable) const
{
    if (!spec_.advanced) {
        return;
    }
    const unsigned level = lock_level();
    if (level >= 1) {
        if (offset == BDTR) {
            writable &= ~(BDTR_DTG | BDTR_BKE | BDTR_BKP | BDTR_AOE);
        }
        if (offset == CR2) {
            writable &= ~std::uint32_t{CR2_OIS};
        }
    }
    if (level >= 2) {
        if (offset == CCER) {
            for (unsigned ch = 0; ch < 4; ++ch) {
                writable &= ~(ccer_ccp(ch) | ccer_ccnp(ch));
            }
        }
        if (offset == BDTR) {
            writable &= ~(BDTR_OSSR | BDTR_OSSI);
        }
    }
    if (level >= 3 && (offset == CCMR1 || offset == CCMR2)) {
        for (unsigned ch = 0; ch < 2; ++ch) {
            writable &= ~(ccmr_ocm(ch) | ccmr_ocpe(ch));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Registers

std::uint32_t Timer::read_sr(std::uint32_t) { return sr_; }

std::uint32_t Timer::read_cr1(std::uint32_t)
{
    // DIR is the counter's direction, set by the hardware in the centre-aligned and encoder modes.
    if (centre_aligned() || encoder()) {
        return down_ ? (cr1_ | CR1_DIR) : (cr1_ & ~CR1_DIR);
    }
    return cr1_;
}

std::uint32_t Timer::read_cnt(std::uint32_t)
{
    trace_unit(TraceEvent::Tim2CntRead, sched_.now(), cnt_);
    return cnt_;
}

std::uint32_t Timer::read_ccr(const DeclaredRegister& r, std::uint32_t)
{
    const unsigned ch = (r.offset - CCR1) / 4;
    if (!compare_enabled(ch)) {
        sr_ &= ~(SR_CC1IF << ch);  // reading a capture clears its flag
    }
    return stored(r.offset);
}

bool Timer::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    if (r.offset >= CCR1 && r.offset <= CCR4) {
        value = stored(r.offset);
        return true;
    }
    return false;
}

std::uint32_t Timer::read_dmar(std::uint32_t)
{
    unmodelled("DMA burst access (DMAR)");
    return 0;
}

void Timer::write_dmar(std::uint32_t, std::uint32_t) { unmodelled("DMA burst access (DMAR)"); }

// TIM2's ITR1, TIM5's channel 4 and TIM11's channel 1 can be taken from other sources of the
// chip (the USB OTG start of frame, LSI, LSE, the RTC wake-up, HSE / 32); none of them is
// connected here, so a remap is refused rather than left reading the pin.
void Timer::write_or(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    if (stored(OR) != 0) {
        unmodelled("input remap (OR = " + std::to_string(stored(OR)) + "): its internal sources are not connected");
    }
}

void Timer::write_cr1(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t old = cr1_;
    std::uint32_t w = r.writable;
    // DIR is read-only in the centre-aligned and encoder modes; CMS cannot leave edge-aligned
    // mode while the counter runs.
    if (centre_aligned() || encoder()) {
        w &= ~std::uint32_t{CR1_DIR};
    }
    cr1_ = merge(cr1_, value, mask, w);
    if ((cr1_ & CR1_ARPE) == 0) {
        arr_active_ = arr_;
    }
    if (!centre_aligned() && !encoder()) {
        down_ = (cr1_ & CR1_DIR) != 0;
    }
    if (((old ^ cr1_) & CR1_CEN) != 0 && mms() == MmsEnable) {
        set_trgo(counting() || ((cr1_ & CR1_CEN) != 0 && sms() != SmsGated), sched_.now());
    }
    if (((old ^ cr1_) & CR1_CKD) != 0 && CR1_CKD.get(cr1_) == 3) {
        unmodelled("clock division CR1 CKD = 11 (reserved)");
    }
    refresh_levels(tick_);
    refresh_outputs(sched_.now());
}

void Timer::write_cr2(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t w = r.writable;
    lock_protect(CR2, w);
    const std::uint32_t old = cr2_;
    cr2_ = merge(cr2_, value, mask, w);
    const Cycle now = sched_.now();
    if (mms() == MmsEnable) {
        set_trgo(counting() || ((cr1_ & CR1_CEN) != 0 && sms() != SmsGated), now);
    } else if (mms() >= MmsOc1Ref) {
        set_trgo(ocref_[mms() - MmsOc1Ref], now);
    } else {
        set_trgo(false, now);  // reset, update and compare pulse: TRGO only pulses
    }
    if (((old ^ cr2_) & CR2_TI1S) != 0) {
        ti_raw_changed(0, now);
    }
    if (spec_.advanced && (cr2_ & CR2_CCPC) == 0) {
        ccer_active_ = stored(CCER);
        ccmr_active_[0] = ccmr(0);
        ccmr_active_[1] = spec_.channels > 2 ? ccmr(1) : 0;
    }
    refresh_outputs(now);
}

void Timer::write_smcr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    const bool was_external = external_clock();
    smcr_ = merge(smcr_, value, mask, r.writable);
    if (external_clock() != was_external) {
        new_epoch();
    }
    // The trigger input takes the selected signal's level as it stands; only later changes
    // are edges.
    trgi_ = current_trgi();
    gate_open_ = sms() == SmsGated && trgi_;
    if (!spec_.external_trigger && (encoder() || trigger_select() == TsEtrf)) {
        unmodelled(std::string("SMCR ") + (encoder() ? "SMS encoder modes" : "TS = ETRF") +
                   " (reserved on a timer without ETR and encoder interface)");
    }
    if (sms() >= SmsReset && trigger_select() < 4 && spec_.itr[trigger_select()] == nullptr) {
        unmodelled("trigger input ITR" + std::to_string(trigger_select()) +
                   " (SMCR TS): nothing drives it on this chip");
    }
    if (sms() == SmsGated && trigger_select() == TsTi1Edge) {
        unmodelled("gated mode on TI1F_ED (SMCR SMS = 101, TS = 100): the manual excludes it");
    }
    if (mms() == MmsEnable) {
        set_trgo(counting(), sched_.now());
    }
    for (unsigned n = 0; n < 4; ++n) {
        if (upstream_[n].master != nullptr) {
            upstream_[n].master->after_change();
        }
    }
}

void Timer::write_dier(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    drop_disabled_dma_requests(sched_.now());
    report_unmodelled_modes();
}

namespace {
constexpr Field dma_enable(Timer::DmaRequest r)
{
    switch (r) {
    case Timer::DmaRequest::Update: return Timer::DIER_UDE;
    case Timer::DmaRequest::Com: return Timer::DIER_COMDE;
    case Timer::DmaRequest::Trigger: return Timer::DIER_TDE;
    default: return bit(Timer::DIER_CCDE.pos + static_cast<unsigned>(r) - 1);
    }
}
}  // namespace

// A request goes up at its event while its enable is set and stays up until the DMA
// controller takes an item for it.
void Timer::dma_event(DmaRequest r, Cycle when)
{
    const auto m = static_cast<std::uint8_t>(1u << static_cast<unsigned>(r));
    if (!dma_ || (dier_ & dma_enable(r)) == 0 || (dma_pending_ & m) != 0) {
        return;
    }
    dma_pending_ |= m;
    dma_(r, true, when);
}

void Timer::cc_dma_event(unsigned ch, Cycle when)
{
    if ((cr2_ & CR2_CCDS) == 0) {
        dma_event(static_cast<DmaRequest>(ch + 1), when);
    }
}

void Timer::dma_acknowledge(DmaRequest r, Cycle when)
{
    const auto m = static_cast<std::uint8_t>(1u << static_cast<unsigned>(r));
    if ((dma_pending_ & m) != 0) {
        dma_pending_ &= static_cast<std::uint8_t>(~m);
        if (dma_) {
            dma_(r, false, when);
        }
    }
}

void Timer::drop_disabled_dma_requests(Cycle when)
{
    for (unsigned i = 0; i < 7; ++i) {
        const auto r = static_cast<DmaRequest>(i);
        if (dma_requested(r) && (dier_ & dma_enable(r)) == 0) {
            dma_acknowledge(r, when);
        }
    }
}

void Timer::write_sr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    sr_ &= ~(~value & mask & r.clear_by_0);
}

void Timer::write_egr(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t v = value & mask;
    const Cycle now = sched_.now();
    if ((v & EGR_UG) != 0) {
        reinitialise(tick_, true);
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if ((v & (EGR_CC1G << ch)) != 0) {
            // A capture by software in input mode; a compare flag in output mode.
            if (!compare_enabled(ch)) {
                capture(ch, now);
            } else {
                sr_ |= SR_CC1IF << ch;
                cc_dma_event(ch, now);
            }
        }
    }
    if ((v & EGR_TG) != 0 && spec_.slave) {
        sr_ |= SR_TIF;
        dma_event(DmaRequest::Trigger, now);
    }
    if (spec_.advanced) {
        if ((v & EGR_COMG) != 0 && (cr2_ & CR2_CCPC) != 0) {
            commutation(now);
        } else if ((v & EGR_COMG) != 0) {
            sr_ |= SR_COMIF;
        }
        if ((v & EGR_BG) != 0) {
            sr_ |= SR_BIF;
            stored(BDTR) &= ~BDTR_MOE;
            refresh_outputs(now);
        }
    }
    refresh_levels(tick_);
}

void Timer::write_ccmr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    const unsigned i = (r.offset - CCMR1) / 4;
    const OutputCompareMode was[2] = {mode(2 * i), mode(2 * i + 1)};
    std::uint32_t w = r.writable;
    lock_protect(r.offset, w);
    ccmr(i) = merge(ccmr(i), value, mask, w);
    const bool preloaded = spec_.advanced && (cr2_ & CR2_CCPC) != 0;
    if (!preloaded) {
        ccmr_active_[i] = ccmr(i);
    } else {
        // OCxM waits for the commutation on the channels with complementary outputs;
        // everything else takes effect at once.
        std::uint32_t held = 0;
        for (unsigned ch = 2 * i; ch < 2 * i + 2 && ch < 3; ++ch) {
            held |= ccmr_ocm(ch);
        }
        ccmr_active_[i] = (ccmr(i) & ~held) | (ccmr_active_[i] & held);
    }
    for (unsigned ch = 2 * i; ch < 2 * i + 2 && ch < spec_.channels; ++ch) {
        if (!compare_preloaded(ch)) {
            ccr_active_[ch] = ccr(ch);
        }
    }
    refresh_levels(tick_);
    // A switch from frozen to a PWM mode compares CNT with CCRx at once, also while the
    // counter is stopped: with CCR4 = 0, PWM mode 2 raises OC4REF before CEN is set.
    for (unsigned ch = 2 * i; ch < 2 * i + 2 && ch < spec_.channels; ++ch) {
        const OutputCompareMode m = mode(ch);
        if (compare_enabled(ch) && was[ch % 2] == OutputCompareMode::Frozen &&
            (m == OutputCompareMode::Pwm1 || m == OutputCompareMode::Pwm2)) {
            set_ocref(ch, pwm_level(ch), tick_);
        }
        if (!compare_enabled(ch)) {
            ti_raw_changed(ch, sched_.now());
        }
    }
    report_unmodelled_modes();
    refresh_outputs(sched_.now());
}

void Timer::write_ccer(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t w = r.writable;
    lock_protect(CCER, w);
    const std::uint32_t old = stored(CCER);
    stored(CCER) = merge(old, value, mask, w);
    const std::uint32_t now_ccer = stored(CCER);
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if ((now_ccer & ccer_cce(ch)) == 0) {
            ic_events_[ch] = 0;  // the input prescaler restarts with the channel
        }
    }
    if (spec_.advanced && (cr2_ & CR2_CCPC) != 0) {
        // CCxE and CCxNE of channels 1 to 3 wait for the commutation.
        std::uint32_t held = 0;
        for (unsigned ch = 0; ch < 3; ++ch) {
            held |= ccer_cce(ch) | ccer_ccne(ch);
        }
        ccer_active_ = (now_ccer & ~held) | (ccer_active_ & held);
    } else {
        ccer_active_ = now_ccer;
    }
    report_unmodelled_modes();
    refresh_outputs(sched_.now());
}

void Timer::write_cnt(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    // Only the count changes: the prescaler's own counter runs on.
    cnt_ = merge(cnt_, value, mask, r.writable);
    refresh_levels(tick_);
}

void Timer::write_arr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    if ((cr1_ & CR1_ARPE) == 0) {
        arr_active_ = arr_;
    }
}

void Timer::write_ccr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    const unsigned ch = (r.offset - CCR1) / 4;
    if (!compare_enabled(ch)) {
        return;  // a capture register is read-only
    }
    store(r, value, mask);
    if (!compare_preloaded(ch)) {
        ccr_active_[ch] = ccr(ch);
    }
    refresh_levels(tick_);
}

void Timer::write_bdtr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t w = r.writable;
    lock_protect(BDTR, w);
    if (lock_written_) {
        w &= ~std::uint32_t{BDTR_LOCK};  // LOCK is written once after a reset
    }
    lock_written_ = true;
    std::uint32_t& bdtr = stored(BDTR);
    bdtr = merge(bdtr, value, mask, w);
    // MOE cannot be set while the break input is active.
    if (break_active()) {
        bdtr &= ~BDTR_MOE;
    }
    refresh_outputs(sched_.now());
}

void Timer::report_unmodelled_modes()
{
    if ((dier_ & DIER_DMA) != 0 && !dma_) {
        unmodelled("DMA requests (DIER UDE, CCxDE, COMDE, TDE): its DMA controller is not part of the board");
    }
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        if (compare_enabled(ch) && (ccmr(ch / 2) & ccmr_occe(ch)) != 0) {
            unmodelled("output compare clear on ETRF (CCMRx OCxCE)");
        }
        const std::uint32_t ccer = stored(CCER);
        if (!compare_enabled(ch) && (ccer & ccer_ccnp(ch)) != 0 && (ccer & ccer_ccp(ch)) == 0) {
            unmodelled("input edge selection CCxNP = 1, CCxP = 0 (reserved)");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Events and interrupts

// `tapped`: tapped_signals(), asked once by the caller.
unsigned Timer::demanded_channels(unsigned tapped) const
{
    unsigned mask = 0;
    const bool trgo = listeners_[4] || (tapped & (1u << static_cast<unsigned>(Signal::Trgo))) != 0;
    for (unsigned ch = 0; ch < spec_.channels; ++ch) {
        const bool irq = ((dier_ & (DIER_CC1IE << ch)) != 0 && (sr_ & (SR_CC1IF << ch)) == 0) ||
                         (dma_ && (dier_ & bit(DIER_CCDE.pos + ch)) != 0);
        // An output only while the timer drives it: a wired but disabled channel posts nothing.
        const bool out = output_watched(ch) || (spec_.advanced && ch < 3 && output_watched(spec_.channels + ch));
        const bool tap = ((tapped >> ch) & 1u) != 0;
        const bool to_trgo = trgo && (trgo_follows(ch) || (ch == 0 && mms() == MmsComparePulse));
        if (irq || listeners_[ch] || out || tap || to_trgo) {
            mask |= 1u << ch;
        }
    }
    return mask;
}

// `tapped` and `channels`: tapped_signals() and demanded_channels(tapped).
bool Timer::update_demanded(unsigned tapped, unsigned channels) const
{
    const bool trgo = listeners_[4] || (tapped & (1u << static_cast<unsigned>(Signal::Trgo))) != 0;
    // In one-pulse mode the update clears CEN, which a program may poll.
    return ((dier_ & DIER_UIE) != 0 && (sr_ & SR_UIF) == 0) || (trgo && mms() != MmsReset) ||
           (dma_ && (dier_ & DIER_UDE) != 0) || (cr1_ & CR1_OPM) != 0 || channels != 0;
}

void Timer::schedule_wake()
{
    Tick w = kNoTick;
    const bool runs = counting() && !external_clock();
    const unsigned tapped = runs ? tapped_signals() : 0;
    const unsigned channels = runs ? demanded_channels(tapped) : 0;
    if (runs && update_demanded(tapped, channels)) {
        // Past the end of the run the shadow registers may change: look again there.
        w = step_tick(run_length());
        for (unsigned ch = 0; ch < spec_.channels; ++ch) {
            if ((channels >> ch) & 1u) {
                const Tick s = steps_to(ccr_active_[ch]);
                if (s != 0) {
                    w = std::min(w, step_tick(s));
                }
            }
        }
    }
    if (wake_ != 0 && w == wake_tick_) {
        return;
    }
    if (wake_ != 0) {
        sched_.cancel(wake_);
        wake_ = 0;
    }
    if (w == kNoTick) {
        return;
    }
    wake_tick_ = w;
    wake_ = sched_.post(cycle_of(w), [this] {
        wake_ = 0;
        sync_upstream();
        advance_to(std::max(tick_, tick_at(sched_.now())));
        after_change();
    });
}

void Timer::after_change()
{
    update_irq();
    schedule_wake();
}

void Timer::update_irq()
{
    const std::uint32_t pending = sr_ & dier_;
    const bool up = (pending & SR_UIF) != 0;
    const bool cc = (pending & SR_CCIF) != 0;
    const bool trg = (pending & (SR_TIF | SR_COMIF)) != 0;
    const bool brk = (pending & SR_BIF) != 0;
    if (same_line(irqs_.up, irqs_.cc) && same_line(irqs_.up, irqs_.trg_com) && same_line(irqs_.up, irqs_.brk)) {
        irqs_.up.set(up || cc || trg || brk);
        return;
    }
    irqs_.up.set(up);
    irqs_.cc.set(cc);
    irqs_.trg_com.set(trg);
    irqs_.brk.set(brk);
}

void Timer::trace_unit(TraceEvent tim2_event, Cycle when, std::uint32_t arg) const
{
    if (unit_ != 0) {
        trace(static_cast<TraceEvent>(static_cast<unsigned>(tim2_event) + unit_ - 2), when, arg);
    }
}

void Timer::connect(Signal s, Listener fn)
{
    sync();
    listeners_[static_cast<unsigned>(s)] = std::move(fn);
    after_change();
}

void Timer::clock_changed()
{
    sync();
    if (!external_clock()) {
        epoch_cycle_ = sched_.now();
        epoch_tick_ = tick_;
    }
    hz_ = clock_ ? clock_() : 0;
    after_change();
}

void Timer::clock_changed_gate(bool on)
{
    (void)on;
    after_change();
}

std::uint32_t Timer::counter()
{
    sync();
    after_change();
    return cnt_;
}

std::uint32_t Timer::active_prescaler()
{
    sync();
    after_change();
    return psc_active_;
}

std::uint32_t Timer::active_auto_reload()
{
    sync();
    after_change();
    return arr_active_;
}

std::uint64_t Timer::update_events()
{
    sync();
    after_change();
    return updates_;
}

bool Timer::counting_down()
{
    sync();
    after_change();
    return down_;
}

bool Timer::output_reference(unsigned channel)
{
    sync();
    after_change();
    return ocref_[(channel - 1) & 3u];
}

}  // namespace f401emu
