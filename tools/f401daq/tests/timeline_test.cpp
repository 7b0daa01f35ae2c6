#include "protocol/timeline.h"

#include "protocol/firmware_protocol.h"

#include <gtest/gtest.h>

#include <vector>

using namespace f401daq;

TEST(Timeline, SteadyStreamHasNoGaps)
{
    Timeline t(100);  // 10 ms
    for (int i = 0; i < 50; ++i) {
        auto s = t.push(5000 + i * 100 + (i % 3));  // a tick of jitter now and then
        EXPECT_FALSE(s.gap) << i;
    }
    EXPECT_EQ(t.records(), 50);
    EXPECT_EQ(t.gaps(), 0);
    EXPECT_EQ(t.first_ticks(), 5000);
    EXPECT_EQ(t.covered_ticks(), 49 * 100 + 1 + 100);
}

TEST(Timeline, UnwrapsAcrossTheHourWrap)
{
    Timeline t(1000);  // 100 ms
    t.push(kWrapTicks - 2000);
    t.push(kWrapTicks - 1000);
    auto s = t.push(0);
    EXPECT_EQ(s.device_ticks, kWrapTicks);
    EXPECT_FALSE(s.gap);
    s = t.push(1000);
    EXPECT_EQ(s.device_ticks, kWrapTicks + 1000);
    EXPECT_EQ(t.gaps(), 0);
}

TEST(Timeline, GapAboveOneAndAHalfPeriods)
{
    struct Case {
        std::int64_t step;
        bool gap;
        std::int64_t missing;
    };
    const Case cases[] = {{100, false, 0}, {149, false, 0}, {150, false, 0}, {151, true, 1},
                          {200, true, 1},  {300, true, 2},  {1000, true, 9}};
    for (const auto& c : cases) {
        Timeline t(100);
        t.push(1000);
        auto s = t.push(1000 + c.step);
        EXPECT_EQ(s.gap, c.gap) << "step " << c.step;
        EXPECT_EQ(s.missing, c.missing) << "step " << c.step;
        EXPECT_EQ(t.missing(), c.missing);
    }
}

TEST(Timeline, GapAcrossTheWrapIsMeasuredModuloTheHour)
{
    Timeline t(100);
    t.push(kWrapTicks - 100);
    auto s = t.push(400);  // 5 periods on, across the wrap
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 4);
    EXPECT_EQ(s.device_ticks, kWrapTicks + 400);
}

TEST(Timeline, BoardResetAfterOutageStartsANewSegment)
{
    Timeline t(100);
    t.push(50000);
    t.push(50100);
    t.mark_outage(30000);  // 3 s without the port
    auto s = t.push(3);    // the reset board counts from 0 again
    EXPECT_EQ(s.device_ticks, 50100 + 30000);
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(t.segments(), 2);
    s = t.push(103);
    EXPECT_EQ(s.device_ticks, 50100 + 30000 + 100);
    EXPECT_FALSE(s.gap);
}

TEST(Timeline, OutageWithoutResetKeepsTheBoardsTime)
{
    Timeline t(100);
    t.push(50000);
    t.mark_outage(30000);
    auto s = t.push(52000);  // the board kept counting: its own time is the truth
    EXPECT_EQ(s.device_ticks, 52000);
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 19);
    EXPECT_EQ(t.segments(), 1);
}

TEST(Timeline, ShortOutageAcrossAResetStillMovesForward)
{
    Timeline t(1000);
    t.push(90000);
    t.mark_outage(10);  // shorter than a period on the host clock
    auto s = t.push(0);
    EXPECT_EQ(s.device_ticks, 91000);
}

TEST(Timeline, OnlyAStepFromNearTheHourToNearZeroIsTheWrap)
{
    // Records at 500/s arriving 2 ms apart on the host: after two in order, one record with
    // the count given; then the stream goes on from where it was.
    struct Case {
        const char* what;
        std::int64_t before;  // count of the second record in order
        std::int64_t odd;     // the record under test
        bool out_of_order;
        std::int64_t device;  // its device time when taken
    };
    const Case cases[] = {
        {"the wrap", kWrapTicks - 20, 0, false, kWrapTicks},
        {"the wrap, a record lost", kWrapTicks - 20, 20, false, kWrapTicks + 20},
        {"backwards step 100.00 -> 99.99", 1000000, 999900, true, 0},
        {"backwards by one tick", 1000000, 999999, true, 0},
        {"stray 3599.9999 among records at 100 s", 1000000, kWrapTicks - 1, true, 0},
        {"forward jump of 60 s", 1000000, 1600000, true, 0},
        {"a few records lost", 1000000, 1000100, false, 1000100},
        {"back to 0 far from the wrap", 1000000, 0, true, 0},
    };
    for (const auto& c : cases) {
        Timeline t(20);
        std::int64_t host = 50000;
        t.push(c.before - 20, host);
        t.push(c.before, host += 20);
        auto s = t.push(c.odd, host += 20);
        EXPECT_EQ(s.out_of_order, c.out_of_order) << c.what;
        if (c.out_of_order) {
            EXPECT_EQ(s.device_ticks, c.before) << c.what << ": device time must not move";
            EXPECT_EQ(t.out_of_order(), 1) << c.what;
            EXPECT_EQ(t.records(), 2) << c.what;
            EXPECT_EQ(t.gaps(), 0) << c.what;
            // The stream goes on from the last record in order, without a gap.
            auto next = t.push(c.before + 20, host += 20);
            EXPECT_FALSE(next.out_of_order) << c.what;
            EXPECT_FALSE(next.gap) << c.what;
            EXPECT_EQ(next.device_ticks, c.before + 20) << c.what;
            EXPECT_EQ(t.covered_ticks(), 2 * 20 + 20) << c.what;  // three records in order
        } else {
            EXPECT_EQ(s.device_ticks, c.device) << c.what;
            EXPECT_EQ(t.out_of_order(), 0) << c.what;
        }
    }
}

TEST(Timeline, AJumpAsLongAsTheHostWaitedIsAGap)
{
    // The host was held up for 20 s (a suspended process) and the tty dropped what came
    // meanwhile: the board's count 20 s on is in order.
    Timeline t(20);
    t.push(10000, 1000);
    auto s = t.push(10000 + 200000, 1000 + 200000);
    EXPECT_FALSE(s.out_of_order);
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 200000 / 20 - 1);
}

TEST(Timeline, ARunThatFollowsOnFromItselfIsTakenAsTheBoardsNewCount)
{
    Timeline t(20);
    std::int64_t host = 0;
    t.push(1000000, host);
    for (int i = 1; i < Timeline::kResyncRun; ++i) {
        auto s = t.push(5000 + 20 * i, host += 20);
        EXPECT_TRUE(s.out_of_order) << i;
        EXPECT_EQ(s.device_ticks, 1000000);
    }
    auto s = t.push(5000 + 20 * Timeline::kResyncRun, host += 20);
    EXPECT_FALSE(s.out_of_order);
    EXPECT_EQ(s.device_ticks, 1000000 + 20 * Timeline::kResyncRun);  // on by the host's time
    EXPECT_EQ(t.segments(), 2);
    EXPECT_EQ(t.out_of_order(), Timeline::kResyncRun - 1);
    s = t.push(5000 + 20 * (Timeline::kResyncRun + 1), host += 20);
    EXPECT_FALSE(s.out_of_order);
    EXPECT_FALSE(s.gap);
    // Strays that do not follow on from each other never make a run.
    Timeline u(20);
    u.push(1000000, 0);
    for (int i = 1; i <= 3 * Timeline::kResyncRun; ++i) {
        EXPECT_TRUE(u.push(i % 2 ? kWrapTicks - 1 : 999000, 20 * i).out_of_order) << i;
    }
    EXPECT_EQ(u.records(), 1);
}

TEST(Timeline, AnOutageIsAGapEvenWhenTheBoardsCountShowsNone)
{
    // The board's clock held while the link was down: its count goes on by one period, yet
    // 0.25 s of host time passed before its clock was stopped.
    Timeline t(100);
    t.push(5000);
    t.mark_outage(4000, 2500);
    auto s = t.push(5100);
    EXPECT_EQ(s.device_ticks, 5100);
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 24);
    EXPECT_EQ(t.gaps(), 1);
    // An outage of 0 (time reset on purpose) is no gap.
    t.mark_outage(0);
    s = t.push(0);
    EXPECT_FALSE(s.gap);
    EXPECT_EQ(t.gaps(), 1);
}
