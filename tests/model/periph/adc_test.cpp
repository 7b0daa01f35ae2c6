// ADC1: reset values, conversion time from the sampling time, resolution and ADC clock, the
// sampling instant, quantisation, external trigger edges, EOC/OVR/DMA request behaviour.
#include "harness.h"
#include "sim/time_units.h"

#include "periph/adc.h"

#include <cmath>

namespace f401emu::test {
namespace {

constexpr int kIrq = 18;

// Conversions run on sched, and what the model reports lands in ends and requests. Clock and input
// are callables that read pclk2 and volts, so a test changes the member and leaves the model
// alone. Members are declared in the order they depend on each other: adc is built from sched and
// lines, common from adc.
class AdcTest : public ::testing::Test {
protected:
    AdcTest() : adc("ADC1", sched, [this] { return pclk2; }, {&lines, kIrq}), common(adc)
    {
        // Other trace events are dropped, so ends.size() counts finished conversions, whether or
        // not DR was read.
        adc.set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
            if (ev == TraceEvent::AdcConversionEnd) {
                ends.push_back({ev, when, arg});
            }
        });
        // Both edges of the request are kept: one conversion whose result is read gives two
        // entries, a rise and a fall.
        adc.on_dma_request([this](bool level, Cycle when) { requests.push_back({level, when}); });
        adc.set_input(0, [this](Cycle) { return volts; });
    }

    // ADC1 as the capture chain arms it: ADON, channel 0 at 480 cycles, TIM4 CC4 rising,
    // DMA with DDS.
    void arm_capture_chain()
    {
        set_bits(adc, Adc::CR2, Adc::CR2_ADON);
        // SQR3 is written back unchanged. It is 0 after reset, so the single conversion of the
        // sequence stays on channel 0.
        wr(adc, Adc::SQR3, rd(adc, Adc::SQR3));
        set_bits(adc, Adc::SMPR2, 7);
        // Bits 24 and 27 together put 9 in EXTSEL, the number armed_trigger() reports for TIM4
        // CC4. EXTEN is still 0 here, so no edge counts until the next write sets it to 1, rising.
        set_bits(adc, Adc::CR2, (1u << 24) | (1u << 27));
        set_bits(adc, Adc::CR2, 1u << 28);
        set_bits(adc, Adc::CR2, Adc::CR2_DMA);
        set_bits(adc, Adc::CR2, Adc::CR2_DDS);
    }

    // The read-modify-write matters: a plain write of SWSTART would clear ADON and the trigger and
    // DMA settings.
    void software_start() { set_bits(adc, Adc::CR2, Adc::CR2_SWSTART); }

    std::uint64_t pclk2 = kHsiHz;
    double volts = 1.65;
    Scheduler sched;
    FakeIrqLines lines;
    Adc adc;
    AdcCommon common;
    std::vector<TraceRecord> ends;
    std::vector<std::pair<bool, Cycle>> requests;
};

// rd() itself expects the access to succeed, so the loop also proves that each word offset up to
// DR is mapped. The unmapped offsets are read directly, because rd() would fail the test on them.
TEST_F(AdcTest, ResetValues)
{
    EXPECT_EQ(rd(adc, Adc::HTR), 0xFFFu);
    for (std::uint32_t off = 0; off <= Adc::DR; off += 4) {
        if (off != Adc::HTR) {
            EXPECT_EQ(rd(adc, off), 0u) << std::hex << off;
        }
    }
    EXPECT_EQ(rd(common, AdcCommon::CSR), 0u);
    EXPECT_EQ(rd(common, AdcCommon::CCR), 0u);
    std::uint32_t v = 0;
    EXPECT_FALSE(adc.read(0x50, 4, v));
    EXPECT_FALSE(common.read(0x0C, 4, v));
}

TEST_F(AdcTest, ConversionTakes492AdcClocksAt480CyclesSampling)
{
    arm_capture_chain();
    run_until(sched, hsi_cycles(100));
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(100));
    run_until(sched, hsi_cycles(100 + 983));
    EXPECT_EQ(rd(adc, Adc::SR) & Adc::SR_EOC, 0u);
    run_until(sched, hsi_cycles(100 + 984));  // 492 ADCCLK at PCLK2 / 2 = 61.5 us
    EXPECT_NE(rd(adc, Adc::SR) & Adc::SR_EOC, 0u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].when, hsi_cycles(1084));
    EXPECT_EQ(rd(adc, Adc::DR), 2048u);
}

// One register setting and the length it must give, in scheduler cycles of 16 MHz. The length is
// (sampling clocks + result bits) * prescaler, scaled up when PCLK2 is slower. The last case gives
// (3 + 12) * 2 = 30 PCLK2 cycles, which at 8 MHz are 60 scheduler cycles.
struct TimingCase {
    std::uint32_t smp;     // SMP0
    std::uint32_t res;     // RES
    std::uint32_t adcpre;  // ADCPRE
    std::uint64_t pclk2;
    Cycle cycles;
};

TEST_F(AdcTest, ConversionTimeFollowsSamplingResolutionAndAdcClock)
{
    const TimingCase cases[] = {
        {0, 0, 0, kHsiHz, 2 * 15},      // 3 + 12
        {1, 0, 0, kHsiHz, 2 * 27},      // 15 + 12
        {6, 0, 0, kHsiHz, 2 * 156},     // 144 + 12
        {7, 1, 0, kHsiHz, 2 * 490},     // 10 bits
        {7, 3, 0, kHsiHz, 2 * 486},     // 6 bits
        {7, 0, 1, kHsiHz, 4 * 492},     // PCLK2 / 4
        {7, 0, 3, kHsiHz, 8 * 492},     // PCLK2 / 8
        {0, 0, 0, kHsiHz / 2, 4 * 15},  // PCLK2 at 8 MHz
    };
    for (const auto& c : cases) {
        Scheduler s;
        std::uint64_t p = c.pclk2;
        Adc a("ADC1", s, [&] { return p; }, {});
        AdcCommon cm(a);
        wr(a, Adc::SMPR2, c.smp);
        wr(a, Adc::CR1, c.res << 24);
        wr(cm, AdcCommon::CCR, c.adcpre << 16);
        wr(a, Adc::CR2, Adc::CR2_ADON);
        wr(a, Adc::CR2, Adc::CR2_ADON | Adc::CR2_SWSTART);
        EXPECT_EQ(rd(a, Adc::CR2) & Adc::CR2_SWSTART, 0u);  // cleared as the conversion starts
        run_until(s, hsi_cycles(c.cycles) - 1);
        EXPECT_EQ(rd(a, Adc::SR) & Adc::SR_EOC, 0u);
        run_until(s, hsi_cycles(c.cycles));
        EXPECT_NE(rd(a, Adc::SR) & Adc::SR_EOC, 0u) << "SMP " << c.smp << " RES " << c.res << " ADCPRE " << c.adcpre;
    }
}

TEST_F(AdcTest, InputIsSampledAtTheEndOfTheSamplingPhase)
{
    arm_capture_chain();
    // A step to 3.3 V at cycle 960: the sampling phase of a conversion started at 0 ends there.
    for (const auto& [step, expected] : {std::pair{hsi_cycles(960), 4095u}, std::pair{hsi_cycles(961), 0u}}) {
        const Cycle start = sched.now();
        adc.set_input(0, [step = step, start](Cycle t) { return t - start >= step ? 3.3 : 0.0; });
        adc.external_trigger(Adc::Tim4Cc4, true, start);
        run_until(sched, start + hsi_cycles(984));
        EXPECT_EQ(rd(adc, Adc::DR), expected) << "step at +" << step;
        run_until(sched, sched.now() + hsi_cycles(10));
    }
}

struct QuantCase {
    double volts;
    std::uint32_t res;
    bool left;
    std::uint32_t dr;
};

TEST_F(AdcTest, ResultIsTheNearestCodeAgainstVrefAlignedAsAsked)
{
    const double lsb = 3.3 / 4096;
    const QuantCase cases[] = {
        {0.0, 0, false, 0},        {3.3, 0, false, 4095},     {1.65, 0, false, 2048},
        {5.0, 0, false, 4095},     {-1.0, 0, false, 0},       {NAN, 0, false, 0},
        {lsb * 0.49, 0, false, 0}, {lsb * 0.51, 0, false, 1}, {lsb * 1000.2, 0, false, 1000},
        {3.3, 0, true, 0xFFF0},    {1.65, 1, false, 512},     {3.3, 1, true, 0xFFC0},
        {3.3, 2, false, 255},      {3.3, 3, false, 63},       {3.3, 3, true, 0xFC},
    };
    for (const auto& c : cases) {
        Scheduler s;
        Adc a("ADC1", s, [] { return kHsiHz; }, {});
        a.set_input(0, [v = c.volts](Cycle) { return v; });
        wr(a, Adc::CR1, c.res << 24);
        wr(a, Adc::CR2, Adc::CR2_ADON | (c.left ? Adc::CR2_ALIGN : 0u));
        set_bits(a, Adc::CR2, Adc::CR2_SWSTART);
        run_until(s, hsi_cycles(1000));
        EXPECT_EQ(rd(a, Adc::DR), c.dr) << c.volts << " V, RES " << c.res << (c.left ? " left" : " right");
    }
}

TEST_F(AdcTest, VrefComesFromTheBoard)
{
    adc.set_vref(3.0);
    volts = 3.0;
    set_bits(adc, Adc::CR2, Adc::CR2_ADON);
    software_start();
    run_until(sched, hsi_cycles(100));
    EXPECT_EQ(rd(adc, Adc::DR), 4095u);
}

TEST_F(AdcTest, OnlyTheSelectedSourceAndEdgeStartAConversion)
{
    struct Case {
        unsigned exten;
        unsigned source;
        bool level;
        bool starts;
    };
    const Case cases[] = {
        {1, Adc::Tim4Cc4, true, true},  {1, Adc::Tim4Cc4, false, false}, {1, Adc::Tim2Trgo, true, false},
        {2, Adc::Tim4Cc4, false, true}, {2, Adc::Tim4Cc4, true, false},  {3, Adc::Tim4Cc4, true, true},
        {3, Adc::Tim4Cc4, false, true}, {0, Adc::Tim4Cc4, true, false},
    };
    for (const auto& c : cases) {
        Scheduler s;
        Adc a("ADC1", s, [] { return kHsiHz; }, {});
        wr(a, Adc::CR2, Adc::CR2_ADON | (9u << 24) | (c.exten << 28));
        a.external_trigger(c.source, c.level, 0);
        run_until(s, hsi_cycles(2000));
        EXPECT_EQ(a.conversions(), c.starts ? 1u : 0u)
            << "EXTEN " << c.exten << " source " << c.source << " level " << c.level;
    }
}

TEST_F(AdcTest, ATriggerDuringAConversionIsIgnored)
{
    arm_capture_chain();
    adc.external_trigger(Adc::Tim4Cc4, true, 0);
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(500));
    run_until(sched, hsi_cycles(5000));
    EXPECT_EQ(adc.conversions(), 1u);
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(5000));
    run_until(sched, hsi_cycles(6000));
    EXPECT_EQ(adc.conversions(), 2u);
}

TEST_F(AdcTest, NothingConvertsWhileOffOrUnclocked)
{
    wr(adc, Adc::CR2, (9u << 24) | (1u << 28));
    EXPECT_EQ(adc.armed_trigger(), -1);
    adc.external_trigger(Adc::Tim4Cc4, true, 0);
    software_start();
    run_until(sched, hsi_cycles(2000));
    EXPECT_EQ(adc.conversions(), 0u);
    set_bits(adc, Adc::CR2, Adc::CR2_ADON);
    EXPECT_EQ(adc.armed_trigger(), 9);
    adc.set_clock_enabled(false);
    EXPECT_EQ(adc.armed_trigger(), -1);
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(2000));
    run_until(sched, hsi_cycles(4000));
    EXPECT_EQ(adc.conversions(), 0u);
}

TEST_F(AdcTest, PoweringDownAbortsTheConversion)
{
    wr(adc, Adc::SMPR2, 7);
    set_bits(adc, Adc::CR2, Adc::CR2_ADON);
    software_start();
    run_until(sched, hsi_cycles(10));
    wr(adc, Adc::CR2, 0);
    run_until(sched, hsi_cycles(1000));
    EXPECT_EQ(adc.conversions(), 0u);
    EXPECT_EQ(rd(adc, Adc::SR) & Adc::SR_EOC, 0u);
}

TEST_F(AdcTest, DrReadClearsEocAndTheDmaRequest)
{
    arm_capture_chain();
    adc.external_trigger(Adc::Tim4Cc4, true, 0);
    run_until(sched, hsi_cycles(984));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::make_pair(true, hsi_cycles(984)));
    rd(adc, Adc::DR);
    EXPECT_EQ(rd(adc, Adc::SR) & Adc::SR_EOC, 0u);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].first);
}

TEST_F(AdcTest, WithoutDdsRequestsStopAfterTheDmaLastItem)
{
    arm_capture_chain();
    wr(adc, Adc::CR2, rd(adc, Adc::CR2) & ~Adc::CR2_DDS);
    adc.external_trigger(Adc::Tim4Cc4, true, 0);
    run_until(sched, hsi_cycles(984));
    rd(adc, Adc::DR);
    adc.dma_transfer_complete();
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(2000));
    run_until(sched, hsi_cycles(3000));
    EXPECT_EQ(adc.conversions(), 2u);
    EXPECT_EQ(requests.size(), 2u);  // rise and fall of the first only
    // Setting DMA again (after clearing it) re-opens the requests.
    wr(adc, Adc::CR2, rd(adc, Adc::CR2) & ~Adc::CR2_DMA);
    set_bits(adc, Adc::CR2, Adc::CR2_DMA);
    rd(adc, Adc::DR);
    adc.external_trigger(Adc::Tim4Cc4, true, hsi_cycles(3000));
    run_until(sched, hsi_cycles(4000));
    EXPECT_EQ(requests.size(), 3u);
}

TEST_F(AdcTest, WithDdsEveryConversionRequests)
{
    arm_capture_chain();
    for (Cycle t = 0; t < 5 * 2000; t += 2000) {
        adc.external_trigger(Adc::Tim4Cc4, true, t);
        run_until(sched, t + hsi_cycles(984));
        rd(adc, Adc::DR);
        adc.dma_transfer_complete();
        run_until(sched, t + hsi_cycles(1999));
    }
    EXPECT_EQ(requests.size(), 10u);
}

TEST_F(AdcTest, OverrunWhenTheResultWasNotTakenAndDetectionIsOn)
{
    struct Case {
        std::uint32_t cr2;
        bool overrun;
    };
    const Case cases[] = {
        {Adc::CR2_DMA | Adc::CR2_DDS, true},
        {Adc::CR2_EOCS, true},
        {0, false},  // no DMA, EOC at end of sequence: detection off
    };
    for (const auto& c : cases) {
        Scheduler s;
        FakeIrqLines l;
        int rises = 0;
        Adc a("ADC1", s, [] { return kHsiHz; }, {&l, kIrq});
        a.on_dma_request([&](bool level, Cycle) { rises += level ? 1 : 0; });
        wr(a, Adc::CR1, Adc::CR1_OVRIE);
        wr(a, Adc::CR2, Adc::CR2_ADON | c.cr2);
        set_bits(a, Adc::CR2, Adc::CR2_SWSTART);
        run_until(s, hsi_cycles(100));
        set_bits(a, Adc::CR2, Adc::CR2_SWSTART);
        run_until(s, hsi_cycles(200));
        EXPECT_EQ((rd(a, Adc::SR) & Adc::SR_OVR) != 0, c.overrun) << "CR2 0x" << std::hex << c.cr2;
        EXPECT_EQ(l.high(kIrq), c.overrun);
        if ((c.cr2 & Adc::CR2_DMA) != 0) {
            // No request for the result that overran, nor for later ones until OVR is cleared.
            EXPECT_EQ(rises, 1);
            rd(a, Adc::DR);
            set_bits(a, Adc::CR2, Adc::CR2_SWSTART);
            run_until(s, hsi_cycles(300));
            EXPECT_EQ(rises, 1);
            rd(a, Adc::DR);
            wr(a, Adc::SR, ~Adc::SR_OVR);
            set_bits(a, Adc::CR2, Adc::CR2_SWSTART);
            run_until(s, hsi_cycles(400));
            EXPECT_EQ(rises, 2);
        }
    }
}

TEST_F(AdcTest, ScanAndContinuousConvertTheSequence)
{
    adc.set_input(1, [](Cycle) { return 3.3; });
    adc.set_input(2, [](Cycle) { return 0.0; });
    wr(adc, Adc::SQR1, 2u << 20);                     // three conversions
    wr(adc, Adc::SQR3, 1u | (2u << 5) | (0u << 10));  // channels 1, 2, 0
    wr(adc, Adc::CR1, Adc::CR1_SCAN);
    wr(adc, Adc::CR2, Adc::CR2_ADON | Adc::CR2_EOCS);
    software_start();
    run_until(sched, hsi_cycles(3 * 30));
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_EQ(ends[0].arg, 4095u);
    EXPECT_EQ(ends[1].arg, 0u);
    EXPECT_EQ(ends[2].arg, 2048u);
    EXPECT_EQ(ends[2].when, hsi_cycles(90));
    set_bits(adc, Adc::CR2, Adc::CR2_CONT);
    software_start();
    run_until(sched, hsi_cycles(90 + 300));
    EXPECT_EQ(ends.size(), 3u + 10u);
}

TEST_F(AdcTest, InternalChannels)
{
    wr(common, AdcCommon::CCR, AdcCommon::CCR_TSVREFE);
    wr(adc, Adc::SQR3, 17);
    wr(adc, Adc::CR2, Adc::CR2_ADON);
    software_start();
    run_until(sched, hsi_cycles(100));
    EXPECT_EQ(rd(adc, Adc::DR), 1502u);  // 1.21 V
    wr(common, AdcCommon::CCR, AdcCommon::CCR_VBATE);
    wr(adc, Adc::SQR3, 18);
    software_start();
    run_until(sched, hsi_cycles(200));
    EXPECT_EQ(rd(adc, Adc::DR), 1024u);  // VBAT / 4 with VBAT = VDD
}

TEST_F(AdcTest, AnalogWatchdogFlagsResultsOutsideTheWindow)
{
    wr(adc, Adc::HTR, 3000);
    wr(adc, Adc::LTR, 1000);
    wr(adc, Adc::CR1, Adc::CR1_AWDEN | Adc::CR1_AWDIE);
    wr(adc, Adc::CR2, Adc::CR2_ADON);
    software_start();
    run_until(sched, hsi_cycles(100));
    EXPECT_EQ(rd(adc, Adc::SR) & Adc::SR_AWD, 0u);
    volts = 3.0;
    software_start();
    run_until(sched, hsi_cycles(200));
    EXPECT_NE(rd(adc, Adc::SR) & Adc::SR_AWD, 0u);
    EXPECT_TRUE(lines.high(kIrq));
}

TEST_F(AdcTest, CommonStatusMirrorsAdc1Flags)
{
    wr(adc, Adc::CR2, Adc::CR2_ADON);
    software_start();
    run_until(sched, hsi_cycles(100));
    EXPECT_EQ(rd(common, AdcCommon::CSR), Adc::SR_EOC | Adc::SR_STRT);
    wr(adc, Adc::SR, 0);
    EXPECT_EQ(rd(common, AdcCommon::CSR), 0u);
}

}  // namespace
}  // namespace f401emu::test
