// The timestamp clock on the real image: the first start from 0 at 0.1 ms per count,
// continuity across "stop" and "start", "tim_rst" running, stopped and before the first
// start, and the wrap after 3599.9999 s (the count poked near it, as a debugger would).
#include "board_fixture.h"
#include "device_map.h"

#include <gtest/gtest.h>

namespace f401sys {
namespace {

class Timestamp : public BoardTest {
protected:
    // Timestamp spacing of consecutive records from index `from` on, each within one count
    // of `counts`.
    void expect_spacing(const std::vector<TxLine>& recs, std::size_t from, double counts)
    {
        for (std::size_t i = std::max<std::size_t>(from, 1); i < recs.size(); ++i) {
            EXPECT_NEAR(count_delta(recs[i - 1].record->count, recs[i].record->count), counts, 1.0)
                << recs[i - 1].text << recs[i].text;
        }
    }
};

TEST_F(Timestamp, NeverStartedClockSitsTwoCountsBelowItsWrap)
{
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), 35'999'998u);
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimArr), 35'999'999u);
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCr1) & reg::kTimCr1Cen, 0u);
    ASSERT_TRUE(run_for(1.0));
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), 35'999'998u);
}

TEST_F(Timestamp, FirstStartCountsFromZeroInTenthsOfMilliseconds)
{
    ASSERT_TRUE(run_for(0.2));
    send("start\r");
    ASSERT_TRUE(wait_for_lines(12, 1.3));
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 12u);
    EXPECT_LE(recs[0].record->count, 5u) << "first record " << recs[0].text;
    EXPECT_EQ(recs[0].text.substr(0, 8), "   0.000");
    EXPECT_LE(recs[1].record->count, 1000u) << "the next record comes with the next trigger";
    expect_spacing(recs, 2, 1000.0);
    // 1 s of acquisition reads as 1 s: a count still at 16 MHz would read 1600 times faster.
    EXPECT_NEAR(static_cast<double>(recs[11].record->count - recs[1].record->count), 10'000.0, 1.0);
}

TEST_F(Timestamp, StopAndStartContinueWithoutThePause)
{
    send("fvz=100\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.5));
    const Cycle stop = send("stop\r");
    ASSERT_TRUE(run_for(0.01));
    const std::size_t before = lines().size();
    ASSERT_GE(before, 40u);
    const std::uint32_t held = read_reg(reg::kTim5 + reg::kTimCnt);
    const TxLine& last = lines().back();
    // Halted when "stop" was handled, a few microseconds after its terminator arrived.
    EXPECT_NEAR(static_cast<double>(count_delta(last.record->count, held)),
                static_cast<double>(stop - last.first_write) / static_cast<double>(us(100)), 3.0)
        << "held count " << held << " after " << last.text;
    ASSERT_TRUE(run_for(10.0));
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), held);
    send("start\r");
    ASSERT_TRUE(run_for(0.2));
    const auto recs = records_from(before);
    ASSERT_GE(recs.size(), 15u);
    // Records resume from the held count (the first one at once, with the sample pending
    // since the pause): the 10 s do not appear.
    EXPECT_LE(count_delta(held, recs[0].record->count), 2u) << recs[0].text;
    EXPECT_LE(count_delta(held, recs[1].record->count), 100u) << recs[1].text;
    expect_spacing(recs, 2, 100.0);
}

TEST_F(Timestamp, TimRstWhileRunningRestartsFromZero)
{
    send("adc\r");
    ASSERT_TRUE(run_for(2.05));
    ASSERT_GT(lines().back().record->count, 19'000u);
    const std::size_t mark = lines().size();
    const Cycle rst = send("tim_rst\r");
    ASSERT_TRUE(wait_for_lines(mark + 5, 0.6));
    const auto recs = records_from(mark);
    // The first record after the reset is at most one sampling period into the new count.
    const double since = static_cast<double>(recs[0].first_write - rst) / static_cast<double>(us(100));  // in counts
    EXPECT_NEAR(static_cast<double>(recs[0].record->count), since, 3.0) << recs[0].text;
    EXPECT_LT(recs[0].record->count, 1000u);
    expect_spacing(recs, 1, 1000.0);
    EXPECT_EQ(peek_u8("machineState"), 1) << "\"tim_rst\" changed the state";
}

TEST_F(Timestamp, TimRstWhileStoppedStartsTheNextRunFromZero)
{
    send("start\r");
    ASSERT_TRUE(run_for(1.0));
    send("stop\r");
    send("tim_rst\r");
    ASSERT_TRUE(run_for(0.3));
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), 0u);
    EXPECT_EQ(read_reg(reg::kTim5 + reg::kTimCr1) & reg::kTimCr1Cen, 0u) << "\"tim_rst\" started the clock";
    const std::size_t mark = lines().size();
    send("adc\r");
    ASSERT_TRUE(wait_for_lines(mark + 4, 0.5));
    const auto recs = records_from(mark);
    EXPECT_LE(recs[0].record->count, 5u) << recs[0].text;
    expect_spacing(recs, 2, 1000.0);
}

TEST_F(Timestamp, TimRstBeforeTheFirstStartKeepsThePromptStart)
{
    send("tim_rst\r");
    ASSERT_TRUE(run_for(0.2));
    send("adc\r");
    ASSERT_TRUE(wait_for_lines(25, 2.6));
    const auto recs = records_from(0);
    EXPECT_LE(recs[0].record->count, 5u) << recs[0].text;
    // Counting at 0.1 ms from the first record on, through the 2.25 s that an undivided
    // counter would take to wrap.
    EXPECT_LE(recs[1].record->count, 1000u) << recs[1].text;
    expect_spacing(recs, 2, 1000.0);
}

TEST_F(Timestamp, WrapsToZeroAfter3599_9999Seconds)
{
    send("fvz=100\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.1));
    const std::size_t mark = lines().size() + 1;
    ASSERT_TRUE(wait_for_lines(mark, 0.02));
    // 12 ms before the wrap, right behind a record: the next one falls before the wrap, the
    // one after it behind.
    write_reg(reg::kTim5 + reg::kTimCnt, kTimestampWrap - 120);
    ASSERT_TRUE(wait_for_lines(mark + 3, 0.05));
    const auto recs = records_from(mark);
    ASSERT_GE(recs.size(), 3u);
    EXPECT_EQ(recs[0].text.substr(0, 7), "3599.99") << recs[0].text;
    EXPECT_GE(recs[0].record->count, kTimestampWrap - 120);
    EXPECT_EQ(recs[1].text.substr(0, 7), "   0.00") << recs[1].text;
    EXPECT_NEAR(count_delta(recs[0].record->count, recs[1].record->count), 100.0, 1.0);
    EXPECT_NEAR(count_delta(recs[1].record->count, recs[2].record->count), 100.0, 1.0);
    EXPECT_LT(recs[2].record->count, 300u) << recs[2].text;
}

TEST_F(Timestamp, CountAtTheWrapPrintsAsTheLastTenthOfAMillisecond)
{
    send("adc\r");
    send("stop\r");
    ASSERT_TRUE(run_for(0.2));
    // Stopped and with its prescaler loaded, the clock holds whatever count it is given.
    write_reg(reg::kTim5 + reg::kTimCnt, kTimestampWrap - 1);
    ASSERT_EQ(read_reg(reg::kTim5 + reg::kTimCnt), kTimestampWrap - 1);
    const std::size_t mark = lines().size();
    send("start\r");
    ASSERT_TRUE(wait_for_lines(mark + 2, 0.2));
    const auto recs = records_from(mark);
    // The first record comes within microseconds of the start: the held count, or the wrap
    // to zero if the prescaler's phase lets the next count fall in between.
    EXPECT_TRUE(recs[0].text.starts_with("3599.9999, ") || recs[0].text.starts_with("   0.0000, ")) << recs[0].text;
    EXPECT_LT(recs[1].record->count, 1000u) << recs[1].text;
}

}  // namespace
}  // namespace f401sys
