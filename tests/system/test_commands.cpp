// Commands on the real image, seen from the host: nothing is sent until "adc" or "start",
// the "fvz=" rates measured from the record spacing (device timestamps and line times),
// arguments that must change nothing, switching sources, "stop", and the stream at 500/s.
#include "board_fixture.h"
#include "device_map.h"
#include "sine_table.h"

#include <gtest/gtest.h>

#include <cctype>

namespace f401sys {
namespace {

class Commands : public BoardTest {};

TEST_F(Commands, NothingIsSentBeforeAdcOrStart)
{
    ASSERT_TRUE(run_for(1.0));
    EXPECT_EQ(board().bytes_sent(), 0u) << "the board sent something at start-up";
    const char* quiet[] = {"fvz=100", "tim_rst", "fper=5", "stop", "ADC",   "Start", " adc",    "\tstart",
                           "ad",      "sta",     "star",   "",     "hello", "STOP",  "fvz=500", "a dc"};
    for (const char* line : quiet) {
        send(std::string(line) + "\r");
        ASSERT_TRUE(run_for(0.05));
        EXPECT_EQ(board().bytes_sent(), 0u) << "after \"" << line << "\"";
        EXPECT_EQ(peek_u8("machineState"), 0) << "after \"" << line << "\"";
    }
    send("adcX\r");
    ASSERT_TRUE(wait_for_lines(3, 0.1));
    EXPECT_EQ(peek_u8("machineState"), 1);
}

struct RateCase {
    const char* line;
    unsigned period_ms;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.line; }

const RateCase kRates[] = {
    {"fvz=1", 1000}, {"fvz=3", 333},  {"fvz=100", 10}, {"fvz=334", 2},   {"fvz=500", 2},
    {"fvz=251", 3},  {"fvz=0500", 2}, {"fvz= 50", 20}, {"fvz=50.7", 20}, {"fvz=167", 5},
};

class Rates : public BoardTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Rates, RecordSpacingIsTheWholeMillisecondPeriod)
{
    const RateCase& c = GetParam();
    send("adc\r");
    send(std::string(c.line) + "\r");
    // The first record takes the sample already pending, the second follows the restart of
    // the trigger count; from the third on the spacing is the period.
    constexpr std::size_t kSkip = 2;
    constexpr std::size_t kIntervals = 4;
    ASSERT_TRUE(wait_for_lines(kSkip + kIntervals + 1, (kIntervals + 2) * c.period_ms / 1000.0 + 0.2));
    EXPECT_EQ(read_reg(reg::kTim4 + reg::kTimArr), c.period_ms - 1);
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), kSkip + kIntervals + 1);
    for (std::size_t i = kSkip + 1; i < recs.size(); ++i) {
        SCOPED_TRACE(recs[i - 1].text + recs[i].text);
        EXPECT_NEAR(count_delta(recs[i - 1].record->count, recs[i].record->count), c.period_ms * 10.0, 1.0)
            << "timestamp spacing";
        const double gap = static_cast<double>(recs[i].first_write - recs[i - 1].first_write);
        EXPECT_NEAR(gap, static_cast<double>(ms(c.period_ms)), static_cast<double>(us(20))) << "line spacing";
    }
}

INSTANTIATE_TEST_SUITE_P(Fvz, Rates, ::testing::ValuesIn(kRates), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.line; *p; ++p) {
        n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return n;
});

TEST_F(Commands, BadRateArgumentsChangeNothing)
{
    send("fvz=100\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.05));
    const std::size_t mark = lines().size();
    // 4294967346 is 2^32 + 50: a scan that wraps would set 50 per second.
    for (const char* line : {"fvz=0", "fvz=501", "fvz=-5", "fvz=abc", "fvz=", "fvz", "fvz=4294967346", "FVZ=5",
                             "fvz =5", "fper=0", "fper=11", "fper=-1"}) {
        send(std::string(line) + "\r");
        ASSERT_TRUE(run_for(0.007));
    }
    ASSERT_TRUE(run_for(0.05));
    EXPECT_EQ(read_reg(reg::kTim4 + reg::kTimArr), 9u);
    EXPECT_EQ(read_reg(reg::kTim2 + reg::kTimPsc), 15624u);
    EXPECT_EQ(peek_u8("machineState"), 1);
    // A bad argument that still restarted the trigger count would shorten one interval.
    const auto recs = records_from(mark);
    ASSERT_GE(recs.size(), 12u);
    for (std::size_t i = 1; i < recs.size(); ++i) {
        EXPECT_NEAR(count_delta(recs[i - 1].record->count, recs[i].record->count), 100.0, 1.0)
            << recs[i - 1].text << recs[i].text;
    }
}

TEST_F(Commands, SwitchingSourcesKeepsTheStreamAndTheTimestampGoing)
{
    board().set_analog_source([v = volts_for_code(code_not_in_sine_table(1500))](Cycle) { return v; });
    ASSERT_TRUE(run_for(0.3));
    ASSERT_FALSE(conversions().empty());
    const int code = static_cast<int>(conversions().back().value);
    const auto table = expected_sine_table();
    ASSERT_EQ(std::find(table.begin(), table.end(), code), table.end()) << "ADC code " << code;
    send("adc\r");
    ASSERT_TRUE(run_for(0.35));
    const Cycle to_table = send("start\r");
    ASSERT_TRUE(run_for(0.35));
    const Cycle to_adc = send("adc\r");
    ASSERT_TRUE(run_for(0.2));
    const Cycle again = send("adcZ\r");
    ASSERT_TRUE(run_for(0.25));

    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 11u);
    for (std::size_t i = 0; i < recs.size(); ++i) {
        const bool table = recs[i].first_write > to_table && recs[i].first_write < to_adc;
        if (table) {
            EXPECT_NE(recs[i].record->value, code) << "a table record carried the ADC value: " << recs[i].text;
        } else {
            EXPECT_EQ(recs[i].record->value, code) << recs[i].text;
        }
        if (i >= 2) {
            // One record per sampling period, with no extra one at a switch and no jump in time.
            EXPECT_NEAR(count_delta(recs[i - 1].record->count, recs[i].record->count), 1000.0, 1.0)
                << recs[i - 1].text << recs[i].text;
        }
    }
    std::size_t after_again = 0;
    for (const auto& r : recs) {
        after_again += r.first_write > again;
    }
    EXPECT_GE(after_again, 2u);
}

TEST_F(Commands, StopEndsTheStreamAtOnceAndHoldsTheClock)
{
    send("fvz=500\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.1));
    ASSERT_GE(lines().size(), 45u);
    const Cycle stop = send("stop\r");
    ASSERT_TRUE(run_for(0.01));
    const std::size_t sent = board().bytes_sent();
    for (const auto& r : records_from(0)) {
        EXPECT_LT(r.first_write, stop + us(300)) << "a record started after \"stop\": " << r.text;
    }
    EXPECT_EQ(peek_u8("machineState"), 0);
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCr1) & reg::kTimCr1Cen, 0u);
    const std::uint32_t held = read_reg(reg::kTim5 + reg::kTimCnt);
    ASSERT_TRUE(run_for(0.5));
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), held) << "the timestamp clock ran while stopped";
    EXPECT_EQ(board().bytes_sent(), sent);
    // "stop" again while off changes nothing.
    send("stop\r");
    ASSERT_TRUE(run_for(0.2));
    EXPECT_EQ(board().bytes_sent(), sent);
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), held);
}

TEST_F(Commands, At500PerSecondTenSecondsGiveAbout5000UnmixedRecords)
{
    send("fvz=500\r");
    const Cycle start = send("start\r");
    ASSERT_TRUE(run_to(start + ms(10'000)));
    const auto recs = records_from(0);
    EXPECT_EQ(recs.size(), lines().size()) << "some lines were not records";
    EXPECT_GE(recs.size(), 4998u);
    EXPECT_LE(recs.size(), 5002u);
    for (std::size_t i = 1; i < recs.size(); ++i) {
        ASSERT_GE(recs[i].first_write, recs[i - 1].last_end)
            << "a record began before the previous one had left the line: " << recs[i - 1].text << recs[i].text;
    }
    std::uint64_t chars = 0;
    for (const auto& r : recs) {
        chars += r.text.size();
    }
    EXPECT_LE(board().bytes_sent() - chars, 18u) << "bytes outside records";
}

}  // namespace
}  // namespace f401sys
