// The sample chain wired as on the board: TIM4 channel 4 (PWM mode 2, CCR4 = 1) triggers
// ADC1 on its rising edge, the end of conversion requests DMA2 stream 0 channel 0, which
// moves ADC1->DR into RAM and sets TCIF0.
#include "harness.h"
#include "sim/time_units.h"

#include "periph/adc.h"
#include "periph/dma.h"
#include "periph/general_purpose_timer.h"

namespace f401emu::test {
namespace {

using Tim = GeneralPurposeTimer;
constexpr std::uint32_t kAdc = 0x40012000;
constexpr std::uint32_t kResult = FakeBus::kRam + 0x80;  // ADC1_DMA_Result
constexpr Cycle kConversion = hsi_cycles(984);

class CaptureChain : public ::testing::Test {
protected:
    CaptureChain()
        : tim4("TIM4", Tim::Width::Bits16, 0, sched, [] { return kHsiHz; }, {}),
          adc("ADC1", sched, [] { return kHsiHz; }, {}),
          dma("DMA2", sched, bus, nullptr, {-1, -1, -1, -1, -1, -1, -1, -1})
    {
        bus.periph = &adc;
        bus.periph_base = kAdc;
        adc.set_input(0, [this](Cycle) { return volts; });
        adc.on_trigger_selection([this] {
            tim4.connect(Tim::Signal::Oc4Ref, adc.armed_trigger() == Adc::Tim4Cc4
                                                  ? Tim::Listener([this](bool level, Cycle when) {
                                                        adc.external_trigger(Adc::Tim4Cc4, level, when);
                                                    })
                                                  : Tim::Listener());
        });
        adc.on_dma_request([this](bool level, Cycle when) { dma.set_request(0, 0, level, when); });
        dma.on_transfer_complete([this](unsigned, unsigned) { adc.dma_transfer_complete(); });
        dma.set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
            if (ev == TraceEvent::DmaTcif0Set) {
                ready.push_back({ev, when, arg});
            }
        });
    }

    // Offsets 0x10 to 0x1C are stream 0's CR, NDTR, PAR and M0AR. EN comes last because the
    // stream's registers are locked once it is set.
    void arm()
    {
        set_bits(adc, Adc::CR2, Adc::CR2_ADON);
        set_bits(adc, Adc::SMPR2, 7);
        set_bits(adc, Adc::CR2, (1u << 24) | (1u << 27));
        set_bits(adc, Adc::CR2, 1u << 28);
        set_bits(adc, Adc::CR2, Adc::CR2_DMA | Adc::CR2_DDS);
        wr(dma, 0x10, (1u << 13) | (1u << 11) | DmaStream::CR_CIRC);
        wr(dma, 0x14, 1);
        wr(dma, 0x1C, kResult);
        wr(dma, 0x18, kAdc + Adc::DR);
        set_bits(dma, 0x10, DmaStream::CR_EN);
    }

    void start_trigger()
    {
        // One full period is 16000 * 100 = 1,600,000 cycles, or 100 ms. The new prescaler takes
        // effect at the first update, so the first period still counts single cycles and lasts
        // 100.
        wr(tim4, Tim::PSC, 15999);
        wr(tim4, Tim::ARR, 99);
        set_bits(tim4, Tim::CCMR2, 7u << 12);
        wr(tim4, Tim::CCR4, 1);
        set_bits(tim4, Tim::CCER, 1u << 12);
        set_bits(tim4, Tim::CR1, Tim::CR1_CEN);
    }

    double volts = 1.0;
    Scheduler sched;
    FakeBus bus;
    Tim tim4;
    Adc adc;
    DmaController dma;
    std::vector<TraceRecord> ready;
};

TEST_F(CaptureChain, EachRisingEdgeGivesOneResultAndTcif0)
{
    arm();
    run_until(sched, hsi_cycles(5000));
    start_trigger();
    const Cycle t0 = hsi_cycles(5000);
    run_until(sched, t0 + hsi_cycles(100 + 3 * 1'600'000));
    const Cycle latency = hsi_cycles(DmaController::kRequestLatency);  // at the 16 MHz HCLK
    ASSERT_EQ(ready.size(), 4u);
    // At once at start-up: PWM mode 2 with CCR4 still 0 raises OC4REF as OC4M is written.
    EXPECT_EQ(ready[0].when, t0 + kConversion + latency);
    EXPECT_EQ(ready[1].when, t0 + hsi_cycles(100 + 16'000) + kConversion + latency);  // 1 ms after the short period
    EXPECT_EQ(ready[2].when - ready[1].when, hsi_cycles(1'600'000));                  // then every 100 ms
    EXPECT_EQ(ready[3].when - ready[2].when, hsi_cycles(1'600'000));
    EXPECT_EQ(bus.ram16(kResult), 1241u);  // 1.0 V of 3.3 V
    EXPECT_EQ(ready[0].arg, 1241u);
    EXPECT_NE(rd(dma, DmaController::LISR) & DmaStream::TCIF, 0u);
    EXPECT_EQ(rd(adc, Adc::SR) & (Adc::SR_EOC | Adc::SR_OVR), 0u);  // the DMA took every result
}

TEST_F(CaptureChain, SampleTimesDoNotDriftWhenEventsRunLate)
{
    arm();
    start_trigger();
    run_late(sched, hsi_cycles(100 + 3 * 1'600'000), hsi_cycles(5));
    ASSERT_EQ(ready.size(), 4u);
    EXPECT_EQ(ready[0].when, kConversion + hsi_cycles(DmaController::kRequestLatency));
    EXPECT_EQ(ready[3].when,
              hsi_cycles(100 + 16'000 + 2 * 1'600'000) + kConversion + hsi_cycles(DmaController::kRequestLatency));
}

TEST_F(CaptureChain, AnUnclearedFlagStaysSetWhileNewerResultsOverwriteTheValue)
{
    arm();
    start_trigger();
    run_until(sched, hsi_cycles(200'000));
    ASSERT_EQ(ready.size(), 2u);
    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    volts = 3.3;
    run_until(sched, hsi_cycles(200'000 + 3 * 1'600'000));
    EXPECT_EQ(ready.size(), 5u);
    EXPECT_NE(rd(dma, DmaController::LISR) & DmaStream::TCIF, 0u);
    EXPECT_EQ(bus.ram16(kResult), 4095u);
}

TEST_F(CaptureChain, TheTimerPostsNoEventsWhenTheAdcIsNotListening)
{
    start_trigger();
    run_until(sched, hsi_cycles(1000));
    EXPECT_EQ(sched.next_deadline(), kNever);
    arm();
    EXPECT_NE(sched.next_deadline(), kNever);
}

}  // namespace
}  // namespace f401emu::test
