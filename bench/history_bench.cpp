// f401history-bench: figures of the run history. Reverse execution on a board that has
// streamed 500 records a second for a minute (reverse-continue back to a breakpoint near
// the start, reverse-stepi, a forward step in the past), the memory the history holds, and
// the size of an hour's recording at 500 records a second with a command every second.
// It prints figures beside their targets; nothing here fails on a slow machine.
#include "analog_source.h"
#include "board/board.h"
#include "history/recording.h"
#include "history/timeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using namespace f401emu;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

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


// The live board of a session: run to `until`, taking the log's inputs at their cycles.
void run_live(Board& b, const InputLog& log, Cycle until) { InputFeed(log.events()).run_to(b, until, kTicksPerSecond / 10); }

void figure(const char* what, double value, const char* unit, const char* target, bool met)
{
    std::printf("%-58s %10.3f %-3s  target %s: %s\n", what, value, unit, target, met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv)
{
    bool no_snapshots = false;
    std::string image;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::printf("usage: f401history-bench [--no-snapshots] IMAGE.elf\n"
                        "  --no-snapshots: every move back re-runs from the reset (for comparison)\n");
            return 0;
        }
        if (a == "--no-snapshots") {
            no_snapshots = true;
        } else if (!a.empty() && a[0] == '-') {
            std::fprintf(stderr, "f401history-bench: unknown option '%s' (--no-snapshots, --help)\n", a.c_str());
            return 2;
        } else if (image.empty()) {
            image = a;
        } else {
            std::fprintf(stderr, "f401history-bench: one image only ('%s' and '%s')\n", image.c_str(), a.c_str());
            return 2;
        }
    }
    if (image.empty()) {
        std::fprintf(stderr, "usage: f401history-bench [--no-snapshots] IMAGE.elf\n");
        return 2;
    }
    try {
        // A minute at 500 records a second: fvz=500 at 0.1 s, start at 0.5 s, and a command
        // every second after (fper=N: the stream goes on).
        InputLog log;
        const Cycle minute = 60 * kTicksPerSecond;
        log.add_rx(kTicksPerSecond / 10, "fvz=500\r");
        log.add_rx(kTicksPerSecond / 2, "start\r");
        for (int s = 1; s < 60; ++s) {
            log.add_rx(static_cast<Cycle>(s) * kTicksPerSecond, "fper=" + std::to_string(1 + s % 9) + "\r");
        }
        auto live = boot(image);
        std::uint64_t sent = 0;
        live->on_tx([&](std::uint8_t, Cycle) { ++sent; });
        auto t = std::chrono::steady_clock::now();
        run_live(*live, log, minute);
        const double forward = seconds_since(t);
        std::printf("a minute at 500 records/s run forward: %.3f s wall, %llu bytes sent\n", forward,
                    static_cast<unsigned long long>(sent));

        const bool with_snapshots = !no_snapshots;
        const long rss_before = resident_kib();
        Timeline history([&] { return boot(image); }, *live, log);
        history.use_snapshots(with_snapshots);
        std::printf("history %s snapshots (at most %zu, one per %.1f s of simulated time at most)\n",
                    with_snapshots ? "with" : "WITHOUT", Timeline::kMaxSnapshots,
                    static_cast<double>(Timeline::kSnapshotEvery) / kTicksPerSecond);
        // initTIM5 runs once, in the start-up: the reverse-continue crosses the whole minute.
        gdb::DebugPoint bp;
        bp.addr = live->symbol_addr("initTIM5") & ~1u;
        t = std::chrono::steady_clock::now();
        const gdb::HistoryStop back = history.continue_back({bp});
        const double rc = seconds_since(t);
        const Cycle at = history.view().now();
        std::printf("reverse-continue to initTIM5: stopped at %.6f s simulated (pc %#x)\n",
                    static_cast<double>(at) / kTicksPerSecond, back.stop.pc);
        figure("reverse-continue from 60 s back to initTIM5 (start-up)", rc, "s", "2 s", rc <= 2.0);

        // Back to the present, then a reverse-stepi there (the first move into a stretch no
        // snapshot covers yet: one run from the last snapshot before it, taking snapshots on
        // the way), then ten more back and ten forward.
        history.leave_past();
        t = std::chrono::steady_clock::now();
        history.step_back({});
        const double rs1 = seconds_since(t);
        double rs_max = 0;
        for (int i = 0; i < 10; ++i) {
            t = std::chrono::steady_clock::now();
            history.step_back({});
            rs_max = std::max(rs_max, seconds_since(t));
        }
        double fs_max = 0;
        for (int i = 0; i < 10; ++i) {
            t = std::chrono::steady_clock::now();
            history.step_forward({});
            fs_max = std::max(fs_max, seconds_since(t));
        }
        figure("reverse-stepi at 60 s (first: the run that takes snapshots too)", rs1 * 1000, "ms", "100 ms",
               rs1 <= 0.1);
        figure("reverse-stepi at 60 s (the slowest of the next ten)", rs_max * 1000, "ms", "100 ms", rs_max <= 0.1);
        figure("stepi forward in the past at 60 s (the slowest of ten)", fs_max * 1000, "ms", "100 ms",
               fs_max <= 0.1);
        // A second reverse-continue across the minute, now that snapshots cover it.
        history.leave_past();
        t = std::chrono::steady_clock::now();
        history.continue_back({bp});
        const double rc2 = seconds_since(t);
        figure("reverse-continue from 60 s to initTIM5 again", rc2, "s", "2 s", rc2 <= 2.0);
        // A debugger that halts the board and looks before it steps back: while it is held,
        // f401emu lets a fresh history catch up in slices of a second of simulated time.
        if (with_snapshots) {
            history.leave_past();
            Timeline held([&] { return boot(image); }, *live, log);
            t = std::chrono::steady_clock::now();
            int slices = 0;
            while (held.catch_up(kTicksPerSecond)) {
                ++slices;
            }
            const double caught = seconds_since(t);
            std::printf("a fresh history catching up with the present while halted: %.3f s wall in %d slices\n",
                        caught, slices + 1);
            t = std::chrono::steady_clock::now();
            held.step_back({});
            const double rs_held = seconds_since(t);
            figure("reverse-stepi at 60 s, first, after the halt's catch-up", rs_held * 1000, "ms", "100 ms",
                   rs_held <= 0.1);
        }
        std::printf("snapshots: %zu held, %zu KiB; %llu re-executions, %llu of them from a snapshot\n",
                    history.snapshot_count(), history.snapshot_bytes() / 1024,
                    static_cast<unsigned long long>(history.reexecutions()),
                    static_cast<unsigned long long>(history.from_snapshots()));
        const long rss_after = resident_kib();
        std::printf("history memory: the input log %zu bytes (%zu inputs); the history board%s about %ld KiB "
                    "of resident memory\n",
                    log.bytes_held(), log.events().size(), with_snapshots ? " and its snapshots" : "",
                    rss_after - rss_before);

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
                e.when = static_cast<Cycle>(s) * kTicksPerSecond + 12345;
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
