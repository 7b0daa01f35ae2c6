// The ring that feeds the pages: each reader sees every record once, in order; one that fell
// behind by more than the ring skips ahead and is told how many it missed.
#include "view/record_feed.h"

#include <gtest/gtest.h>

#include <thread>

using namespace f401daq;
using std::chrono::milliseconds;

namespace {

FeedRecord rec(std::int64_t t, bool table = false)
{
    return FeedRecord{t, static_cast<std::int32_t>(t % 4096), table, false};
}

}  // namespace

TEST(RecordFeed, ReadersSeeEveryRecordInOrderInBoundedBatches)
{
    RecordFeed feed(16);
    for (int i = 0; i < 10; ++i) {
        feed.push(rec(i));
    }
    std::uint64_t cursor = 0;
    auto b = feed.read(cursor, 4, milliseconds(0));
    ASSERT_EQ(b.records.size(), 4u);
    EXPECT_EQ(b.first_seq, 0u);
    EXPECT_EQ(b.skipped, 0u);
    b = feed.read(cursor, 100, milliseconds(0));
    ASSERT_EQ(b.records.size(), 6u);
    EXPECT_EQ(b.first_seq, 4u);
    EXPECT_EQ(b.records.back().device_ticks, 9);
    EXPECT_EQ(cursor, 10u);
    EXPECT_TRUE(feed.read(cursor, 100, milliseconds(0)).records.empty());
}

TEST(RecordFeed, ASlowReaderSkipsAheadInsteadOfHoldingRecords)
{
    RecordFeed feed(16);
    for (int i = 0; i < 50; ++i) {
        feed.push(rec(i));
    }
    std::uint64_t cursor = 3;
    auto b = feed.read(cursor, 100, milliseconds(0));
    EXPECT_EQ(b.skipped, 31u);  // 50 - 16 - 3: only the newest 16 are kept
    EXPECT_EQ(b.first_seq, 34u);
    ASSERT_EQ(b.records.size(), 16u);
    EXPECT_EQ(b.records.front().device_ticks, 34);
    EXPECT_EQ(cursor, 50u);
}

TEST(RecordFeed, ABatchHoldsOneSourceOnly)
{
    RecordFeed feed(16);
    feed.push(rec(1));
    feed.push(rec(2));
    feed.push(rec(3, true));
    std::uint64_t cursor = 0;
    auto b = feed.read(cursor, 100, milliseconds(0));
    EXPECT_EQ(b.records.size(), 2u);
    b = feed.read(cursor, 100, milliseconds(0));
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_TRUE(b.records.front().table);
}

TEST(RecordFeed, AWaitingReaderWakesOnARecordOrANotice)
{
    RecordFeed feed(16);
    std::uint64_t cursor = 0;
    std::thread pusher([&] {
        std::this_thread::sleep_for(milliseconds(50));
        feed.push(rec(7));
    });
    auto t0 = std::chrono::steady_clock::now();
    auto b = feed.read(cursor, 100, milliseconds(5000));
    pusher.join();
    ASSERT_EQ(b.records.size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));

    std::thread notifier([&] {
        std::this_thread::sleep_for(milliseconds(50));
        feed.notify();
    });
    t0 = std::chrono::steady_clock::now();
    b = feed.read(cursor, 100, milliseconds(5000));
    notifier.join();
    EXPECT_TRUE(b.records.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}
