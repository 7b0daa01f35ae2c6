// The scheduler: events run in time order, those posted for the same cycle in the order
// posted; a cancelled event never runs, and the slot it leaves is used again without
// mixing one event's function with another's.
#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using f401emu::Cycle;
using f401emu::Scheduler;

TEST(Scheduler, RunsEventsInTimeOrderAndTiesInPostingOrder)
{
    Scheduler sched;
    std::string order;
    const Cycle times[] = {50, 10, 30, 10, 70, 30, 20, 10};
    for (std::size_t i = 0; i < std::size(times); ++i) {
        sched.post(times[i], [&order, i] { order += static_cast<char>('a' + i); });
    }
    EXPECT_EQ(sched.next_deadline(), 10u);
    sched.advance(30);
    sched.run_due();
    EXPECT_EQ(order, "bdhgcf") << "10 (b d h), 20 (g), 30 (c f)";
    EXPECT_EQ(sched.next_deadline(), 50u);
    sched.advance(100);
    sched.run_due();
    EXPECT_EQ(order, "bdhgcfae");
    EXPECT_EQ(sched.next_deadline(), f401emu::kNever);
}

TEST(Scheduler, ACancelledEventNeverRunsAndItsSlotServesTheNextOne)
{
    Scheduler sched;
    std::vector<int> ran;
    const auto a = sched.post(10, [&] { ran.push_back(1); });
    sched.post(20, [&] { ran.push_back(2); });
    const auto c = sched.post(5, [&] { ran.push_back(3); });
    sched.cancel(a);
    sched.cancel(c);
    EXPECT_EQ(sched.next_deadline(), 20u);
    // Posted into the freed slots: each keeps its own function and time.
    sched.post(15, [&] { ran.push_back(4); });
    auto owned = std::make_shared<int>(5);
    std::weak_ptr<int> watch = owned;
    const auto e = sched.post(12, [&ran, p = std::move(owned)] { ran.push_back(*p); });
    sched.cancel(e);
    EXPECT_TRUE(watch.expired()) << "a cancelled event's function is destroyed";
    sched.advance(100);
    sched.run_due();
    EXPECT_EQ(ran, (std::vector<int>{4, 2}));
}

TEST(Scheduler, EventsPostedWhileRunningRunInTheSamePassWhenDue)
{
    Scheduler sched;
    std::vector<Cycle> ran;
    sched.post(10, [&] {
        ran.push_back(10);
        sched.post(10, [&] { ran.push_back(11); });  // due now: runs in this pass
        sched.post(40, [&] { ran.push_back(40); });  // later: waits
        for (int i = 0; i < 64; ++i) {
            sched.post(1000 + i, [] {});  // enough to move the stored functions
        }
    });
    sched.advance(20);
    sched.run_due();
    EXPECT_EQ(ran, (std::vector<Cycle>{10, 11}));
    sched.advance(40);
    sched.run_due();
    EXPECT_EQ(ran, (std::vector<Cycle>{10, 11, 40}));
}

TEST(Scheduler, ManyEventsInRandomOrderComeOutSorted)
{
    Scheduler sched;
    std::vector<Cycle> ran;
    std::uint32_t x = 12345;
    std::vector<Scheduler::Id> ids;
    for (int i = 0; i < 500; ++i) {
        x = x * 1103515245u + 12345u;
        const Cycle when = (x >> 8) % 10'000;
        ids.push_back(sched.post(when, [&ran, &sched] { ran.push_back(sched.now()); }));
    }
    for (std::size_t i = 0; i < ids.size(); i += 3) {
        sched.cancel(ids[i]);
    }
    for (Cycle t = 0; t <= 10'000; t += 7) {
        sched.advance(t);
        sched.run_due();
    }
    EXPECT_EQ(ran.size(), 500u - 167u);
    EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end()));
}

}  // namespace
