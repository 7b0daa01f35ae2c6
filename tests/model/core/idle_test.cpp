// Idle fast-forward: a loop that only polls jumps to the next event and still sees it at
// once; a loop that changes RAM or its registers, or polls a value that moves with time, is
// run pass by pass.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

constexpr Cycle kEvent = 50'000;

struct IdleCase {
    const char* name;
    std::uint32_t scenario;
    bool unstable_register;  // the fake's register reads as time-dependent, not stable
    bool release_by_ram;     // the event writes RAM `go` instead of the fake's register
    bool skips;
};

void PrintTo(const IdleCase& c, std::ostream* os) { *os << c.name; }

class IdleLoop : public CoreTest, public ::testing::WithParamInterface<IdleCase> {
protected:
    void SetUp() override { load("idle"); }
};

TEST_P(IdleLoop, SeesTheEventAtOnceAndSkipsOnlyWhenNothingChanges)
{
    const IdleCase& c = GetParam();
    poke("scenario", c.scenario);
    if (c.unstable_register) {
        fake.unstable.insert(0);
        fake.read_fn = [this](std::uint32_t offset) -> std::uint32_t { return offset == 0 && now() >= kEvent ? 7 : 0; };
    } else if (c.release_by_ram) {
        poke_at(kEvent, "go", 1);
    } else {
        post(kEvent, [this] { fake.regs[0] = 7; });
    }
    ASSERT_EQ(run_to(kEvent - 100), StopReason::Deadline) << cpu.failure();
    EXPECT_TRUE(fake.writes_to(4).empty()) << "left the loop early";
    if (c.skips) {
        EXPECT_GT(cpu.stats().idle_cycles, kEvent - 1000);
        EXPECT_LT(cpu.stats().instructions, 200u);
    } else {
        EXPECT_EQ(cpu.stats().idle_cycles, 0u) << "skipped a loop that changes something";
        EXPECT_GT(cpu.stats().instructions, 5000u);
    }
    ASSERT_EQ(run_to(2 * kEvent), StopReason::Deadline) << cpu.failure();
    const auto done = fake.writes_to(4);
    ASSERT_EQ(done.size(), 1u) << "the loop never saw the change";
    EXPECT_GE(done[0].when, kEvent);
    EXPECT_LT(done[0].when, kEvent + 60) << "seen late";
    EXPECT_GT(cpu.stats().idle_cycles, kEvent / 2) << "the spin after the loop is skipped";
}

INSTANTIATE_TEST_SUITE_P(Loops, IdleLoop,
                         ::testing::Values(IdleCase{"PollsAStableRegister", 1, false, false, true},
                                           IdleCase{"PollsATimeDependentRegister", 1, true, false, false},
                                           IdleCase{"CountsPassesInRam", 2, false, false, false},
                                           IdleCase{"CallsAFunctionThatPushesAndPops", 3, false, true, true},
                                           IdleCase{"ReadsTheSysTickCounter", 4, false, false, false},
                                           IdleCase{"CountsPassesInARegister", 5, false, false, false},
                                           IdleCase{"StoresTheSameValueToItsFrameEachPass", 7, false, false, true},
                                           IdleCase{"CountsPassesInItsFrame", 8, false, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdleLoop, JumpsExactlyToTheLimitWithNothingScheduled)
{
    poke("scenario", 1);
    ASSERT_EQ(run_to(1'000'000), StopReason::Deadline);
    EXPECT_EQ(now(), 1'000'000u);
    EXPECT_GT(cpu.stats().idle_skips, 0u);
    EXPECT_LT(cpu.stats().instructions, 100u);
}

TEST_F(IdleLoop, AnInterruptChangingWhatTheLoopReadsEndsTheSkip)
{
    // Ticks 1 to 4 change only `ticks`, which the loop never reads: it stays skipped between
    // them. Tick 5 sets `go`.
    poke("scenario", 6);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline);
    EXPECT_EQ(peek("ticks"), 19u);
    const auto done = fake.writes_to(4);
    ASSERT_EQ(done.size(), 1u);
    const auto ticks = entries_of(15);
    ASSERT_GE(ticks.size(), 5u);
    EXPECT_GT(done[0].when, ticks[4].when);
    EXPECT_LT(done[0].when, ticks[4].when + 150) << "the loop saw `go` right after the handler";
    EXPECT_GT(cpu.stats().idle_cycles, 17'000u);
    EXPECT_LE(cpu.stats().idle_cycles + cpu.stats().exception_cycles[15], now())
        << "time in the handler counted as idle";
    EXPECT_LT(cpu.stats().instructions, 19u * 12 + 300) << "no pass ran between the ticks";
}

// A model that cancels (or re-posts later) the event the CPU's slice was cut for, from
// inside an access, leaves nothing due where the slice ends. The loop reaches that point
// without an event having run: that is no evidence about what the loop reads, and the loop
// must still see every later event.
TEST_F(IdleLoop, AnEventCancelledDuringAnAccessLeavesNoLaterEventSkipped)
{
    poke("scenario", 1);
    const auto stale = post(30'000, [] {});
    bool cancelled = false;
    fake.read_fn = [&](std::uint32_t offset) -> std::uint32_t {
        if (!cancelled) {
            cancelled = true;
            sched.cancel(stale);
        }
        return fake.regs[offset];
    };
    post(60'000, [this] { fake.regs[0] = 7; });
    ASSERT_EQ(run_to(100'000), StopReason::Deadline) << cpu.failure();
    const auto done = fake.writes_to(4);
    ASSERT_EQ(done.size(), 1u) << "the loop jumped past the event that released it";
    EXPECT_GE(done[0].when, 60'000u);
    EXPECT_LT(done[0].when, 60'060u);
}

// Events that change nothing the loop reads come and go; the register the loop polls changes
// at the last one, with no store by the CPU in between. Where the board can tell the stable
// register's value again (the parameter), the loop is trusted after each neutral event
// without a pass, the value asked for being the one the last pass read; else a pass runs
// after each. Either way the change is seen at once.
class PolledRegister : public CoreTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override { load("idle"); }
};

TEST_P(PolledRegister, IsTrustedOnlyWhileItsValueStands)
{
    const bool peekable = GetParam();
    fake.peekable = peekable;
    poke("scenario", 1);
    for (Cycle t = 10'000; t < 200'000; t += 10'000) {
        post(t, [] {});
    }
    post(205'000, [this] { fake.regs[0] = 7; });
    ASSERT_EQ(run_to(300'000), StopReason::Deadline) << cpu.failure();
    const auto done = fake.writes_to(4);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_GE(done[0].when, 205'000u);
    EXPECT_LT(done[0].when, 205'060u);
    std::size_t reads = 0;
    for (const Access& a : fake.log) {
        reads += !a.write && a.addr == kFakeBase;
    }
    if (peekable) {
        EXPECT_GE(fake.peeks, 19) << "asked again after each neutral event";
        EXPECT_LT(reads, 10u) << "passes ran between the neutral events";
    } else {
        EXPECT_EQ(fake.peeks, 0);
        EXPECT_GE(reads, 19u) << "trusted without reading it";
    }
}

INSTANTIATE_TEST_SUITE_P(Board, PolledRegister, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "TellsItsValue" : "CannotTellItsValue"; });

TEST_F(IdleLoop, TheTraceAnnouncesWhereIdleStretchesBeginAndEnd)
{
    poke("scenario", 6);  // ticks every 1000 cycles; the loop sees `go` after the fifth
    ASSERT_EQ(run_to(20'000), StopReason::Deadline);
    std::vector<TraceRecord> idle;
    for (const auto& r : trace) {
        if (r.event == f401emu::TraceEvent::IdleStart || r.event == f401emu::TraceEvent::IdleEnd) {
            idle.push_back(r);
        }
    }
    ASSERT_GE(idle.size(), 10u);
    for (std::size_t i = 0; i < idle.size(); ++i) {
        EXPECT_EQ(idle[i].event, i % 2 == 0 ? f401emu::TraceEvent::IdleStart : f401emu::TraceEvent::IdleEnd)
            << "starts and ends alternate, at " << i;
        if (i > 0) {
            EXPECT_GE(idle[i].when, idle[i - 1].when);
        }
    }
    const auto ticks = entries_of(15);
    ASSERT_GE(ticks.size(), 2u);
    bool ended_at_tick = false;
    for (const auto& r : idle) {
        ended_at_tick = ended_at_tick || (r.event == f401emu::TraceEvent::IdleEnd && r.when == ticks[1].when);
    }
    EXPECT_TRUE(ended_at_tick) << "an idle stretch ends where the tick is taken";
}

TEST_F(IdleLoop, ADebuggerWriteBetweenRunsIsSeen)
{
    poke("scenario", 3);
    ASSERT_EQ(run_to(10'000), StopReason::Deadline);
    poke("go", 1);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline);
    const auto done = fake.writes_to(4);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_LT(done[0].when, 10'060u);
}

}  // namespace
}  // namespace coretest
