#include "general_purpose_timer.h"

#include <algorithm>

namespace f401emu {

namespace {

using Tick = std::uint64_t;
constexpr Tick kNoTick = ~Tick{0};

constexpr std::uint32_t kCr1Writable = 0x3FF;
constexpr std::uint32_t kCr2Writable = 0xF8;
constexpr std::uint32_t kSmcrWritable = 0xFFF7;
constexpr std::uint32_t kDierWritable = 0x5F5F;
constexpr std::uint32_t kSrFlags = 0x1E5F;  // UIF, CC1IF..CC4IF, TIF, CC1OF..CC4OF: rc_w0
constexpr std::uint32_t kCcerWritable = 0xBBBB;
constexpr std::uint32_t kDcrWritable = 0x1F1F;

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
    : RegisterBlock(name),
      sched_(sched),
      clock_(std::move(clock)),
      irq_(irq),
      max_(width == Width::Bits16 ? 0xFFFFu : 0xFFFFFFFFu),
      option_mask_(option_mask),
      unit_(timer_unit(name))
{
    reset();
}

void GeneralPurposeTimer::reset()
{
    if (wake_ != 0) {
        sched_.cancel(wake_);
        wake_ = 0;
    }
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = dcr_ = or_ = 0;
    ccmr_.fill(0);
    psc_ = 0;
    arr_ = max_;
    ccr_.fill(0);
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
    return epoch_tick_ + static_cast<Tick>(static_cast<unsigned __int128>(t - epoch_cycle_) * hz_ / kHsiHz);
}

Cycle GeneralPurposeTimer::cycle_of(Tick tick) const
{
    if (hz_ == 0) {
        return kNever;
    }
    if (tick <= epoch_tick_) {
        return epoch_cycle_;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(tick - epoch_tick_) * kHsiHz;
    return epoch_cycle_ + static_cast<Cycle>((num + hz_ - 1) / hz_);
}

bool GeneralPurposeTimer::counting() const
{
    // The counter is blocked while the active auto-reload value is 0.
    return (cr1_ & CR1_CEN) != 0 && clock_enabled() && hz_ != 0 && arr_active_ != 0;
}

GeneralPurposeTimer::OutputCompareMode GeneralPurposeTimer::mode(unsigned ch) const
{
    return static_cast<OutputCompareMode>((ccmr_[ch / 2] >> (8 * (ch % 2) + 4)) & 7u);
}

bool GeneralPurposeTimer::compare_enabled(unsigned ch) const
{
    return ((ccmr_[ch / 2] >> (8 * (ch % 2))) & CCMR_CCS) == 0;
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
            const bool listened = std::any_of(listeners_.begin(), listeners_.end(), [](const Listener& l) { return bool(l); });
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
        if (mms() == 1) {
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
        if ((ccmr_[ch / 2] >> (8 * (ch % 2)) & CCMR_OCPE) != 0) {
            ccr_active_[ch] = ccr_[ch];
        }
    }
    // With URS set only the counter's overflow raises the flag, not a software update.
    if (from_counter || (cr1_ & CR1_URS) == 0) {
        sr_ |= SR_UIF;
    }
    ++updates_;
    if (mms() == 2) {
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
    if (ch == 0 && mms() == 3) {
        pulse_trgo(at);  // compare pulse
    }
}

// OCxREF of the level-driven modes, from the count as it stands (counting up: PWM mode 1 is
// active while CNT < CCRx, PWM mode 2 while CNT >= CCRx). The PWM comparison follows the
// counting: while the counter is stopped its reference holds, so configuring a channel
// before CEN gives no edge.
void GeneralPurposeTimer::refresh_levels(Tick at)
{
    const bool enabled = (cr1_ & CR1_CEN) != 0;
    for (unsigned ch = 0; ch < 4; ++ch) {
        const OutputCompareMode m = mode(ch);
        if (!enabled && (m == OutputCompareMode::Pwm1 || m == OutputCompareMode::Pwm2)) {
            continue;
        }
        switch (m) {
        case OutputCompareMode::ForceInactive: set_ocref(ch, false, at); break;
        case OutputCompareMode::ForceActive: set_ocref(ch, true, at); break;
        case OutputCompareMode::Pwm1: set_ocref(ch, cnt_ < ccr_active_[ch], at); break;
        case OutputCompareMode::Pwm2: set_ocref(ch, cnt_ >= ccr_active_[ch], at); break;
        default: break;
        }
    }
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
    if (mms() == 4 + ch) {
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
        const bool trgo = listeners_[4] && (mms() == 4 + ch || (ch == 0 && mms() == 3));
        if (irq || listeners_[ch] || trgo) {
            mask |= 1u << ch;
        }
    }
    return mask;
}

bool GeneralPurposeTimer::update_demanded() const
{
    return ((dier_ & DIER_UIE) != 0 && (sr_ & SR_UIF) == 0) || (listeners_[4] && mms() != 0);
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
    if ((smcr_ & (SMCR_SMS | SMCR_ECE)) != 0) {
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

bool GeneralPurposeTimer::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    sync();
    switch (offset) {
    case CR1: value = cr1_; break;
    case CR2: value = cr2_; break;
    case SMCR: value = smcr_; break;
    case DIER: value = dier_; break;
    case SR: value = sr_; break;
    case EGR: value = 0; break;
    case CCMR1: value = ccmr_[0]; break;
    case CCMR2: value = ccmr_[1]; break;
    case CCER: value = ccer_; break;
    case CNT:
        value = cnt_;
        trace_unit(TraceEvent::Tim2CntRead, sched_.now(), value);
        break;
    case PSC: value = psc_; break;
    case ARR: value = arr_; break;
    case CCR1: case CCR2: case CCR3: case CCR4: value = ccr_[(offset - CCR1) / 4]; break;
    case DCR: value = dcr_; break;
    case DMAR:
        unmodelled("DMA burst access (DMAR)");
        value = 0;
        break;
    case OR:
        if (option_mask_ == 0) {
            return false;
        }
        value = or_;
        break;
    default: return false;
    }
    after_change();
    return true;
}

bool GeneralPurposeTimer::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    if (offset == OR && option_mask_ == 0) {
        return false;
    }
    sync();
    switch (offset) {
    case CR1: {
        const std::uint32_t old = cr1_;
        cr1_ = merge(cr1_, value, mask, kCr1Writable);
        if ((cr1_ & CR1_ARPE) == 0) {
            arr_active_ = arr_;
        }
        if (((old ^ cr1_) & CR1_CEN) != 0 && mms() == 1) {
            set_trgo((cr1_ & CR1_CEN) != 0, tick_);
        }
        refresh_levels(tick_);
        report_unmodelled_modes();
        break;
    }
    case CR2:
        cr2_ = merge(cr2_, value, mask, kCr2Writable);
        switch (mms()) {
        case 1: set_trgo((cr1_ & CR1_CEN) != 0, tick_); break;
        case 4: case 5: case 6: case 7: set_trgo(ocref_[mms() - 4], tick_); break;
        default: set_trgo(false, tick_); break;
        }
        break;
    case SMCR:
        smcr_ = merge(smcr_, value, mask, kSmcrWritable);
        report_unmodelled_modes();
        break;
    case DIER:
        dier_ = merge(dier_, value, mask, kDierWritable);
        report_unmodelled_modes();
        break;
    case SR: sr_ &= ~(~value & mask & kSrFlags); break;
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
            if (mms() == 0) {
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
        const unsigned i = (offset - CCMR1) / 4;
        ccmr_[i] = merge(ccmr_[i], value, mask, 0xFFFFu);
        for (unsigned ch = 2 * i; ch < 2 * i + 2; ++ch) {
            if (((ccmr_[i] >> (8 * (ch % 2))) & CCMR_OCPE) == 0) {
                ccr_active_[ch] = ccr_[ch];
            }
        }
        refresh_levels(tick_);
        report_unmodelled_modes();
        break;
    }
    case CCER: ccer_ = merge(ccer_, value, mask, kCcerWritable); break;
    case CNT:
        // Only the count changes: the prescaler's own counter runs on.
        cnt_ = merge(cnt_, value, mask, max_);
        refresh_levels(tick_);
        break;
    case PSC: psc_ = merge(psc_, value, mask, 0xFFFFu); break;
    case ARR:
        arr_ = merge(arr_, value, mask, max_);
        if ((cr1_ & CR1_ARPE) == 0) {
            arr_active_ = arr_;
        }
        break;
    case CCR1: case CCR2: case CCR3: case CCR4: {
        const unsigned ch = (offset - CCR1) / 4;
        ccr_[ch] = merge(ccr_[ch], value, mask, max_);
        if (((ccmr_[ch / 2] >> (8 * (ch % 2))) & CCMR_OCPE) == 0) {
            ccr_active_[ch] = ccr_[ch];
        }
        refresh_levels(tick_);
        break;
    }
    case DCR: dcr_ = merge(dcr_, value, mask, kDcrWritable); break;
    case DMAR: unmodelled("DMA burst access (DMAR)"); break;
    case OR: or_ = merge(or_, value, mask, option_mask_); break;
    default: return false;
    }
    after_change();
    return true;
}

void GeneralPurposeTimer::update_irq()
{
    irq_.set((sr_ & dier_ & (SR_UIF | (0xFu << 1) | SR_TIF)) != 0);
}

}  // namespace f401emu
