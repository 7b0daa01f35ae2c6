// Analog-to-digital converter ADC1 (0x40012000) and the common ADC registers (0x40012300):
// regular conversions started by software or by an external trigger edge, the sampling time
// of each channel, resolution and alignment, end of conversion, overrun, the analog watchdog,
// DMA requests with and without DDS, and the interrupt line. Injected conversions are not
// reproduced.
#pragma once

#include "register_block.h"

#include <array>
#include <cstdint>
#include <functional>

namespace f401emu {

class AdcCommon;

class Adc final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        SR = 0x00,
        CR1 = 0x04,
        CR2 = 0x08,
        SMPR1 = 0x0C,
        SMPR2 = 0x10,
        JOFR1 = 0x14,
        JOFR4 = 0x20,
        HTR = 0x24,
        LTR = 0x28,
        SQR1 = 0x2C,
        SQR2 = 0x30,
        SQR3 = 0x34,
        JSQR = 0x38,
        JDR1 = 0x3C,
        JDR4 = 0x48,
        DR = 0x4C,
    };

    static constexpr std::uint32_t SR_AWD = 1u << 0;
    static constexpr std::uint32_t SR_EOC = 1u << 1;
    static constexpr std::uint32_t SR_JEOC = 1u << 2;
    static constexpr std::uint32_t SR_JSTRT = 1u << 3;
    static constexpr std::uint32_t SR_STRT = 1u << 4;
    static constexpr std::uint32_t SR_OVR = 1u << 5;

    static constexpr std::uint32_t CR1_AWDCH = 0x1Fu << 0;
    static constexpr std::uint32_t CR1_EOCIE = 1u << 5;
    static constexpr std::uint32_t CR1_AWDIE = 1u << 6;
    static constexpr std::uint32_t CR1_JEOCIE = 1u << 7;
    static constexpr std::uint32_t CR1_SCAN = 1u << 8;
    static constexpr std::uint32_t CR1_AWDSGL = 1u << 9;
    static constexpr std::uint32_t CR1_JAUTO = 1u << 10;
    static constexpr std::uint32_t CR1_DISCEN = 1u << 11;
    static constexpr std::uint32_t CR1_JDISCEN = 1u << 12;
    static constexpr std::uint32_t CR1_DISCNUM = 0x7u << 13;
    static constexpr std::uint32_t CR1_JAWDEN = 1u << 22;
    static constexpr std::uint32_t CR1_AWDEN = 1u << 23;
    static constexpr std::uint32_t CR1_RES = 0x3u << 24;
    static constexpr std::uint32_t CR1_OVRIE = 1u << 26;

    static constexpr std::uint32_t CR2_ADON = 1u << 0;
    static constexpr std::uint32_t CR2_CONT = 1u << 1;
    static constexpr std::uint32_t CR2_DMA = 1u << 8;
    static constexpr std::uint32_t CR2_DDS = 1u << 9;
    static constexpr std::uint32_t CR2_EOCS = 1u << 10;
    static constexpr std::uint32_t CR2_ALIGN = 1u << 11;
    static constexpr std::uint32_t CR2_JEXTSEL = 0xFu << 16;
    static constexpr std::uint32_t CR2_JEXTEN = 0x3u << 20;
    static constexpr std::uint32_t CR2_JSWSTART = 1u << 22;
    static constexpr std::uint32_t CR2_EXTSEL = 0xFu << 24;
    static constexpr std::uint32_t CR2_EXTEN = 0x3u << 28;
    static constexpr std::uint32_t CR2_SWSTART = 1u << 30;

    static constexpr std::uint32_t SQR1_L = 0xFu << 20;
    static constexpr std::uint32_t kResult = 0xFFFu;  // HTR, LTR, JOFRx: 12-bit values

    // EXTSEL values of the regular external trigger that the board's timers provide.
    enum Trigger : unsigned {
        Tim1Cc1 = 0,
        Tim1Cc2 = 1,
        Tim1Cc3 = 2,
        Tim2Cc2 = 3,
        Tim2Cc3 = 4,
        Tim2Cc4 = 5,
        Tim2Trgo = 6,
        Tim3Cc1 = 7,
        Tim3Trgo = 8,
        Tim4Cc4 = 9,
        Tim5Cc1 = 10,
        Tim5Cc2 = 11,
        Tim5Cc3 = 12,
    };

    static constexpr unsigned kChannels = 19;
    static constexpr unsigned kVrefIntChannel = 17;
    static constexpr unsigned kTempVbatChannel = 18;
    static constexpr double kVrefInt = 1.21;        // internal reference voltage
    static constexpr double kTempSensor25C = 0.76;  // sensor output at 25 degrees C
    static constexpr double kTempSlope = 0.0025;    // sensor output change per degree C
    static constexpr double kSensorCelsius = 25.0;  // the die temperature the board keeps
    static constexpr double kVbat = 3.3;            // VBAT is tied to VDD on the Nucleo

    // The temperature sensor's output at a die temperature, on the line the model follows.
    static double temp_sensor_volts(double celsius) { return kTempSensor25C + kTempSlope * (celsius - kSensorCelsius); }
    // The code a conversion of `volts` gives with VREF+ at `vref` and `bits` of resolution:
    // the nearest code, one step being VREF+ / 2^bits, clamped to 0 and full scale.
    static std::uint32_t code_for(double volts, double vref, unsigned bits);

    Adc(const char* name, Scheduler& sched, ClockHz pclk2, IrqLine irq);

    void reset() override;
    bool converting() const { return converting_; }  // a regular conversion is under way

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(converting_, position_, conversion_event_, dma_stopped_, request_level_, conversions_);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != DR; }

    // Voltage on an input channel as a function of time; channels left unset read 0 V.
    void set_input(unsigned channel, std::function<double(Cycle)> volts);
    void set_vref(double volts) { vref_ = volts; }
    double vref() const { return vref_; }

    // A trigger source changed level (sources are EXTSEL numbers).
    void external_trigger(unsigned extsel, bool level, Cycle when);
    // The EXTSEL source the regular conversions wait for, or -1 when none (EXTEN = 00, ADC
    // off or unclocked). The callback runs whenever that may have changed.
    int armed_trigger() const;
    void on_trigger_selection(std::function<void()> fn) { trigger_selection_ = std::move(fn); }

    // The DMA request line (level: high from the end of a conversion until DR is read).
    void on_dma_request(std::function<void(bool level, Cycle when)> fn) { dma_request_ = std::move(fn); }
    // The DMA stream serving this ADC has moved its last item (its count reached zero).
    void dma_transfer_complete();

    std::uint64_t conversions() const { return conversions_; }
    // Code the converter gives for `volts` at `bits` resolution (right-aligned).
    std::uint32_t quantise(double volts, unsigned bits) const { return code_for(volts, vref_, bits); }

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
    void clock_changed_gate(bool on) override;

private:
    friend class AdcCommon;

    unsigned sequence_channel(unsigned position) const;
    unsigned sequence_length() const { return ((stored(SQR1) & SQR1_L) >> 20) + 1; }
    std::uint32_t common_control() const;  // ADC_CCR, 0 while no common block is attached
    unsigned resolution_bits() const;
    unsigned sampling_clocks(unsigned channel) const;
    Cycle adc_clocks_to_cycles(std::uint64_t clocks) const;
    double input_volts(unsigned channel, Cycle when) const;

    void start_regular(Cycle when);
    void convert_next(Cycle start);
    void conversion_done(unsigned channel, Cycle sampled, Cycle end);
    void abort();
    bool dma_requests_allowed() const;
    void set_dma_request(bool level, Cycle when);
    void write_cr2(std::uint32_t value, std::uint32_t mask);
    void report_unmodelled_modes();
    void selection_may_have_changed();
    void update_irq();

    Scheduler& sched_;
    ClockHz pclk2_;
    IrqLine irq_;
    std::array<std::function<double(Cycle)>, kChannels> inputs_;
    double vref_ = 3.3;

    std::uint32_t& sr_ = stored(SR);
    std::uint32_t& cr1_ = stored(CR1);
    std::uint32_t& cr2_ = stored(CR2);
    std::uint32_t& dr_ = stored(DR);
    const AdcCommon* common_ = nullptr;

    bool converting_ = false;
    unsigned position_ = 0;
    Scheduler::Id conversion_event_ = 0;
    bool dma_stopped_ = false;  // DDS = 0 and the DMA has moved its last item
    bool request_level_ = false;
    std::uint64_t conversions_ = 0;

    std::function<void()> trigger_selection_;
    std::function<void(bool, Cycle)> dma_request_;
};

// The registers shared by all ADCs of the device: the common status (a copy of ADC1's flags),
// the ADC clock prescaler and the internal channel switches.
class AdcCommon final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { CSR = 0x00, CCR = 0x04, CDR = 0x08 };
    static constexpr std::uint32_t CCR_ADCPRE = 0x3u << 16;
    static constexpr std::uint32_t CCR_VBATE = 1u << 22;
    static constexpr std::uint32_t CCR_TSVREFE = 1u << 23;

    explicit AdcCommon(Adc& adc);
    ~AdcCommon() override { adc_.common_ = nullptr; }

    void reset() override { reset_registers(); }

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
    }
    std::uint32_t ccr() const { return stored(CCR); }

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;

private:
    Adc& adc_;
};

}  // namespace f401emu
