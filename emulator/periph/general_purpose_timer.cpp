#include "general_purpose_timer.h"

#include "sim/time_units.h"

#include <algorithm>

namespace f401emu {

namespace {

using Tick = std::uint64_t;
constexpr Tick kNoTick = ~Tick{0};

using T = GeneralPurposeTimer;
constexpr std::uint32_t kCr1Writable =
    T::CR1_CEN | T::CR1_UDIS | T::CR1_URS | T::CR1_OPM | T::CR1_DIR | T::CR1_CMS | T::CR1_ARPE | T::CR1_CKD;
constexpr std::uint32_t kCr2Writable = T::CR2_CCDS | T::CR2_MMS | T::CR2_TI1S;
constexpr std::uint32_t kSmcrWritable =
    T::SMCR_SMS | T::SMCR_TS | T::SMCR_MSM | T::SMCR_ETF | T::SMCR_ETPS | T::SMCR_ECE | T::SMCR_ETP;
constexpr std::uint32_t kDierWritable = T::DIER_UIE | T::DIER_CCIE | T::DIER_TIE | T::DIER_DMA;
constexpr std::uint32_t kSrFlags = T::SR_UIF | T::SR_CCIF | T::SR_TIF | T::SR_CCOF;  // all rc_w0
constexpr std::uint32_t kCcerChannel = T::CCER_CC1E | T::CCER_CC1P | T::CCER_CC1NP;
constexpr std::uint32_t kCcerWritable = kCcerChannel | kCcerChannel << 4 | kCcerChannel << 8 | kCcerChannel << 12;
constexpr std::uint32_t kCcmrChannel = T::CCMR_CCS | T::CCMR_OCFE | T::CCMR_OCPE | T::CCMR_OCM | T::CCMR_OCCE;
constexpr std::uint32_t kCcmrWritable = kCcmrChannel | kCcmrChannel << 8;  // two channels per register

// The timer's registers take half-words and words. The counter-width registers (CNT, ARR,
// CCRx) hold 16 or 32 bits; TIMx_OR exists on TIM2 and TIM5 only.
std::vector<DeclaredRegister> timer_registers(std::uint32_t max, std::uint32_t option_mask)
{
    constexpr Widths kW = Widths::HalfWordAndWord;
    std::vector<DeclaredRegister> r = {
        {.offset = T::CR1, .name = "CR1", .writable = kCr1Writable, .widths = kW, .side_effects = true},
        {.offset = T::CR2, .name = "CR2", .writable = kCr2Writable, .widths = kW, .side_effects = true},
        {.offset = T::SMCR, .name = "SMCR", .writable = kSmcrWritable, .widths = kW, .side_effects = true},
        {.offset = T::DIER, .name = "DIER", .writable = kDierWritable, .widths = kW, .side_effects = true},
        {.offset = T::SR, .name = "SR", .clear_by_0 = kSrFlags, .widths = kW, .side_effects = true},
        {.offset = T::EGR, .name = "EGR", .widths = kW, .side_effects = true},
        {.offset = T::CCMR1, .name = "CCMR1", .writable = kCcmrWritable, .widths = kW, .side_effects = true},
        {.offset = T::CCMR2, .name = "CCMR2", .writable = kCcmrWritable, .widths = kW, .side_effects = true},
        {.offset = T::CCER, .name = "CCER", .writable = kCcerWritable, .widths = kW},
        {.offset = T::CNT,
         .name = "CNT",
         .writable = max,
         .widths = kW,
         .side_effects = true,
         .read_effects = true},  // traced
        {.offset = T::PSC, .name = "PSC", .writable = T::PSC_PSC, .widths = kW},
        {.offset = T::ARR, .name = "ARR", .reset = max, .writable = max, .widths = kW, .side_effects = true},
        {.offset = T::CCR1, .name = "CCR1", .writable = max, .widths = kW, .side_effects = true},
        {.offset = T::CCR2, .name = "CCR2", .writable = max, .widths = kW, .side_effects = true},
        {.offset = T::CCR3, .name = "CCR3", .writable = max, .widths = kW, .side_effects = true},
        {.offset = T::CCR4, .name = "CCR4", .writable = max, .widths = kW, .side_effects = true},
        {.offset = T::DCR, .name = "DCR", .writable = T::DCR_DBA | T::DCR_DBL, .widths = kW},
        {.offset = T::DMAR, .name = "DMAR", .widths = kW, .side_effects = true, .read_effects = true},  // reported
    };
    if (option_mask != 0) {
        r.push_back({.offset = T::OR, .name = "OR", .writable = option_mask, .widths = kW});
    }
    return r;
}

constexpr std::uint32_t counter_max(T::Width w) { return w == T::Width::Bits16 ? 0xFFFFu : 0xFFFFFFFFu; }

// n of "TIMn" for n = 2 to 5, which the trace events tell apart; 0 for any other name.
unsigned timer_unit(const char* name)
{
    const bool tim = name[0] == 'T' && name[1] == 'I' && name[2] == 'M';
    return tim && name[3] >= '2' && name[3] <= '5' && name[4] == '\0' ? static_cast<unsigned>(name[3] - '0') : 0;
}

}  // namespace

void GeneralPurposeTimer::trace_unit(TraceEvent tim2_event, Cycle when, std::uint32_t arg) const
{
    if (unit_ != 0) {
        trace(static_cast<TraceEvent>(static_cast<unsigned>(tim2_event) + unit_ - 2), when, arg);
    }
}

GeneralPurposeTimer::GeneralPurposeTimer(const char* name, Width width, std::uint32_t option_mask, Scheduler& sched,
                                         ClockHz clock, IrqLine irq)
    : RegisterBlock(name, timer_registers(counter_max(width), option_mask)),
      sched_(sched),
      clock_(std::move(clock)),
      irq_(irq),
      max_(counter_max(width)),
      unit_(timer_unit(name))
{
    set_access_hooks(true);
    reset();
}

void GeneralPurposeTimer::reset()
{
    if (wake_ != 0) {
        sched_.cancel(wake_);
        wake_ = 0;
    }
    reset_registers();
    sr_ = 0;
    hz_ = clock_ ? clock_() : 0;
    epoch_cycle_ = sched_.now();
    epoch_tick_ = 0;
    tick_ = 0;
    cnt_ = 0;
    psc_cnt_ = 0;
    psc_active_ = 0;
    arr_active_ = max_;
    ccr_active_.fill(0);
    for (unsigned ch = 0; ch < 4; ++ch) {
        set_ocref(ch, false, tick_);
    }
    set_trgo(false, tick_);
    updates_ = 0;
    update_irq();
}

GeneralPurposeTimer::Tick GeneralPurposeTimer::tick_at(Cycle t) const
{
    if (hz_ == 0 || t <= epoch_cycle_) {
        return epoch_tick_;
    }
    return epoch_tick_ + static_cast<Tick>(time_to_cycles(t - epoch_cycle_, hz_));
}

Cycle GeneralPurposeTimer::cycle_of(Tick tick) const
{
    if (hz_ == 0) {
        return kNever;
    }
    if (tick <= epoch_tick_) {
        return epoch_cycle_;
    }
    return epoch_cycle_ + cycles_to_time(tick - epoch_tick_, hz_);
}

bool GeneralPurposeTimer::counting() const
{
    // The counter is blocked while the active auto-reload value is 0.
    return (cr1_ & CR1_CEN) != 0 && clock_enabled() && hz_ != 0 && arr_active_ != 0;
}

GeneralPurposeTimer::OutputCompareMode GeneralPurposeTimer::mode(unsigned ch) const
{
    return static_cast<OutputCompareMode>((ccmr(ch / 2) >> (8 * (ch % 2) + 4)) & 7u);
}

bool GeneralPurposeTimer::compare_enabled(unsigned ch) const
{
    return ((ccmr(ch / 2) >> (8 * (ch % 2))) & CCMR_CCS) == 0;
}

// The counter counts up to ARR, or to its full width when it was written above ARR; the
// count after the top is 0, with an update event. It steps each time the prescaler's own
// counter passes its active ratio.
GeneralPurposeTimer::Tick GeneralPurposeTimer::overflow_tick() const
{
    const Tick per_count = Tick{psc_active_} + 1;
    const Tick first = per_count - psc_cnt_;
    const std::uint32_t top = cnt_ <= arr_active_ ? arr_active_ : max_;
    return tick_ + first + (Tick{top} - cnt_) * per_count;
}

GeneralPurposeTimer::Tick GeneralPurposeTimer::match_tick(unsigned ch) const
{
    const std::uint32_t v = ccr_active_[ch];
    const std::uint32_t top = cnt_ <= arr_active_ ? arr_active_ : max_;
    if (v == 0 || v <= cnt_ || v > top) {
        return kNoTick;  // a compare value of 0 matches at the overflow
    }
    const Tick per_count = Tick{psc_active_} + 1;
    return tick_ + (per_count - psc_cnt_) + (Tick{v} - cnt_ - 1) * per_count;
}

void GeneralPurposeTimer::step_to(Tick t)
{
    const Tick per_count = Tick{psc_active_} + 1;
    const Tick first = per_count - psc_cnt_;
    const Tick n = t - tick_;
    if (n < first) {
        psc_cnt_ += static_cast<std::uint32_t>(n);
    } else {
        cnt_ += static_cast<std::uint32_t>((n - first) / per_count + 1);
        psc_cnt_ = static_cast<std::uint32_t>((n - first) % per_count);
    }
    tick_ = t;
}

void GeneralPurposeTimer::sync() { advance_to(tick_at(sched_.now())); }

void GeneralPurposeTimer::advance_to(Tick target)
{
    while (tick_ < target && counting()) {
        const Tick overflow = overflow_tick();
        Tick next = overflow;
        unsigned matching = 0;
        for (unsigned ch = 0; ch < 4; ++ch) {
            const Tick m = match_tick(ch);
            if (m < next) {
                next = m;
                matching = 1u << ch;
            } else if (m == next && m != overflow) {
                matching |= 1u << ch;
            }
        }
        if (next > target) {
            step_to(target);
            break;
        }
        if (matching == 0) {
            on_overflow(overflow);
            // Whole periods that nothing listens to pass in one step: each has one update and
            // one match per channel whose compare value lies within the period.
            const bool listened =
                std::any_of(listeners_.begin(), listeners_.end(), [](const Listener& l) { return bool(l); });
            if (!listened && counting() && tick_ < target) {
                const Tick period = (Tick{arr_active_} + 1) * (Tick{psc_active_} + 1);
                const Tick n = (target - tick_) / period;
                if (n > 0) {
                    tick_ += n * period;
                    if ((cr1_ & CR1_UDIS) == 0) {
                        sr_ |= SR_UIF;
                        updates_ += n;
                    }
                    for (unsigned ch = 0; ch < 4; ++ch) {
                        if (!compare_enabled(ch) || ccr_active_[ch] > arr_active_) {
                            continue;
                        }
                        sr_ |= SR_CC1IF << ch;
                        switch (mode(ch)) {
                        case OutputCompareMode::ActiveOnMatch: set_ocref(ch, true, tick_); break;
                        case OutputCompareMode::InactiveOnMatch: set_ocref(ch, false, tick_); break;
                        case OutputCompareMode::Toggle:
                            if ((n & 1u) != 0) {
                                set_ocref(ch, !ocref_[ch], tick_);
                            }
                            break;
                        default: break;
                        }
                    }
                    refresh_levels(tick_);
                }
            }
            continue;
        }
        step_to(next);
        for (unsigned ch = 0; ch < 4; ++ch) {
            if ((matching >> ch) & 1u) {
                on_match(ch, next);
            }
        }
        refresh_levels(next);
    }
    if (tick_ < target) {
        tick_ = target;  // stopped: the count holds
    }
}

void GeneralPurposeTimer::on_overflow(Tick at)
{
    tick_ = at;
    cnt_ = 0;
    psc_cnt_ = 0;
    if ((cr1_ & CR1_UDIS) == 0) {
        update_event(at, true);
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (ccr_active_[ch] == 0) {
            on_match(ch, at);
        }
    }
    refresh_levels(at);
    // One-pulse mode: the counter stops at the update event.
    if ((cr1_ & CR1_OPM) != 0) {
        cr1_ &= ~CR1_CEN;
        if (mms() == MmsEnable) {
            set_trgo(false, at);
        }
    }
}

void GeneralPurposeTimer::update_event(Tick at, bool from_counter)
{
    // The buffered registers reach their active copies only here.
    psc_active_ = psc_;
    if ((cr1_ & CR1_ARPE) != 0) {
        arr_active_ = arr_;
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (compare_preloaded(ch)) {
            ccr_active_[ch] = ccr(ch);
        }
    }
    // With URS set only the counter's overflow raises the flag, not a software update.
    if (from_counter || (cr1_ & CR1_URS) == 0) {
        sr_ |= SR_UIF;
    }
    ++updates_;
    if (mms() == MmsUpdate) {
        pulse_trgo(at);
    }
}

void GeneralPurposeTimer::on_match(unsigned ch, Tick at)
{
    if (!compare_enabled(ch)) {
        return;
    }
    sr_ |= SR_CC1IF << ch;
    switch (mode(ch)) {
    case OutputCompareMode::ActiveOnMatch: set_ocref(ch, true, at); break;
    case OutputCompareMode::InactiveOnMatch: set_ocref(ch, false, at); break;
    case OutputCompareMode::Toggle: set_ocref(ch, !ocref_[ch], at); break;
    default: break;
    }
    if (ch == 0 && mms() == MmsComparePulse) {
        pulse_trgo(at);  // compare pulse
    }
}

// OCxREF of the level-driven modes, from the count as it stands (counting up: PWM mode 1 is
// active while CNT < CCRx, PWM mode 2 while CNT >= CCRx). The PWM comparison follows the
// counting: while the counter is stopped its reference holds (a CCRx or CNT write gives no
// edge); only a switch of OCxM from frozen to a PWM mode compares at once (see CCMRx).
void GeneralPurposeTimer::refresh_levels(Tick at)
{
    const bool enabled = (cr1_ & CR1_CEN) != 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const OutputCompareMode m = mode(ch);
        if (!enabled && is_pwm(m)) {
            continue;
        }
        switch (m) {
        case OutputCompareMode::ForceInactive: set_ocref(ch, false, at); break;
        case OutputCompareMode::ForceActive: set_ocref(ch, true, at); break;
        case OutputCompareMode::Pwm1:
        case OutputCompareMode::Pwm2: set_ocref(ch, pwm_level(ch), at); break;
        default: break;
        }
    }
}

bool GeneralPurposeTimer::pwm_level(unsigned ch) const
{
    return mode(ch) == OutputCompareMode::Pwm1 ? cnt_ < ccr_active_[ch] : cnt_ >= ccr_active_[ch];
}

void GeneralPurposeTimer::set_ocref(unsigned ch, bool level, Tick at)
{
    if (ocref_[ch] == level) {
        return;
    }
    ocref_[ch] = level;
    trace_unit(TraceEvent::Tim2OcRef, cycle_of(at), (ch + 1) << 1 | (level ? 1u : 0u));
    if (listeners_[ch]) {
        listeners_[ch](level, cycle_of(at));
    }
    if (trgo_follows(ch)) {
        set_trgo(level, at);
    }
}

void GeneralPurposeTimer::set_trgo(bool level, Tick at)
{
    if (trgo_ == level) {
        return;
    }
    trgo_ = level;
    if (listeners_[4]) {
        listeners_[4](level, cycle_of(at));
    }
}

void GeneralPurposeTimer::pulse_trgo(Tick at)
{
    if (listeners_[4] && !trgo_) {
        const Cycle when = cycle_of(at);
        listeners_[4](true, when);
        listeners_[4](false, when);
    }
}

unsigned GeneralPurposeTimer::demanded_channels() const
{
    unsigned mask = 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const bool irq = (dier_ & (DIER_CC1IE << ch)) != 0 && (sr_ & (SR_CC1IF << ch)) == 0;
        const bool trgo = listeners_[4] && (trgo_follows(ch) || (ch == 0 && mms() == MmsComparePulse));
        if (irq || listeners_[ch] || trgo) {
            mask |= 1u << ch;
        }
    }
    return mask;
}

bool GeneralPurposeTimer::update_demanded() const
{
    return ((dier_ & DIER_UIE) != 0 && (sr_ & SR_UIF) == 0) || (listeners_[4] && mms() != MmsReset);
}

void GeneralPurposeTimer::schedule_wake()
{
    Tick w = kNoTick;
    const unsigned channels = demanded_channels();
    if (counting() && (channels != 0 || update_demanded())) {
        // Past the overflow the shadow registers may change: look again there.
        w = overflow_tick();
        for (unsigned ch = 0; ch < 4; ++ch) {
            if ((channels >> ch) & 1u) {
                w = std::min(w, match_tick(ch));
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
        sync();
        after_change();
    });
}

void GeneralPurposeTimer::after_change()
{
    update_irq();
    schedule_wake();
}

void GeneralPurposeTimer::connect(Signal s, Listener fn)
{
    sync();
    listeners_[static_cast<unsigned>(s)] = std::move(fn);
    after_change();
}

void GeneralPurposeTimer::clock_changed()
{
    sync();
    epoch_cycle_ = sched_.now();
    epoch_tick_ = tick_;
    hz_ = clock_ ? clock_() : 0;
    after_change();
}

void GeneralPurposeTimer::clock_changed_gate(bool on)
{
    (void)on;
    after_change();
}

std::uint32_t GeneralPurposeTimer::counter()
{
    sync();
    after_change();
    return cnt_;
}

std::uint32_t GeneralPurposeTimer::active_prescaler()
{
    sync();
    after_change();
    return psc_active_;
}

std::uint32_t GeneralPurposeTimer::active_auto_reload()
{
    sync();
    after_change();
    return arr_active_;
}

std::uint64_t GeneralPurposeTimer::update_events()
{
    sync();
    after_change();
    return updates_;
}

bool GeneralPurposeTimer::output_reference(unsigned channel)
{
    sync();
    after_change();
    return ocref_[(channel - 1) & 3u];
}

void GeneralPurposeTimer::report_unmodelled_modes()
{
    if ((cr1_ & (CR1_DIR | CR1_CMS)) != 0) {
        unmodelled("down-counting and centre-aligned modes (CR1 DIR, CMS)");
    }
    if ((stored(SMCR) & (SMCR_SMS | SMCR_ECE)) != 0) {
        unmodelled("slave mode and external clock (SMCR SMS, ECE)");
    }
    for (unsigned ch = 0; ch < 4; ++ch) {
        if (!compare_enabled(ch)) {
            unmodelled("input capture (CCMRx CCxS not 00)");
        }
    }
    if ((dier_ & DIER_DMA) != 0) {
        unmodelled("DMA requests (DIER UDE, CCxDE, TDE): DMA1 is not part of the board");
    }
}

void GeneralPurposeTimer::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    switch (r.offset) {
    case SR: value = sr_; break;
    case CNT:
        value = cnt_;
        trace_unit(TraceEvent::Tim2CntRead, sched_.now(), value);
        break;
    case DMAR:
        unmodelled("DMA burst access (DMAR)");
        value = 0;
        break;
    default: RegisterBlock::read_register(r, mask, value); break;  // EGR reads 0
    }
}

void GeneralPurposeTimer::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case CR1: {
        const std::uint32_t old = cr1_;
        store(r, value, mask);
        if ((cr1_ & CR1_ARPE) == 0) {
            arr_active_ = arr_;
        }
        if (((old ^ cr1_) & CR1_CEN) != 0 && mms() == MmsEnable) {
            set_trgo((cr1_ & CR1_CEN) != 0, tick_);
        }
        refresh_levels(tick_);
        report_unmodelled_modes();
        break;
    }
    case CR2:
        store(r, value, mask);
        if (mms() == MmsEnable) {
            set_trgo((cr1_ & CR1_CEN) != 0, tick_);
        } else if (mms() >= MmsOc1Ref) {
            set_trgo(ocref_[mms() - MmsOc1Ref], tick_);
        } else {
            set_trgo(false, tick_);  // reset, update and compare pulse: TRGO only pulses
        }
        break;
    case SMCR:
    case DIER:
        store(r, value, mask);
        report_unmodelled_modes();
        break;
    case SR: sr_ &= ~(~value & mask & r.clear_by_0); break;
    case EGR: {
        const std::uint32_t v = value & mask;
        if ((v & EGR_UG) != 0) {
            // Re-initialises the counter and the prescaler's counter; an update event unless
            // UDIS forbids it.
            cnt_ = 0;
            psc_cnt_ = 0;
            if ((cr1_ & CR1_UDIS) == 0) {
                update_event(tick_, false);
            }
            if (mms() == MmsReset) {
                pulse_trgo(tick_);
            }
        }
        for (unsigned ch = 0; ch < 4; ++ch) {
            if ((v & (EGR_CC1G << ch)) != 0) {
                sr_ |= SR_CC1IF << ch;
            }
        }
        if ((v & EGR_TG) != 0) {
            sr_ |= SR_TIF;
        }
        refresh_levels(tick_);
        break;
    }
    case CCMR1:
    case CCMR2: {
        const unsigned i = (r.offset - CCMR1) / 4;
        const OutputCompareMode was[2] = {mode(2 * i), mode(2 * i + 1)};
        store(r, value, mask);
        for (unsigned ch = 2 * i; ch < 2 * i + 2; ++ch) {
            if (!compare_preloaded(ch)) {
                ccr_active_[ch] = ccr(ch);
            }
        }
        refresh_levels(tick_);
        // A switch from frozen to a PWM mode compares CNT with CCRx at once, also while the
        // counter is stopped: with CCR4 = 0, PWM mode 2 raises OC4REF before CEN is set.
        for (unsigned ch = 2 * i; ch < 2 * i + 2; ++ch) {
            if (was[ch % 2] == OutputCompareMode::Frozen && is_pwm(mode(ch))) {
                set_ocref(ch, pwm_level(ch), tick_);
            }
        }
        report_unmodelled_modes();
        break;
    }
    case CNT:
        // Only the count changes: the prescaler's own counter runs on.
        cnt_ = merge(cnt_, value, mask, r.writable);
        refresh_levels(tick_);
        break;
    case ARR:
        store(r, value, mask);
        if ((cr1_ & CR1_ARPE) == 0) {
            arr_active_ = arr_;
        }
        break;
    case CCR1:
    case CCR2:
    case CCR3:
    case CCR4: {
        const unsigned ch = (r.offset - CCR1) / 4;
        store(r, value, mask);
        if (!compare_preloaded(ch)) {
            ccr_active_[ch] = ccr(ch);
        }
        refresh_levels(tick_);
        break;
    }
    case DMAR: unmodelled("DMA burst access (DMAR)"); break;
    default: store(r, value, mask); break;
    }
}

void GeneralPurposeTimer::update_irq() { irq_.set((sr_ & dier_ & (SR_UIF | SR_CCIF | SR_TIF)) != 0); }

}  // namespace f401emu
