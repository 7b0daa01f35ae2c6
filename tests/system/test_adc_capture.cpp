// The capture chain on the real image: the voltage on PA0 converted to 12 bits, one
// conversion per trigger edge of TIM4 channel 4 (with the undivided first period at start-up),
// DMA into ADC1_DMA_Result with the sample-ready flag, and the record that takes it.
#include "board_fixture.h"
#include "device_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace f401sys {
namespace {

constexpr Cycle kConversionCycles = f401emu::hsi_cycles(984);  // 480 + 12 ADC clocks at PCLK2 / 2
constexpr Cycle kSampleToEnd = f401emu::hsi_cycles(24);        // the 12 conversion clocks after the sampling phase
// Events are seen at the instruction boundary where the core hands the time to the models,
// so a period measured between two of them may be off by a few cycles.
constexpr double kEventSlack = 16.0;

class AdcCapture : public BoardTest {};

struct VoltageCase {
    const char* name;
    double volts;
    int code;
    int tolerance;
};

void PrintTo(const VoltageCase& c, std::ostream* os) { *os << c.name; }

const VoltageCase kVoltages[] = {
    {"Zero", 0.0, 0, 0},
    {"Vref", 3.3, 4095, 0},
    {"Half", 1.65, 2048, 1},
    {"OneVolt", 1.0, 1241, 1},
    {"OneLsb", 1.25 * 3.3 / 4095.0, 1, 0},
    {"ThreeQuarters", 2.475, 3071, 1},
    {"AboveVrefClamps", 4.2, 4095, 0},
    {"BelowZeroClamps", -0.4, 0, 0},
};

class AdcValues : public BoardTest, public ::testing::WithParamInterface<VoltageCase> {};

TEST_P(AdcValues, ConstantInputGivesItsTwelveBitCode)
{
    const VoltageCase& c = GetParam();
    board().set_analog_source([v = c.volts](Cycle) { return v; });
    send("fvz=100\r");
    send("adc\r");
    ASSERT_TRUE(wait_for_lines(6, 0.1));
    for (const auto& r : records_from(1)) {
        EXPECT_NEAR(r.record->value, c.code, c.tolerance) << r.text;
    }
    ASSERT_FALSE(conversions().empty());
    EXPECT_NEAR(static_cast<int>(conversions().back().value), c.code, c.tolerance);
    EXPECT_EQ(peek_u16("ADC1_DMA_Result"), conversions().back().value);
}

INSTANTIATE_TEST_SUITE_P(Pa0, AdcValues, ::testing::ValuesIn(kVoltages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdcCapture, EachRecordCarriesTheLatestConversionOfAMovingInput)
{
    // 50 Hz, 1.5 V around 1.65 V: up to 0.6 codes per microsecond, so the value shows when
    // the input was sampled.
    auto volts = [](Cycle t) {
        return 1.65 + 1.5 * std::sin(2.0 * std::numbers::pi * 50.0 * static_cast<double>(t) / 16e6);
    };
    board().set_analog_source(volts);
    const std::size_t first = conversions().size();  // the ones before ran on the default input
    send("fvz=500\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.2));
    for (std::size_t i = first; i < conversions().size(); ++i) {
        const Conversion& c = conversions()[i];
        const double expected = volts(c.when - kSampleToEnd) / 3.3 * 4095.0;
        EXPECT_NEAR(static_cast<double>(c.value), expected, 3.0) << "conversion ending at cycle " << c.when;
    }
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 95u);
    std::size_t k = 0;
    for (const auto& r : recs) {
        while (k + 1 < conversions().size() && conversions()[k + 1].when <= r.first_write) {
            ++k;
        }
        ASSERT_LE(conversions()[k].when, r.first_write);
        EXPECT_EQ(static_cast<std::uint32_t>(r.record->value), conversions()[k].value) << r.text;
    }
}

TEST_F(AdcCapture, StartUpTriggersOnceAtOnceThenAfter1MsThenEvery100Ms)
{
    ASSERT_TRUE(run_for(0.5));
    ASSERT_GE(conversions().size(), 6u);
    const auto& c = conversions();
    EXPECT_LT(c[0].when, ms(10)) << "no conversion during start-up";
    // First period at the undivided clock: edge at count 1, update at 100 counts, then the
    // 1 ms prescaler: the next edge 16099 timer clocks after the first.
    EXPECT_NEAR(static_cast<double>(c[1].when - c[0].when), static_cast<double>(f401emu::hsi_cycles(16'099)),
                static_cast<double>(f401emu::hsi_cycles(32)));
    for (std::size_t i = 2; i < c.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(c[i].when - c[i - 1].when), static_cast<double>(ms(100)), kEventSlack)
            << "conversion " << i;
    }
    // Every conversion is moved by DMA and raises the sample-ready flag, also while off.
    ASSERT_EQ(sample_ready_events().size(), c.size());
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_GE(sample_ready_events()[i], c[i].when);
        EXPECT_LT(sample_ready_events()[i] - c[i].when, us(2));
    }
    EXPECT_EQ(read_reg(reg::kDma2 + reg::kDmaS0Ndtr), 1u) << "circular mode did not reload the item count";
    EXPECT_NE(read_reg(reg::kDma2) & (1u << 5), 0u) << "the flag stays set while nobody clears it";
    EXPECT_EQ(board().bytes_sent(), 0u);
}

TEST_F(AdcCapture, FirstRecordAfterALongPauseComesInTheSamePass)
{
    board().set_analog_source([](Cycle) { return 2.0; });
    ASSERT_TRUE(run_for(2.0));
    const Cycle cr = send("adc\r");
    ASSERT_TRUE(run_for(0.05));
    const auto recs = records_from(0);
    ASSERT_EQ(recs.size(), 1u) << "one record for the pending sample, none queued";
    EXPECT_LT(recs[0].first_write - cr, us(400));
    EXPECT_EQ(static_cast<std::uint32_t>(recs[0].record->value), conversions().back().value);
    EXPECT_NEAR(recs[0].record->value, 2482, 1);
    EXPECT_LE(recs[0].record->count, 5u);
}

TEST_F(AdcCapture, FasterRateStartsWithinAMillisecondOfTheCommand)
{
    send("fvz=1\r");
    send("adc\r");
    ASSERT_TRUE(run_until([&] { return read_reg(reg::kTim4 + reg::kTimCnt) >= 900; }, 1.1, 0.001));
    const std::size_t conv_mark = conversions().size();
    const std::size_t rec_mark = lines().size();
    const Cycle cr = send("fvz=100\r");
    ASSERT_TRUE(run_for(0.055));
    ASSERT_GE(conversions().size(), conv_mark + 5);
    const auto& c = conversions();
    EXPECT_GE(c[conv_mark].when, cr + kConversionCycles);
    EXPECT_LE(c[conv_mark].when, cr + ms(1) + kConversionCycles + us(20))
        << "the new period did not start with the command";
    for (std::size_t i = conv_mark + 1; i < c.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(c[i].when - c[i - 1].when), static_cast<double>(ms(10)), kEventSlack);
    }
    const auto recs = records_from(rec_mark);
    ASSERT_GE(recs.size(), 5u);
    EXPECT_LT(recs[0].first_write - c[conv_mark].when, us(400));
}

}  // namespace
}  // namespace f401sys
