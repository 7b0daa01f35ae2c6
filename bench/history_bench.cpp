// f401history-bench: figures of the run history. A board streams 500 records a second for
// ten minutes, taking its history's snapshots as it runs (its speed beside a board that
// takes none); then every kind of reverse move at the present, with a breakpoint and a
// watchpoint hit at every record, and a session of 100 moves with the memory before and
// after; and the size of an hour's recording. It prints figures beside their targets;
// nothing here fails on a slow machine.
#include "analog_source.h"
#include "board/board.h"
#include "core/cpu_debug.h"
#include "history/recording.h"
#include "history/timeline.h"
#include "sim/time_units.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

using namespace f401emu;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

long resident_kib()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

std::unique_ptr<Board> boot(const std::string& image)
{
    auto b = std::make_unique<Board>();
    b->load_elf(image);
    b->set_analog_source(parse_analog_source(kDefaultAnalogSource));
    return b;
}

// The live board as the run loop drives it at --speed max: slices of 10 ms of simulated
// time, the log's inputs at their cycles, the history's snapshot between two slices.
double run_live(Board& b, const InputLog& log, Cycle until, Timeline* history)
{
    const auto t = Clock::now();
    InputFeed feed(log.events());
    while (b.now() < until) {
        const Cycle end = feed.prepare(b, std::min(until, b.now() + kTicksPerSecond / 100));
        if (end > b.now()) {
            b.run_until(end);
        }
        feed.apply_due(b);
        if (history != nullptr) {
            history->keep_up(feed.position());
        }
    }
    return seconds_since(t);
}

void figure(const char* what, double value, const char* unit, const char* target, bool met)
{
    std::printf("%-64s %10.3f %-3s  target %s: %s\n", what, value, unit, target, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv)
{
    double minutes = 10;
    std::string live_only;  // "with" or "without": only the live run, for counting instructions
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf(
                "usage: f401history-bench [--minutes N] [--live-only with|without] IMAGE.elf\n"
                "  --minutes N: the length of the history (10 by default)\n"
                "  --live-only with|without: only the live run, taking snapshots or not (to count its\n"
                "    instructions: valgrind --tool=callgrind f401history-bench --live-only with ...)\n");
            return 0;
        }
        if (a == "--minutes" && i + 1 < argc) {
            minutes = std::atof(argv[++i]);
        } else if (a == "--live-only" && i + 1 < argc) {
            live_only = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "f401history-bench: unknown option '%s' (--minutes N, --help)\n", a.c_str());
            return 2;
        } else if (image.empty()) {
            image = a;
        } else {
            std::fprintf(stderr, "f401history-bench: one image only ('%s' and '%s')\n", image.c_str(), a.c_str());
            return 2;
        }
    }
    if (image.empty() || minutes <= 0) {
        std::fprintf(stderr, "usage: f401history-bench [--minutes N] IMAGE.elf\n");
        return 2;
    }
    try {
        // 500 records a second: fvz=500 at 0.1 s, start at 0.5 s, and a command every second
        // after (fper=N: the stream goes on).
        const Cycle length = static_cast<Cycle>(minutes * 60 * kTicksPerSecond);
        if (!live_only.empty()) {
            InputLog log;
            log.add_rx(kTicksPerSecond / 10, "fvz=500\r");
            log.add_rx(kTicksPerSecond / 2, "start\r");
            auto board = boot(image);
            std::unique_ptr<Timeline> h;
            if (live_only == "with") {
                h = std::make_unique<Timeline>([&] { return boot(image); }, *board, log);
            }
            std::printf("%.3f s wall\n", run_live(*board, log, length, h.get()));
            return 0;
        }
        InputLog log;
        log.add_rx(kTicksPerSecond / 10, "fvz=500\r");
        log.add_rx(kTicksPerSecond / 2, "start\r");
        for (Cycle s = 1; s * kTicksPerSecond < length; ++s) {
            log.add_rx(s * kTicksPerSecond, "fper=" + std::to_string(1 + s % 9) + "\r");
        }
        const long rss_board = resident_kib();
        auto live = boot(image);
        std::uint64_t sent = 0;
        live->on_tx([&](std::uint8_t, Cycle) { ++sent; });
        const long rss_live = resident_kib();
        Timeline history([&] { return boot(image); }, *live, log);
        const double forward = run_live(*live, log, length, &history);
        std::printf(
            "%.0f minutes at 500 records/s run forward: %.1f s wall, %llu bytes sent; %zu snapshots, "
            "%zu KiB (budget %zu KiB, one per %.2f s at most)\n",
            minutes, forward, static_cast<unsigned long long>(sent), history.snapshot_count(),
            history.snapshot_bytes() / 1024, Timeline::kSnapshotBudget / 1024,
            static_cast<double>(Timeline::kSnapshotEvery) / kTicksPerSecond);
        const long rss_start = resident_kib();
        (void)rss_board;

        gdb::DebugPoint record;  // hit at every record
        record.addr = live->symbol_addr("_ZN12_GLOBAL__N_110sendRecordE8states_e") & ~1u;
        gdb::DebugPoint tail;  // written at every record
        tail.watch = true;
        tail.addr = live->symbol_addr("tailTX");
        tail.len = 4;
        tail.kind = WatchKind::Write;
        gdb::DebugPoint check;  // a command's handler, once a second
        check.addr = live->symbol_addr("checkMessage") & ~1u;

        struct Move {
            const char* name;
            std::function<void()> go;
            double worst = 0;
            int count = 0;
        };
        Move moves[] = {
            {"reverse-stepi", [&] { history.step_back({}); }},
            {"stepi in the past", [&] { history.step_forward({}); }},
            {"reverse-continue to a breakpoint hit at every record", [&] { history.continue_back({record}); }},
            {"reverse-continue to a watchpoint hit at every record", [&] { history.continue_back({tail}); }},
            {"reverse-continue to a command's handler (once a second)", [&] { history.continue_back({check}); }},
            {"reverse-finish (back to the function's entry, then a step)",
             [&] {
                 history.continue_back({record});
                 history.step_forward({});
                 history.step_forward({});
                 history.continue_back({record});
                 history.step_back({});
             }},
            {"continue in the past to the next record", [&] { history.continue_forward({record}); }},
        };
        const auto time = [&](Move& m) {
            const auto t = Clock::now();
            m.go();
            m.worst = std::max(m.worst, seconds_since(t));
            ++m.count;
        };
        // Each kind first from the present, then the session of 100 in turn.
        for (Move& m : moves) {
            history.leave_past();
            time(m);
        }
        history.leave_past();
        for (int i = 0; i < 100; ++i) {
            Move& m = moves[(i * 3) % std::size(moves)];
            time(m);
            if (i % 25 == 24) {
                history.leave_past();
            }
        }
        history.leave_past();
        const long rss_end = resident_kib();
        std::printf(
            "at %.0f minutes of history, every move the slowest of its kind (each from the present, then in "
            "a session of 100 moves):\n",
            minutes);
        for (const Move& m : moves) {
            figure(m.name, m.worst, "s", "1 s", m.worst <= 1.0);
        }
        std::printf(
            "resident memory: the live board %ld KiB; with the history after the run %ld KiB; after the "
            "moves %ld KiB\n",
            rss_live - rss_board, rss_start - rss_board, rss_end - rss_board);
        figure("memory the history holds above the live board, after the moves", (rss_end - rss_live) / 1024.0, "MiB",
               "64 MiB", rss_end - rss_live <= 64 * 1024);
        figure("memory the 100 moves added", (rss_end - rss_start) / 1024.0, "MiB", "bounded", true);

        // The debugger steps 50 times in the present (logged, made again by every move over
        // them), then 100 moves back and forth across those steps.
        for (int i = 0; i < 50; ++i) {
            history.note_step(live->now());
            live->cpu().debug().hold_instruction_hook(true);
            live->cpu().debug().step();
            live->cpu().debug().hold_instruction_hook(false);
        }
        const long rss_steps = resident_kib();
        double stepped_worst = 0;
        for (int i = 0; i < 100; ++i) {
            const auto t = Clock::now();
            if ((i / 10) % 2 == 0) {
                history.step_back({});
            } else {
                history.step_forward({});
            }
            stepped_worst = std::max(stepped_worst, seconds_since(t));
        }
        history.leave_past();
        const long rss_stepped = resident_kib();
        figure("a move across 50 logged steps, the slowest of 100", stepped_worst, "s", "1 s", stepped_worst <= 1.0);
        figure("memory those 100 moves added", (rss_stepped - rss_steps) / 1024.0, "MiB", "bounded", true);

        // The live speed with and without snapshots, on the first minute, run alternately
        // (after the session, whose memory figures must not include these boards').
        const Cycle minute = std::min<Cycle>(length, 60 * kTicksPerSecond);
        double with_s = 1e9;
        double without_s = 1e9;
        for (int round = 0; round < 3; ++round) {
            auto plain = boot(image);
            without_s = std::min(without_s, run_live(*plain, log, minute, nullptr));
            auto board = boot(image);
            Timeline h([&] { return boot(image); }, *board, log);
            with_s = std::min(with_s, run_live(*board, log, minute, &h));
        }
        std::printf("a minute at 500 records/s, the fastest of three: %.3f s wall taking snapshots, %.3f s without\n",
                    with_s, without_s);
        figure("live speed lost to the snapshots", 100.0 * (with_s - without_s) / without_s, "%", "5 %",
               with_s <= without_s * 1.05);

        // An hour's recording, as a realtime run writes it: a command every second and a
        // mark every wall second.
        char name[] = "/tmp/f401history-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        {
            RecordingHeader h;
            h.image_path = image;
            h.image_sha256 = std::string(64, '0');
            h.adc = kDefaultAnalogSource;
            RecordingWriter w(name, h);
            for (int s = 0; s < 3600; ++s) {
                InputEvent e;
                e.when = static_cast<Cycle>(s) * kTicksPerSecond + hsi_cycles(12345);
                e.bytes = s == 0 ? "fvz=500\r" : "fper=" + std::to_string(1 + s % 9) + "\r";
                w.add(e);
                w.mark(static_cast<Cycle>(s + 1) * kTicksPerSecond);
            }
            w.finish(3600ull * kTicksPerSecond, "signal");
        }
        struct stat st {};
        ::stat(name, &st);
        std::remove(name);
        figure("recording of an hour, a command a second", static_cast<double>(st.st_size) / 1024.0, "KiB",
               "well under 1 MB", st.st_size < 1'000'000);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "f401history-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
