#include "timeline.h"

#include "firmware_protocol.h"

#include <gtest/gtest.h>

#include <vector>

using namespace f401daq;

TEST(Timeline, SteadyStreamHasNoGaps) {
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

TEST(Timeline, UnwrapsAcrossTheHourWrap) {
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

TEST(Timeline, GapAboveOneAndAHalfPeriods) {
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

TEST(Timeline, GapAcrossTheWrapIsMeasuredModuloTheHour) {
    Timeline t(100);
    t.push(kWrapTicks - 100);
    auto s = t.push(400);  // 5 periods on, across the wrap
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 4);
    EXPECT_EQ(s.device_ticks, kWrapTicks + 400);
}

TEST(Timeline, BoardResetAfterOutageStartsANewSegment) {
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

TEST(Timeline, OutageWithoutResetKeepsTheBoardsTime) {
    Timeline t(100);
    t.push(50000);
    t.mark_outage(30000);
    auto s = t.push(52000);  // the board kept counting: its own time is the truth
    EXPECT_EQ(s.device_ticks, 52000);
    EXPECT_TRUE(s.gap);
    EXPECT_EQ(s.missing, 19);
    EXPECT_EQ(t.segments(), 1);
}

TEST(Timeline, ShortOutageAcrossAResetStillMovesForward) {
    Timeline t(1000);
    t.push(90000);
    t.mark_outage(10);  // shorter than a period on the host clock
    auto s = t.push(0);
    EXPECT_EQ(s.device_ticks, 91000);
}

TEST(Timeline, BackwardStepWithoutOutageIsAWrap) {
    // Inside one stream the count only moves forward; a smaller one has wrapped.
    Timeline t(100);
    t.push(20000);
    auto s = t.push(10000);
    EXPECT_EQ(s.device_ticks, 10000 + kWrapTicks);
}

TEST(Timeline, AnOutageIsAGapEvenWhenTheBoardsCountShowsNone) {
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
