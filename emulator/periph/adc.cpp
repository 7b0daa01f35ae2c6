#include "adc.h"

#include <algorithm>
#include <cmath>

namespace f401emu {

namespace {

constexpr std::uint32_t kSrFlags = 0x3F;  // all rc_w0
constexpr std::uint32_t kCr1Writable = 0x07C0FFFF;
constexpr std::uint32_t kCr2Writable = 0x7F7F0F03;
constexpr std::uint32_t kSmpr1Writable = 0x07FFFFFF;
constexpr std::uint32_t kSmpr2Writable = 0x3FFFFFFF;
constexpr std::uint32_t kSqrWritable[3] = {0x00FFFFFF, 0x3FFFFFFF, 0x3FFFFFFF};
constexpr std::uint32_t kJsqrWritable = 0x003FFFFF;
constexpr std::uint32_t kHtrReset = 0xFFF;

}  // namespace

Adc::Adc(const char* name, Scheduler& sched, ClockHz pclk2, IrqLine irq)
    : RegisterBlock(name), sched_(sched), pclk2_(std::move(pclk2)), irq_(irq)
{
    reset();
}

void Adc::reset()
{
    abort();
    if ((sr_ & SR_EOC) != 0) {
        trace(TraceEvent::AdcEoc, sched_.now(), 0);
    }
    sr_ = cr1_ = cr2_ = smpr1_ = smpr2_ = ltr_ = jsqr_ = dr_ = 0;
    htr_ = kHtrReset;
    jofr_.fill(0);
    sqr_.fill(0);
    jdr_.fill(0);
    dma_stopped_ = false;
    set_dma_request(false, sched_.now());
    update_irq();
    selection_may_have_changed();
}

void Adc::set_input(unsigned channel, std::function<double(Cycle)> volts)
{
    if (channel < kChannels) {
        inputs_[channel] = std::move(volts);
    }
}

unsigned Adc::sequence_channel(unsigned position) const
{
    // SQ1..SQ6 in SQR3, SQ7..SQ12 in SQR2, SQ13..SQ16 in SQR1, five bits each.
    const std::uint32_t reg = sqr_[2 - position / 6];
    return (reg >> (5 * (position % 6))) & 0x1Fu;
}

unsigned Adc::resolution_bits() const
{
    static constexpr unsigned kBits[4] = {12, 10, 8, 6};
    return kBits[(cr1_ & CR1_RES) >> 24];
}

unsigned Adc::sampling_clocks(unsigned channel) const
{
    static constexpr unsigned kClocks[8] = {3, 15, 28, 56, 84, 112, 144, 480};
    const std::uint32_t field = channel < 10 ? smpr2_ >> (3 * channel) : smpr1_ >> (3 * (channel - 10));
    return kClocks[field & 7u];
}

Cycle Adc::adc_clocks_to_cycles(std::uint64_t clocks) const
{
    // ADCCLK = PCLK2 / 2, 4, 6 or 8 (ADCPRE).
    const std::uint64_t divider = 2 * (((ccr_ & AdcCommon::CCR_ADCPRE) >> 16) + 1);
    const std::uint64_t pclk = pclk2_ ? pclk2_() : 0;
    if (pclk == 0) {
        return kNever;
    }
    const unsigned __int128 num = static_cast<unsigned __int128>(clocks) * divider * kHsiHz;
    return static_cast<Cycle>((num + pclk - 1) / pclk);
}

double Adc::input_volts(unsigned channel, Cycle when) const
{
    if (channel == kVrefIntChannel) {
        return (ccr_ & AdcCommon::CCR_TSVREFE) != 0 ? kVrefInt : 0.0;
    }
    if (channel == kTempVbatChannel) {
        // VBAT takes the channel over from the temperature sensor; it is seen through a
        // divider by 4.
        if ((ccr_ & AdcCommon::CCR_VBATE) != 0) {
            return kVbat / 4;
        }
        return (ccr_ & AdcCommon::CCR_TSVREFE) != 0 ? kTempSensor25C : 0.0;
    }
    return channel < kChannels && inputs_[channel] ? inputs_[channel](when) : 0.0;
}

std::uint32_t Adc::quantise(double volts, unsigned bits) const
{
    // The nearest code, one step being VREF+ / 2^bits; the ends clamp to 0 and full scale.
    const double steps = static_cast<double>(1u << bits);
    const double full = steps - 1;
    if (!(volts > 0) || !(vref_ > 0)) {
        return 0;
    }
    const double code = std::floor(volts / vref_ * steps + 0.5);
    return static_cast<std::uint32_t>(std::min(code, full));
}

int Adc::armed_trigger() const
{
    if ((cr2_ & CR2_EXTEN) == 0 || (cr2_ & CR2_ADON) == 0 || !clock_enabled()) {
        return -1;
    }
    return static_cast<int>((cr2_ & CR2_EXTSEL) >> 24);
}

void Adc::external_trigger(unsigned extsel, bool level, Cycle when)
{
    if (static_cast<int>(extsel) != armed_trigger()) {
        return;
    }
    const unsigned exten = (cr2_ & CR2_EXTEN) >> 28;
    const bool wanted = level ? (exten & 1u) != 0 : (exten & 2u) != 0;
    if (wanted) {
        start_regular(when);
    }
}

void Adc::start_regular(Cycle when)
{
    // A trigger during a conversion is ignored.
    if (converting_ || (cr2_ & CR2_ADON) == 0 || !clock_enabled()) {
        return;
    }
    converting_ = true;
    position_ = 0;
    sr_ |= SR_STRT;
    convert_next(when);
}

void Adc::convert_next(Cycle start)
{
    const unsigned channel = sequence_channel(position_);
    const unsigned sampling = sampling_clocks(channel);
    // Conversion time: the sampling time plus one ADC clock per bit of resolution.
    const Cycle duration = adc_clocks_to_cycles(sampling + resolution_bits());
    if (duration == kNever) {
        converting_ = false;  // no ADC clock
        return;
    }
    const Cycle sampled = start + adc_clocks_to_cycles(sampling);
    const Cycle end = start + duration;
    conversion_event_ = sched_.post(end, [this, channel, sampled, end] {
        conversion_event_ = 0;
        conversion_done(channel, sampled, end);
    });
}

void Adc::conversion_done(unsigned channel, Cycle sampled, Cycle end)
{
    const unsigned bits = resolution_bits();
    const std::uint32_t code = quantise(input_volts(channel, sampled), bits);
    const unsigned left_shift = bits == 6 ? 2 : 16 - bits;
    const bool last = (cr1_ & CR1_SCAN) == 0 || position_ + 1 >= sequence_length();

    // Overrun: a new result while the last one is still unread (by the program or the DMA).
    // Detection is on with DMA or with EOC after each conversion.
    const bool overrun_detection = (cr2_ & (CR2_DMA | CR2_EOCS)) != 0;
    if (overrun_detection && (sr_ & SR_EOC) != 0) {
        sr_ |= SR_OVR;
        set_dma_request(false, end);
    }
    dr_ = (cr2_ & CR2_ALIGN) != 0 ? code << left_shift : code;
    if ((cr2_ & CR2_EOCS) != 0 || last) {
        sr_ |= SR_EOC;
        trace(TraceEvent::AdcEoc, end, 1);
    }
    if ((cr1_ & CR1_AWDEN) != 0) {
        const bool watched = (cr1_ & CR1_AWDSGL) == 0 || (cr1_ & CR1_AWDCH) == channel;
        const std::uint32_t code12 = code << (12 - bits);
        if (watched && (code12 > htr_ || code12 < ltr_)) {
            sr_ |= SR_AWD;
        }
    }
    ++conversions_;
    trace(TraceEvent::AdcConversionEnd, end, code);
    if (dma_requests_allowed()) {
        set_dma_request(true, end);
    }
    if (!last) {
        ++position_;
        convert_next(end);
    } else if ((cr2_ & CR2_CONT) != 0) {
        position_ = 0;
        convert_next(end);
    } else {
        converting_ = false;
    }
    update_irq();
}

void Adc::abort()
{
    if (conversion_event_ != 0) {
        sched_.cancel(conversion_event_);
        conversion_event_ = 0;
    }
    converting_ = false;
}

bool Adc::dma_requests_allowed() const
{
    // After an overrun no request is made until OVR is cleared; without DDS none after the
    // DMA's last item until DMA is set again.
    return (cr2_ & CR2_DMA) != 0 && (sr_ & SR_OVR) == 0 && ((cr2_ & CR2_DDS) != 0 || !dma_stopped_);
}

void Adc::set_dma_request(bool level, Cycle when)
{
    if (level != request_level_) {
        request_level_ = level;
        if (dma_request_) {
            dma_request_(level, when);
        }
    }
}

void Adc::dma_transfer_complete()
{
    if ((cr2_ & CR2_DDS) == 0) {
        dma_stopped_ = true;
    }
}

void Adc::clock_changed_gate(bool on)
{
    if (!on) {
        abort();
    }
    selection_may_have_changed();
}

void Adc::selection_may_have_changed()
{
    if (trigger_selection_) {
        trigger_selection_();
    }
}

bool Adc::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case SR: value = sr_; return true;
    case CR1: value = cr1_; return true;
    case CR2: value = cr2_; return true;
    case SMPR1: value = smpr1_; return true;
    case SMPR2: value = smpr2_; return true;
    case HTR: value = htr_; return true;
    case LTR: value = ltr_; return true;
    case SQR1: case SQR2: case SQR3: value = sqr_[(offset - SQR1) / 4]; return true;
    case JSQR: value = jsqr_; return true;
    case DR:
        // Reading the result clears EOC and answers the DMA request.
        value = dr_;
        trace(TraceEvent::AdcDrRead, sched_.now(), value);
        if ((sr_ & SR_EOC) != 0) {
            trace(TraceEvent::AdcEoc, sched_.now(), 0);
        }
        sr_ &= ~SR_EOC;
        set_dma_request(false, sched_.now());
        update_irq();
        return true;
    default: break;
    }
    if (offset >= JOFR1 && offset <= JOFR4) {
        value = jofr_[(offset - JOFR1) / 4];
        return true;
    }
    if (offset >= JDR1 && offset <= JDR4) {
        value = jdr_[(offset - JDR1) / 4];
        return true;
    }
    return false;
}

void Adc::write_cr2(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t old = cr2_;
    cr2_ = merge(cr2_, value, mask, kCr2Writable & ~CR2_SWSTART & ~CR2_JSWSTART);
    if ((old & CR2_ADON) != 0 && (cr2_ & CR2_ADON) == 0) {
        abort();  // powered down: a conversion in progress is lost
    }
    if ((old & CR2_DMA) == 0 && (cr2_ & CR2_DMA) != 0) {
        dma_stopped_ = false;
    }
    if ((cr2_ & CR2_DMA) == 0) {
        set_dma_request(false, sched_.now());
    }
    if ((value & mask & CR2_JSWSTART) != 0) {
        unmodelled("injected conversions (CR2 JSWSTART)");
    }
    // SWSTART starts the regular group and is cleared as the conversion starts; it is
    // ignored while the ADC is off.
    if ((value & mask & CR2_SWSTART) != 0) {
        start_regular(sched_.now());
    }
    report_unmodelled_modes();
    selection_may_have_changed();
}

void Adc::report_unmodelled_modes()
{
    if ((cr1_ & (CR1_JAUTO | CR1_JDISCEN | CR1_JAWDEN)) != 0 || (cr2_ & CR2_JEXTEN) != 0) {
        unmodelled("injected conversions (CR1 JAUTO, JDISCEN, JAWDEN; CR2 JEXTEN)");
    }
    if ((cr1_ & CR1_DISCEN) != 0) {
        unmodelled("discontinuous mode (CR1 DISCEN)");
    }
}

bool Adc::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case SR:
        if ((sr_ & SR_EOC & ~value & mask) != 0) {
            trace(TraceEvent::AdcEoc, sched_.now(), 0);
        }
        sr_ &= ~(~value & mask & kSrFlags);
        break;
    case CR1:
        cr1_ = merge(cr1_, value, mask, kCr1Writable);
        report_unmodelled_modes();
        break;
    case CR2: write_cr2(value, mask); break;
    case SMPR1: smpr1_ = merge(smpr1_, value, mask, kSmpr1Writable); break;
    case SMPR2: smpr2_ = merge(smpr2_, value, mask, kSmpr2Writable); break;
    case HTR: htr_ = merge(htr_, value, mask, 0xFFFu); break;
    case LTR: ltr_ = merge(ltr_, value, mask, 0xFFFu); break;
    case SQR1: case SQR2: case SQR3: {
        const unsigned i = (offset - SQR1) / 4;
        sqr_[i] = merge(sqr_[i], value, mask, kSqrWritable[i]);
        break;
    }
    case JSQR: jsqr_ = merge(jsqr_, value, mask, kJsqrWritable); break;
    case DR: break;  // read-only
    default:
        if (offset >= JOFR1 && offset <= JOFR4) {
            jofr_[(offset - JOFR1) / 4] = merge(jofr_[(offset - JOFR1) / 4], value, mask, 0xFFFu);
            break;
        }
        if (offset >= JDR1 && offset <= JDR4) {
            break;  // read-only
        }
        return false;
    }
    update_irq();
    return true;
}

void Adc::update_irq()
{
    const bool level = ((cr1_ & CR1_EOCIE) != 0 && (sr_ & SR_EOC) != 0) ||
                       ((cr1_ & CR1_AWDIE) != 0 && (sr_ & SR_AWD) != 0) ||
                       ((cr1_ & CR1_JEOCIE) != 0 && (sr_ & SR_JEOC) != 0) ||
                       ((cr1_ & CR1_OVRIE) != 0 && (sr_ & SR_OVR) != 0);
    irq_.set(level);
}

bool AdcCommon::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case CSR: value = adc_.sr_ & kSrFlags; return true;  // ADC1's flags in bits 5:0
    case CCR: value = adc_.ccr_; return true;
    case CDR: value = 0; return true;  // dual and triple modes: no second ADC on this device
    default: return false;
    }
}

bool AdcCommon::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case CSR:
    case CDR: return true;  // read-only
    case CCR:
        adc_.ccr_ = merge(adc_.ccr_, value, mask, CCR_ADCPRE | CCR_VBATE | CCR_TSVREFE);
        return true;
    default: return false;
    }
}

}  // namespace f401emu
