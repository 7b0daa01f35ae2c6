#include "adc.h"

#include "sim/time_units.h"

#include <algorithm>
#include <cmath>

namespace f401emu {

namespace {

using A = Adc;
constexpr std::uint32_t kSrFlags = A::SR_AWD | A::SR_EOC | A::SR_JEOC | A::SR_JSTRT | A::SR_STRT | A::SR_OVR;
constexpr std::uint32_t kCr1Writable = A::CR1_AWDCH | A::CR1_EOCIE | A::CR1_AWDIE | A::CR1_JEOCIE | A::CR1_SCAN |
                                       A::CR1_AWDSGL | A::CR1_JAUTO | A::CR1_DISCEN | A::CR1_JDISCEN | A::CR1_DISCNUM |
                                       A::CR1_JAWDEN | A::CR1_AWDEN | A::CR1_RES | A::CR1_OVRIE;
// SWSTART and JSWSTART start a conversion and clear as it starts: never stored.
constexpr std::uint32_t kCr2Stored = A::CR2_ADON | A::CR2_CONT | A::CR2_DMA | A::CR2_DDS | A::CR2_EOCS | A::CR2_ALIGN |
                                     A::CR2_JEXTSEL | A::CR2_JEXTEN | A::CR2_EXTSEL | A::CR2_EXTEN;
// Sampling times, 3 bits per channel: SMP10..SMP18 and SMP0..SMP9. Sequences, 5 bits per
// position: SQ13..SQ16 with L, SQ7..SQ12, SQ1..SQ6; JSQ1..JSQ4 with JL.
constexpr std::uint32_t fields(unsigned n, unsigned width) { return (1u << (n * width)) - 1u; }
constexpr std::uint32_t kSqr1Writable = fields(4, 5) | A::SQR1_L;
constexpr std::uint32_t kJsqrWritable = fields(4, 5) | 0x3u << 20;

// ADC registers take word accesses only.
constexpr Widths kW = Widths::Word;
constexpr DeclaredRegister kRegisters[] = {
    {.offset = A::SR, .name = "SR", .clear_by_0 = kSrFlags, .widths = kW, .side_effects = true},
    {.offset = A::CR1, .name = "CR1", .writable = kCr1Writable, .widths = kW, .side_effects = true},
    {.offset = A::CR2, .name = "CR2", .writable = kCr2Stored, .widths = kW, .side_effects = true},
    {.offset = A::SMPR1, .name = "SMPR1", .writable = fields(9, 3), .widths = kW},
    {.offset = A::SMPR2, .name = "SMPR2", .writable = fields(10, 3), .widths = kW},
    {.offset = A::JOFR1, .name = "JOFR1", .writable = A::kResult, .widths = kW},
    {.offset = A::JOFR1 + 4, .name = "JOFR2", .writable = A::kResult, .widths = kW},
    {.offset = A::JOFR1 + 8, .name = "JOFR3", .writable = A::kResult, .widths = kW},
    {.offset = A::JOFR4, .name = "JOFR4", .writable = A::kResult, .widths = kW},
    {.offset = A::HTR, .name = "HTR", .reset = A::kResult, .writable = A::kResult, .widths = kW},
    {.offset = A::LTR, .name = "LTR", .writable = A::kResult, .widths = kW},
    {.offset = A::SQR1, .name = "SQR1", .writable = kSqr1Writable, .widths = kW},
    {.offset = A::SQR2, .name = "SQR2", .writable = fields(6, 5), .widths = kW},
    {.offset = A::SQR3, .name = "SQR3", .writable = fields(6, 5), .widths = kW},
    {.offset = A::JSQR, .name = "JSQR", .writable = kJsqrWritable, .widths = kW},
    {.offset = A::JDR1, .name = "JDR1", .widths = kW},
    {.offset = A::JDR1 + 4, .name = "JDR2", .widths = kW},
    {.offset = A::JDR1 + 8, .name = "JDR3", .widths = kW},
    {.offset = A::JDR4, .name = "JDR4", .widths = kW},
    {.offset = A::DR,
     .name = "DR",
     .widths = kW,
     .side_effects = true,
     .read_effects = true},  // answers the DMA request
};

// CSR is a read-only copy of ADC1's flags; CDR holds the data of dual and triple modes, which
// need a second ADC this device does not have.
constexpr DeclaredRegister kCommonRegisters[] = {
    {.offset = AdcCommon::CSR, .name = "CSR", .widths = kW, .side_effects = true},
    {.offset = AdcCommon::CCR,
     .name = "CCR",
     .writable = AdcCommon::CCR_ADCPRE | AdcCommon::CCR_VBATE | AdcCommon::CCR_TSVREFE,
     .widths = kW},
    {.offset = AdcCommon::CDR, .name = "CDR", .widths = kW},
};

}  // namespace

Adc::Adc(const char* name, Scheduler& sched, ClockHz pclk2, IrqLine irq)
    : RegisterBlock(name, kRegisters), sched_(sched), pclk2_(std::move(pclk2)), irq_(irq)
{
    reset();
}

void Adc::reset()
{
    abort();
    if ((sr_ & SR_EOC) != 0) {
        trace(TraceEvent::AdcEoc, sched_.now(), 0);
    }
    reset_registers();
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
    const std::uint32_t reg = stored(SQR3 - 4 * (position / 6));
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
    const std::uint32_t field = channel < 10 ? stored(SMPR2) >> (3 * channel) : stored(SMPR1) >> (3 * (channel - 10));
    return kClocks[field & 7u];
}

Cycle Adc::adc_clocks_to_cycles(std::uint64_t clocks) const
{
    // ADCCLK = PCLK2 / 2, 4, 6 or 8 (ADCPRE).
    const std::uint64_t divider = 2 * (((common_control() & AdcCommon::CCR_ADCPRE) >> 16) + 1);
    const std::uint64_t pclk = pclk2_ ? pclk2_() : 0;
    if (pclk == 0) {
        return kNever;
    }
    return cycles_to_time(clocks * divider, pclk);
}

std::uint32_t Adc::common_control() const { return common_ != nullptr ? common_->ccr() : 0; }

double Adc::input_volts(unsigned channel, Cycle when) const
{
    const std::uint32_t ccr = common_control();
    if (channel == kVrefIntChannel) {
        return (ccr & AdcCommon::CCR_TSVREFE) != 0 ? kVrefInt : 0.0;
    }
    if (channel == kTempVbatChannel) {
        // VBAT takes the channel over from the temperature sensor; it is seen through a
        // divider by 4.
        if ((ccr & AdcCommon::CCR_VBATE) != 0) {
            return kVbat / 4;
        }
        return (ccr & AdcCommon::CCR_TSVREFE) != 0 ? temp_sensor_volts(kSensorCelsius) : 0.0;
    }
    return channel < kChannels && inputs_[channel] ? inputs_[channel](when) : 0.0;
}

std::uint32_t Adc::code_for(double volts, double vref, unsigned bits)
{
    const double steps = static_cast<double>(1u << bits);
    const double full = steps - 1;
    if (!(volts > 0) || !(vref > 0)) {
        return 0;
    }
    const double code = std::floor(volts / vref * steps + 0.5);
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
        if (watched && (code12 > stored(HTR) || code12 < stored(LTR))) {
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

void Adc::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    RegisterBlock::read_register(r, mask, value);
    if (r.offset == DR) {
        // Reading the result clears EOC and answers the DMA request.
        trace(TraceEvent::AdcDrRead, sched_.now(), value);
        if ((sr_ & SR_EOC) != 0) {
            trace(TraceEvent::AdcEoc, sched_.now(), 0);
        }
        sr_ &= ~SR_EOC;
        set_dma_request(false, sched_.now());
        update_irq();
    }
}

void Adc::write_cr2(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t old = cr2_;
    store(declared(CR2), value, mask);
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

void Adc::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case SR:
        if ((sr_ & SR_EOC & ~value & mask) != 0) {
            trace(TraceEvent::AdcEoc, sched_.now(), 0);
        }
        store(r, value, mask);
        break;
    case CR2: write_cr2(value, mask); break;
    case CR1:
        store(r, value, mask);
        report_unmodelled_modes();
        break;
    default: store(r, value, mask); break;  // SR: rc_w0; DR: read-only
    }
    update_irq();
}

void Adc::update_irq()
{
    const bool level =
        ((cr1_ & CR1_EOCIE) != 0 && (sr_ & SR_EOC) != 0) || ((cr1_ & CR1_AWDIE) != 0 && (sr_ & SR_AWD) != 0) ||
        ((cr1_ & CR1_JEOCIE) != 0 && (sr_ & SR_JEOC) != 0) || ((cr1_ & CR1_OVRIE) != 0 && (sr_ & SR_OVR) != 0);
    irq_.set(level);
}

AdcCommon::AdcCommon(Adc& adc) : RegisterBlock("ADC common", kCommonRegisters), adc_(adc) { adc_.common_ = this; }

void AdcCommon::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    (void)r;
    (void)mask;
    value = adc_.sr_ & kSrFlags;  // CSR: ADC1's flags in bits 5:0
}

}  // namespace f401emu
