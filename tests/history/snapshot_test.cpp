// Board snapshots: a board saved at T1, run on to T2, put back to T1 and run to T2 again
// goes through exactly the same states. Each run collects a digest of everything observable
// after every slice (the core's registers and FPU, SRAM, the system control space, every
// peripheral register as a probe peeks it, the serial counters), every byte sent with its
// cycle and every trace event; at T2 the whole saved state (the models' internal fields
// included) is compared as well. T1 is taken at the moments where state hides in the models:
// inside an interrupt handler, mid-frame on the USART, during an ADC conversion and its DMA
// transfer, in the idle fast-forward, with received bytes still on the wire.
#include "analog_source.h"
#include "board/board.h"
#include "board/peripheral_set.h"
#include "core/cpu_debug.h"
#include "history/timeline.h"
#include "periph/adc.h"
#include "periph/usart.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace f401emu {
namespace {

std::string image()
{
    const char* env = std::getenv("F401_FIRMWARE_ELF");
    return env != nullptr && *env != '\0' ? env : F401_FIRMWARE_ELF;
}

constexpr Cycle kMs = from_ms(1);

struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    void bytes(const void* p, std::size_t n)
    {
        const auto* b = static_cast<const std::uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i) {
            h = (h ^ b[i]) * 1099511628211ull;
        }
    }
    template <class T>
    void value(const T& v)
    {
        bytes(&v, sizeof v);
    }
};

// What a run shows: a digest per slice, the bytes sent and the trace.
struct Seen {
    std::vector<std::uint64_t> digests;
    std::vector<std::pair<Cycle, std::uint8_t>> tx;
    std::vector<std::tuple<int, Cycle, std::uint32_t>> trace;
};

std::uint64_t digest(Board& b)
{
    Fnv f;
    f.value(b.now());
    CpuDebug& d = b.cpu().debug();
    for (int r = 0; r <= static_cast<int>(DebugRegister::Fpscr); ++r) {
        f.value(d.reg(static_cast<DebugRegister>(r)));
    }
    for (unsigned n = 0; n < 16; ++n) {
        f.value(d.fp_double(n));
    }
    std::vector<std::uint8_t> sram(96 * 1024);
    EXPECT_TRUE(b.cpu().read_mem(0x20000000, sram.data(), sram.size()));
    f.bytes(sram.data(), sram.size());
    for (std::uint32_t a = 0xE000E000; a < 0xE000EF40; a += 4) {  // NVIC, SCB, SysTick, FPU
        std::uint32_t v = 0;
        const bool ok = b.cpu().read_mem(a, &v, 4);
        f.value(ok);
        f.value(v);
    }
    for (const BlockInfo& info : kAddressMap) {
        RegisterBlock& blk = b.peripherals().block(info.id);
        for (const DeclaredRegister& r : blk.registers()) {
            std::uint32_t v = 0;
            const unsigned size = accepts(r.widths, 4) ? 4 : 2;
            const bool ok = blk.peek(&r, r.offset, size, v);
            f.value(ok);
            f.value(v);
        }
        f.value(blk.clock_enabled());
    }
    f.value(b.bytes_sent());
    f.value(b.bytes_received());
    f.value(b.rx_pending());
    f.value(b.cpu().stats().exception_entries);
    return f.h;
}

// A board with its outputs going into whatever `sink` points at.
struct Rig {
    std::unique_ptr<Board> board;
    Seen* sink = nullptr;

    Rig()
    {
        board = std::make_unique<Board>();
        board->load_elf(image());
        board->set_analog_source(parse_analog_source(kDefaultAnalogSource));
        board->on_tx([this](std::uint8_t byte, Cycle when) {
            if (sink != nullptr) {
                sink->tx.emplace_back(when, byte);
            }
        });
        board->set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
            if (sink != nullptr) {
                sink->trace.emplace_back(static_cast<int>(ev), when, arg);
            }
        });
        // Streaming at 500 records/s from 5 ms; a command arrives during the compared runs.
        board->queue_rx_at(1 * kMs, "fvz=500\r");
        board->queue_rx_at(3 * kMs, "start\r");
        board->queue_rx_at(40 * kMs, "fper=3\r");
    }

    // Runs to `until` in uneven slices, a digest after each.
    Seen run_to(Cycle until)
    {
        Seen seen;
        sink = &seen;
        Cycle slice = hsi_cycles(7'919);
        while (board->now() < until) {
            const StopReason why = board->run_until(std::min(until, board->now() + slice));
            EXPECT_EQ(why, StopReason::Deadline) << board->failure();
            seen.digests.push_back(digest(*board));
            slice = hsi_cycles(time_to_cycles(slice, kHsiHz) * 3 % 51'001 + 1'000);
        }
        sink = nullptr;
        return seen;
    }
};

// Runs in short slices until a trace event of the kind shows up at or after `from`; its cycle.
Cycle first_event(Rig& rig, TraceEvent ev, Cycle from)
{
    Seen seen;
    rig.sink = &seen;
    Cycle found = kNever;
    for (Cycle t = rig.board->now(); found == kNever && t < from + 200 * kMs;) {
        t += hsi_cycles(200);
        rig.board->run_until(t);
        for (const auto& [e, when, arg] : seen.trace) {
            if (e == static_cast<int>(ev) && when >= from) {
                found = when;
                break;
            }
        }
    }
    rig.sink = nullptr;
    return found;
}

struct Moment {
    const char* name;
    // Brings a fresh rig to T1 and says whether the moment is the one wanted.
    std::function<::testing::AssertionResult(Rig&)> reach;
};

void PrintTo(const Moment& m, std::ostream* os) { *os << m.name; }

::testing::AssertionResult at(Rig& rig, Cycle t)
{
    rig.board->run_until(t);
    return ::testing::AssertionSuccess();
}

const Moment kMoments[] = {
    {"start_up_with_bytes_on_the_wire", [](Rig& r) { return at(r, kMs + hsi_cycles(3'000)); }},
    {"in_the_usart_interrupt",
     [](Rig& r) {
         r.board->run_until(12 * kMs);
         CpuDebug& d = r.board->cpu().debug();
         d.add_breakpoint(r.board->symbol_addr("USART2_IRQHandler") & ~1u);
         if (r.board->run_until(40 * kMs) != StopReason::Debug) {
             return ::testing::AssertionFailure() << "the handler never ran";
         }
         d.clear_all();
         d.step();
         d.step();
         if (r.board->cpu().ipsr() == 0) {
             return ::testing::AssertionFailure() << "not in a handler";
         }
         return ::testing::AssertionSuccess();
     }},
    {"mid_frame_on_usart_tx",
     [](Rig& r) {
         const Cycle w = first_event(r, TraceEvent::UsartTxFrameStart, 12 * kMs);
         r.board->run_until(w + hsi_cycles(600));
         return r.board->usart2().shifting() ? ::testing::AssertionSuccess()
                                             : ::testing::AssertionFailure() << "no frame on TX";
     }},
    {"during_an_adc_conversion",
     [](Rig& r) {
         // Past the first conversion of the stream, then cycle by cycle into the next one.
         first_event(r, TraceEvent::AdcConversionEnd, 12 * kMs);
         for (int i = 0; i < 200000 && !r.board->adc1().converting(); ++i) {
             r.board->run_until(r.board->now() + hsi_cycles(1));
         }
         return r.board->adc1().converting() ? ::testing::AssertionSuccess()
                                             : ::testing::AssertionFailure() << "no conversion under way";
     }},
    {"just_after_a_conversion_before_its_dma",
     [](Rig& r) {
         const Cycle e = first_event(r, TraceEvent::AdcConversionEnd, 20 * kMs);
         return at(r, e + hsi_cycles(1));
     }},
    {"in_the_idle_fast_forward",
     [](Rig& r) {
         const Cycle s = first_event(r, TraceEvent::IdleStart, 25 * kMs);
         const Cycle e = first_event(r, TraceEvent::IdleEnd, s + hsi_cycles(1));
         if (e == kNever || s == kNever) {
             return ::testing::AssertionFailure() << "no idle stretch";
         }
         // Within the next idle stretch.
         const Cycle s2 = first_event(r, TraceEvent::IdleStart, e + hsi_cycles(1));
         r.board->run_until(s2 + hsi_cycles(50));
         return ::testing::AssertionSuccess();
     }},
};

class SnapshotAt : public ::testing::TestWithParam<Moment> {};

TEST_P(SnapshotAt, RunsOnExactlyAsBefore)
{
    Rig rig;
    ASSERT_TRUE(GetParam().reach(rig));
    const Cycle t1 = rig.board->now();
    const Cycle t2 = t1 + 60 * kMs;
    const BoardSnapshot snap = rig.board->save();
    EXPECT_EQ(snap.at, t1);
    const std::uint64_t at_t1 = digest(*rig.board);

    const Seen first = rig.run_to(t2);
    const BoardSnapshot end_first = rig.board->save();
    ASSERT_GT(first.tx.size(), 20u) << "the compared stretch should carry records";

    for (int again = 0; again < 2; ++again) {
        rig.board->restore(snap);
        EXPECT_EQ(rig.board->now(), t1);
        EXPECT_EQ(digest(*rig.board), at_t1);
        const Seen second = rig.run_to(t2);
        ASSERT_EQ(second.digests.size(), first.digests.size());
        for (std::size_t i = 0; i < first.digests.size(); ++i) {
            ASSERT_EQ(second.digests[i], first.digests[i]) << "slice " << i << " of the run after the restore";
        }
        EXPECT_EQ(second.tx, first.tx);
        EXPECT_EQ(second.trace, first.trace);
        const BoardSnapshot end_second = rig.board->save();
        EXPECT_EQ(end_second.at, end_first.at);
        EXPECT_EQ(end_second.cpu.sram, end_first.cpu.sram);
        EXPECT_EQ(end_second.cpu.fields, end_first.cpu.fields) << "the core's own state";
        EXPECT_EQ(end_second.peripherals, end_first.peripherals) << "the models' internal state";
        EXPECT_EQ(end_second.events.events.size(), end_first.events.events.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Moments, SnapshotAt, ::testing::ValuesIn(kMoments),
                         [](const auto& info) { return std::string(info.param.name); });

// The same run without any snapshot: a restore must not differ from never having saved.
TEST(Snapshot, RestoredRunMatchesAnUntouchedBoard)
{
    Rig a;
    Rig b;
    a.board->run_until(17 * kMs + hsi_cycles(123));
    b.board->run_until(17 * kMs + hsi_cycles(123));
    const BoardSnapshot snap = a.board->save();
    a.board->run_until(30 * kMs);  // away and back
    a.board->restore(snap);
    const Seen ra = a.run_to(70 * kMs);
    const Seen rb = b.run_to(70 * kMs);
    EXPECT_EQ(ra.digests, rb.digests);
    EXPECT_EQ(ra.tx, rb.tx);
    EXPECT_EQ(ra.trace, rb.trace);
}

TEST(Snapshot, GoesBackOnlyIntoItsOwnBoard)
{
    Rig a;
    Rig b;
    a.board->run_until(5 * kMs);
    const BoardSnapshot snap = a.board->save();
    b.board->run_until(7 * kMs);
    const std::uint64_t before = digest(*b.board);
    EXPECT_THROW(b.board->restore(snap), std::logic_error);
    EXPECT_EQ(digest(*b.board), before) << "a refused restore leaves the board as it was";
}

TEST(Snapshot, RefusedOnceTheFlashWasRewritten)
{
    Rig a;
    a.board->run_until(5 * kMs);
    const BoardSnapshot snap = a.board->save();
    std::uint32_t word = 0;
    ASSERT_TRUE(a.board->cpu().read_mem(0x08000100, &word, 4));
    ASSERT_TRUE(a.board->cpu().write_mem(0x08000100, &word, 4));  // a debugger writes flash
    EXPECT_THROW(a.board->restore(snap), std::logic_error);
}

}  // namespace
}  // namespace f401emu

namespace f401emu {
namespace {

std::unique_ptr<Board> plain_board()
{
    auto b = std::make_unique<Board>();
    b->load_elf(image());
    b->set_analog_source(parse_analog_source(kDefaultAnalogSource));
    return b;
}

// The live board of a session, as the run loop drives it: slices, the log's inputs at their
// cycles, and the history's snapshot between two slices.
struct LiveRun {
    Board& board;
    Timeline* history;
    InputFeed feed;
    LiveRun(Board& b, const InputLog& log, Timeline* h) : board(b), history(h), feed(log.events()) {}
    // To `until`, or to a stop before it (a breakpoint).
    StopReason to(Cycle until)
    {
        while (board.now() < until) {
            const Cycle end = feed.prepare(board, std::min(until, board.now() + kTicksPerSecond / 10));
            StopReason why = StopReason::Deadline;
            if (end > board.now()) {
                why = board.run_until(end);
            }
            feed.apply_due(board);
            if (history != nullptr) {
                history->keep_up(feed.position());
            }
            if (why != StopReason::Deadline) {
                return why;
            }
        }
        return StopReason::Deadline;
    }
};

void run_live(Board& b, const InputLog& log, Cycle until, Timeline* history) { LiveRun(b, log, history).to(until); }

struct Where {
    Cycle at;
    std::uint32_t pc;
    std::uint64_t state;
    bool operator==(const Where&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Where& w)
{
    return os << "cycle " << w.at << " pc " << std::hex << w.pc << " digest " << w.state << std::dec;
}

Where where(Board& b) { return {b.now(), b.cpu().pc(), digest(b)}; }
Where where(Timeline& t) { return where(t.view()); }

// A session's log: streaming at 500 records/s and three commands.
InputLog session_log()
{
    InputLog log;
    log.add_rx(kTicksPerSecond / 100, "fvz=500\r");
    log.add_rx(kTicksPerSecond / 50, "start\r");
    log.add_rx(1'700 * kMs, "fper=4\r");
    log.add_rx(2'900 * kMs + hsi_cycles(77), "fper=2\r");
    return log;
}

// A session of moves through history, the same on a history of snapshots the live board took
// as it ran and on one that re-runs a board of its own from reset every time: every stop
// must be the same point in the same state, and back in the present the live board is
// exactly as it was.
TEST(SnapshotHistory, EveryMoveLandsWhereARerunFromResetLands)
{
    InputLog log = session_log();
    const Cycle end = 3'300 * kMs + hsi_cycles(12'345);
    auto live = plain_board();
    Timeline with(plain_board, *live, log);
    run_live(*live, log, end, &with);
    auto other = plain_board();
    Timeline without(plain_board, *other, log);
    without.use_snapshots(false);
    run_live(*other, log, end, nullptr);
    ASSERT_TRUE(with.snapshots_used());
    ASSERT_FALSE(without.snapshots_used());
    const Where present = where(*live);

    gdb::DebugPoint command;  // reached for the number of each fper= line
    command.addr = live->symbol_addr("_Z11scanDecimalPVKcjRl") & ~1u;
    gdb::DebugPoint rx_index;
    rx_index.watch = true;
    rx_index.addr = live->symbol_addr("headRX");
    rx_index.len = 4;
    rx_index.kind = WatchKind::Write;

    using Move = std::function<void(Timeline&)>;
    const std::vector<std::pair<const char*, Move>> moves = {
        {"reverse-stepi from the present", [](Timeline& t) { t.step_back({}); }},
        {"reverse-stepi", [](Timeline& t) { t.step_back({}); }},
        {"reverse-stepi", [](Timeline& t) { t.step_back({}); }},
        {"stepi in the past", [](Timeline& t) { t.step_forward({}); }},
        {"reverse-continue to the last command", [&](Timeline& t) { t.continue_back({command}); }},
        {"reverse-stepi", [](Timeline& t) { t.step_back({}); }},
        {"stepi", [](Timeline& t) { t.step_forward({}); }},
        {"reverse-continue to the receive index's store", [&](Timeline& t) { t.continue_back({rx_index}); }},
        {"reverse-stepi over the store, in the handler", [](Timeline& t) { t.step_back({}); }},
        {"reverse-stepi", [](Timeline& t) { t.step_back({}); }},
        {"reverse-stepi", [](Timeline& t) { t.step_back({}); }},
        {"continue to the command", [&](Timeline& t) { t.continue_forward({command}); }},
        {"reverse-continue to the first command", [&](Timeline& t) { t.continue_back({command}); }},
        {"stepi", [](Timeline& t) { t.step_forward({}); }},
        {"continue to the present", [&](Timeline& t) { t.continue_forward({}); }},
        {"reverse-stepi from the present again", [](Timeline& t) { t.step_back({}); }},
    };
    for (const auto& [name, move] : moves) {
        move(with);
        move(without);
        ASSERT_EQ(with.in_past(), without.in_past()) << name;
        ASSERT_EQ(where(with), where(without)) << name;
    }
    EXPECT_GT(with.from_snapshots(), 0u) << "the moves should have started from snapshots";
    EXPECT_GT(with.snapshot_count(), 3u);
    EXPECT_EQ(without.snapshot_count(), 0u);
    with.leave_past();
    EXPECT_EQ(where(*live), present) << "the present comes back exactly";
}

// The snapshots stay within their budget however long the run, the recent past keeps them
// at their full density, and a move back near the present starts at one close by.
TEST(SnapshotHistory, TheSnapshotsStayWithinTheirBudget)
{
    InputLog log = session_log();
    auto live = plain_board();
    Timeline t(plain_board, *live, log);
    const std::size_t one = live->save().bytes();
    t.set_snapshot_budget(20 * one);
    run_live(*live, log, 60 * Timeline::kSnapshotEvery + hsi_cycles(999), &t);
    EXPECT_LE(t.snapshot_bytes(), 20 * one);
    EXPECT_GE(t.snapshot_count(), 15u);
    EXPECT_LE(t.snapshot_count(), 20u);
    const std::uint64_t before = t.from_snapshots();
    const Cycle now = live->now();
    t.step_back({});
    EXPECT_GT(t.from_snapshots(), before) << "the move starts at a snapshot";
    EXPECT_LT(now - t.view().now(), hsi_cycles(20));
    t.leave_past();
    EXPECT_NE(t.where_text().find(std::to_string(t.snapshot_count()) + " snapshots"), std::string::npos)
        << t.where_text();
}

// The debugger's doings in the present, as the debug target logs them: a step is logged
// before it is made.
void stepi(Timeline& t, Board& live)
{
    t.note_step(live.now());
    live.cpu().debug().step();
}

// Debugger steps are part of the history: break at a command's handler, continue, step three
// times, step back three times and forward three again; every state the debugger is shown
// is the one a forward run that did the same steps went through, instruction by instruction.
// Done from the start of the handler and from inside the idle poll, where a step takes a
// pending interrupt at another instruction than a run would.
TEST(SnapshotHistory, StepsBackAndForthLandWhereTheForwardStepsWent)
{
    for (const char* symbol : {"checkMessage", "(the idle poll)"}) {
        SCOPED_TRACE(symbol);
        InputLog log = session_log();
        auto live = plain_board();
        Timeline t(plain_board, *live, log);
        LiveRun run(*live, log, &t);
        run.to(1'650 * kMs);
        if (symbol[0] != '(') {
            const std::uint32_t addr = live->symbol_addr(symbol) & ~1u;
            ASSERT_TRUE(live->cpu().debug().add_breakpoint(addr));
            ASSERT_EQ(run.to(live->now() + kTicksPerSecond), StopReason::Debug);  // the fper=4 line
            live->cpu().debug().clear_all();
        } else {
            ASSERT_EQ(run.to(live->now() + hsi_cycles(1'234)), StopReason::Deadline);  // between two records
        }
        // The forward run's states, from the stop through each step.
        std::vector<Where> forward{where(*live)};
        for (int i = 0; i < 6; ++i) {
            stepi(t, *live);
            forward.push_back(where(*live));
        }
        // Three back, three forward, all the way back, and forward to the present.
        int at = 6;
        const auto check = [&](const char* move) { ASSERT_EQ(where(t), forward[at]) << move << " to step " << at; };
        for (int i = 0; i < 3; ++i, --at) {
            t.step_back({});
            ASSERT_EQ(where(t), forward[at - 1]) << "reverse-stepi from step " << at;
        }
        for (int i = 0; i < 3; ++i, ++at) {
            t.step_forward({});
            ASSERT_EQ(where(t), forward[at + 1]) << "stepi from step " << at;
        }
        for (; at > 0; --at) {
            t.step_back({});
            ASSERT_EQ(where(t), forward[at - 1]) << "reverse-stepi from step " << at;
        }
        check("all the way back");
        EXPECT_TRUE(t.in_past());
        for (; at < 6; ++at) {
            t.step_forward({});
        }
        EXPECT_FALSE(t.in_past()) << "the last step reaches the present";
        check("forward to the present");
    }
}

// A reverse-continue to a breakpoint hit at every record keeps only the last hit and runs
// only the stretch back to the snapshot before it; one to a breakpoint met once, at the
// start, goes back stretch by stretch and lands on it.
TEST(SnapshotHistory, AReverseContinueFindsTheLastHitAndTheOnlyOne)
{
    InputLog log = session_log();
    auto live = plain_board();
    Timeline t(plain_board, *live, log);
    run_live(*live, log, 3 * kTicksPerSecond, &t);
    gdb::DebugPoint record;
    record.addr = live->symbol_addr("_ZN12_GLOBAL__N_110sendRecordE8states_e") & ~1u;
    // The last record sent before the present, found by a forward run from a snapshot of it.
    auto other = plain_board();
    LiveRun forward(*other, log, nullptr);
    ASSERT_TRUE(other->cpu().debug().add_breakpoint(record.addr));
    Cycle last_hit = 0;
    for (;;) {
        if (forward.to(live->now()) != StopReason::Debug) {
            break;
        }
        last_hit = other->now();
        other->cpu().debug().clear_all();
        other->cpu().debug().step();
        other->cpu().debug().add_breakpoint(record.addr);
    }
    ASSERT_GT(last_hit, 2 * kTicksPerSecond);
    const std::uint64_t runs = t.reexecutions();
    const gdb::HistoryStop h = t.continue_back({record});
    EXPECT_EQ(h.stop.kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(t.view().now(), last_hit);
    EXPECT_EQ(t.view().cpu().pc(), record.addr);
    EXPECT_LE(t.reexecutions() - runs, 2u) << "one stretch scanned, one run to the hit";

    gdb::DebugPoint once;
    once.addr = live->symbol_addr("initTIM5") & ~1u;
    const gdb::HistoryStop first = t.continue_back({once});
    EXPECT_EQ(first.stop.kind, DebugStop::Kind::Breakpoint);
    EXPECT_EQ(t.view().cpu().pc(), once.addr);
    EXPECT_LT(t.view().now(), kTicksPerSecond / 10);
    EXPECT_TRUE(t.continue_back({once}).history_begin) << "no earlier hit: the start of history";
}

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A scan of history notes its hits without stopping at them: each hit is where a run that
// stops at the breakpoint stops, and a hundred thousand of them leave the engine's
// translated code as it was. (Stopping and stepping over each hit dropped and made again
// the translations of flash twice per hit, about 29 KB each time, until the engine's code
// buffer overflowed and it crashed patching a jump into a dropped translation.)
TEST(SnapshotHistory, NotedHitsAreWhereStopsAreAndLeaveTheEngineAlone)
{
    auto stopping = plain_board();
    auto noting = plain_board();
    const std::uint32_t tick = stopping->symbol_addr("SysTick_Handler") & ~1u;
    std::vector<Cycle> stops;
    ASSERT_TRUE(stopping->cpu().debug().add_breakpoint(tick));
    while (stops.size() < 200 && stopping->run_until(kTicksPerSecond) == StopReason::Debug) {
        stops.push_back(stopping->now());
        stopping->cpu().debug().clear_all();
        stopping->cpu().debug().step();
        stopping->cpu().debug().add_breakpoint(tick);
    }
    ASSERT_EQ(stops.size(), 200u);

    std::vector<Cycle> noted;
    std::uint64_t count = 0;
    CpuDebug& d = noting->cpu().debug();
    ASSERT_TRUE(d.add_breakpoint(tick));
    d.note_hits([&](const DebugStop& stop, Cycle at) {
        EXPECT_EQ(stop.kind, DebugStop::Kind::Breakpoint);
        EXPECT_EQ(stop.pc, tick);
        if (noted.size() < stops.size()) {
            noted.push_back(at);
        }
        ++count;
    });
    ASSERT_EQ(noting->run_until(10 * kTicksPerSecond), StopReason::Deadline);
    const long before = resident_kib();
    ASSERT_EQ(noting->run_until(130 * kTicksPerSecond), StopReason::Deadline);
    const long grown = resident_kib() - before;
    EXPECT_EQ(noted, stops);
    EXPECT_GT(count, 120'000u);
    EXPECT_LT(grown, 8 * 1024) << "KiB of resident memory over the hits";
}

// The debugger interrupts a long move: it stops where it stands, in the past.
TEST(SnapshotHistory, AnInterruptStopsAMoveWhereItStands)
{
    InputLog log = session_log();
    auto live = plain_board();
    Timeline t(plain_board, *live, log);
    run_live(*live, log, 3 * kTicksPerSecond, &t);
    int asked = 0;
    t.set_interrupt_check([&] { return ++asked > 3; });
    gdb::DebugPoint never;  // the fault handler: never reached
    never.addr = live->symbol_addr("HardFault_Handler") & ~1u;
    const gdb::HistoryStop h = t.continue_back({never});
    EXPECT_TRUE(h.interrupted);
    EXPECT_FALSE(h.history_begin);
    EXPECT_TRUE(t.in_past());
    EXPECT_GT(t.view().now(), 0u);
    EXPECT_LT(t.view().now(), t.present());
    t.set_interrupt_check(nullptr);
    EXPECT_TRUE(t.continue_back({never}).history_begin) << "not interrupted, it goes back to the reset";
}

}  // namespace
}  // namespace f401emu

namespace f401emu {
namespace {

// A debugger that rewrote flash during the run leaves snapshots from before the write that
// no longer fit the code: the history gives them up and lands where a re-run from reset lands.
TEST(SnapshotHistory, AFlashWriteInTheLogDropsTheSnapshotsBeforeItAndTheMovesStayRight)
{
    InputLog log = session_log();
    auto live = plain_board();
    Timeline with(plain_board, *live, log);
    auto other = plain_board();
    Timeline without(plain_board, *other, log);
    without.use_snapshots(false);
    std::string word(4, '\0');
    ASSERT_TRUE(live->cpu().read_mem(0x08000100, word.data(), 4));
    LiveRun run(*live, log, &with);
    run.to(1'200 * kMs);
    with.note_memory(live->now(), 0x08000100, word);  // the same bytes: the code is rewritten all the same
    run.to(1'900 * kMs);
    run_live(*other, log, 1'900 * kMs, nullptr);
    with.step_back({});
    without.step_back({});
    ASSERT_EQ(where(with), where(without));
    gdb::DebugPoint command;
    command.addr = live->symbol_addr("_Z11scanDecimalPVKcjRl") & ~1u;
    with.continue_back({command});  // across the write, back to the start-up
    without.continue_back({command});
    ASSERT_EQ(where(with), where(without));
    with.leave_past();
    without.leave_past();
    with.step_back({});
    without.step_back({});
    EXPECT_EQ(where(with), where(without));
}

}  // namespace
}  // namespace f401emu
