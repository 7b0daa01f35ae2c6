#include "runner.h"

#include "board/peripheral_set.h"
#include "core/engine_mode.h"
#include "devices/device_file.h"
#include "file_checks.h"
#include "gdb/server.h"
#include "history/recording.h"
#include "history/sha256.h"
#include "history/timeline.h"
#include "insight/run_insight.h"
#include "itm_output.h"
#include "pacer.h"
#include "report.h"
#include "script.h"
#include "serial_endpoint.h"
#include "sim/time_units.h"
#include "trace/board_trace.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace f401emu {

namespace {

// The board as the options shape it; the history's boards are made the same way.
BoardOptions board_options(const Options& o)
{
    BoardOptions b{o.strict, o.fault, 3.3, o.unique_id};
    b.hse_hz = o.hse_hz;
    b.hse_crystal = o.hse_crystal;
    b.flash_store = o.flash_store;
    return b;
}

using WallClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr Cycle kMs = from_ms(1);
// Realtime slices: short enough that typed input reaches the board within a couple of ms.
constexpr Cycle kRealtimeSlice = 2 * kMs;
// Flat-out slices grow or shrink to take about 2 ms of wall time each.
constexpr Cycle kMinMaxSlice = 1 * kMs;
constexpr Cycle kMaxMaxSlice = 100 * kMs;
// More than this many bytes waiting for a slow peer holds the board back until it reads.
constexpr std::size_t kBacklogLimit = 64 * 1024;
// Bytes from the peer that may wait for the receive wire, about what a USB serial adapter
// buffers (0.36 s of line time at 115 200 baud). Beyond it the endpoint stops reading, so a
// peer that floods the line is held back by its own kernel buffer instead of growing ours.
constexpr std::size_t kReceiveLimit = 4096;
// Entries of each access record told on stderr; the report has them all.
constexpr std::size_t kUnclaimedToldLimit = 20;

class NullBuffer final : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

std::string where_in_image(Board& board, std::uint32_t addr)
{
    std::string text = hex32(addr);
    if (const auto sym = board.cpu().symbol_at(addr)) {
        char off[16];
        std::snprintf(off, sizeof off, "+0x%x", addr - (sym->addr & ~1u));
        text += " (" + sym->name + off + ")";
    }
    return text;
}

std::string when_text(Cycle t)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.9f s", to_seconds(t));
    return text;
}

// kind: "unclaimed" (no register there), "unclocked" (the peripheral's clock is off) or
// "unsupported" (a width the register does not take).
std::string describe(Board& board, const UnclaimedAccess& a, const char* kind)
{
    std::ostringstream s;
    s << kind << " " << (a.write ? "write" : "read") << " of " << a.size << " byte" << (a.size == 1 ? "" : "s")
      << " at " << hex32(a.addr);
    if (!a.reg.empty()) {
        s << " (" << a.reg << ")";
    }
    if (a.write) {
        s << " (value " << hex32(a.value) << ")";
    }
    s << (a.by_dma ? " by DMA while the CPU was at " : " by the instruction at ") << where_in_image(board, a.pc)
      << ", at " << when_text(a.when);
    return s.str();
}

std::string describe(Board& board, const UnmodelledUse& u)
{
    std::ostringstream s;
    s << u.peripheral << ": " << u.feature << " is not modelled (used by the instruction at "
      << where_in_image(board, u.pc) << ", at " << when_text(u.when) << ")";
    return s.str();
}

std::string absolute_path(const std::string& path)
{
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return path;
    }
    std::string out = real;
    std::free(real);
    return out;
}

double seconds_of(Cycle t) { return to_seconds(t); }

class Run {
public:
    Run(const Options& o, std::ostream& err, std::ostream& info)
        : o_(o), err_(err), info_(info), board_(board_options(o))
    {
    }

    int go(std::vector<ScriptEntry> script, AnalogSource source)
    {
        try {
            board_.load_elf(o_.image);
        } catch (const std::exception& e) {
            // The loader's message usually names the file already.
            const std::string what = e.what();
            err_ << "f401emu: cannot boot the image"
                 << (what.find(o_.image) == std::string::npos ? " '" + o_.image + "'" : std::string()) << ": " << what
                 << "\n";
            return kExitRuntimeError;
        }
        if (!start_insight()) {
            return kExitRuntimeError;
        }
        board_.set_analog_source(std::move(source));
        if (!o_.devices.empty()) {
            try {
                DescribedDevices devices;
                for (const std::string& file : o_.devices) {
                    read_device_file(file, devices);
                }
                board_.peripherals().attach_devices(std::move(devices));
            } catch (const std::exception& e) {
                err_ << "f401emu: " << e.what() << "\n";
                return kExitRuntimeError;
            }
        }
        try {
            apply_pin_sources(board_, o_);
        } catch (const std::exception& e) {
            err_ << "f401emu: --pin: " << e.what() << "\n";
            return kExitRuntimeError;
        }
        board_.on_tx([this](std::uint8_t byte, Cycle) {
            if (!in_past_) {
                tx_ += static_cast<char>(byte);
            }
        });
        if (!o_.vcd.empty() && !start_trace()) {
            return kExitRuntimeError;
        }
        if (!o_.itm.empty() || !o_.itm_text.empty()) {
            itm_ = std::make_unique<ItmOutput>(o_.itm, o_.itm_text);
            board_.cpu().on_itm([out = itm_.get()](const ItmPacket& p) { out->add(p); });
        }
        script_ = std::move(script);
        warn_late_script_lines();

        try {
            if (replay_) {
                // No peer: the board's output goes to standard output, nothing comes in.
                const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                endpoint_ = open_stdio_endpoint(none, STDOUT_FILENO);
                replay_feed_ = std::make_unique<InputFeed>(replay_->events);
            } else {
                endpoint_ = open_serial_endpoint(o_.serial, err_, info_);
                open_extra_lines();
            }
            log_.keep(o_.gdb_port.has_value());  // only reverse execution needs the inputs again
            if (!o_.record.empty()) {
                record_ = std::make_unique<RecordingWriter>(o_.record, recording_header(o_));
                log_.on_add([r = record_.get()](const InputEvent& e) { r->add(e); });
            }
        } catch (const std::exception& e) {
            err_ << "f401emu: " << e.what() << "\n";
            return kExitRuntimeError;
        }
        if (o_.gdb_port) {
            try {
                gdb_ = std::make_unique<gdb::Server>(board_, *o_.gdb_port, o_.gdb_wait, info_);
            } catch (const std::exception& e) {
                err_ << "f401emu: " << e.what() << "\n";
                return kExitRuntimeError;
            }
            // The history boots its own copy of the image: a rebuild during the session must
            // not change the past.
            history_image_ = private_copy(o_.image);
            timeline_ = std::make_unique<Timeline>(
                [this] {
                    BoardOptions opts = board_options(o_);
                    opts.flash_store_read_only = true;
                    auto b = std::make_unique<Board>(opts);
                    b->load_elf(history_image_.empty() ? o_.image : history_image_);
                    b->set_analog_source(parse_analog_source(o_.adc, o_.seed));
                    apply_pin_sources(*b, o_);
                    return b;
                },
                board_, log_);
            timeline_->on_past([this](bool past) { board_in_past(past); });
            gdb_->set_history(timeline_.get());
            err_ << "f401emu: gdb server on 127.0.0.1:" << gdb_->port()
                 << (o_.gdb_wait ? ", the board halted at the reset vector until a debugger continues" : "")
                 << " (in gdb: target remote 127.0.0.1:" << gdb_->port() << ")\n";
        }
        if (o_.serial.kind == SerialSpec::Kind::Stdio && ::isatty(0)) {
            info_ << "f401emu: serial on this terminal: type a command line (adc, start, stop, "
                     "fvz=N, fper=N, tim_rst) and Enter; Ctrl-C stops\n";
        }

        const auto wall_start = WallClock::now();
        const RunEnd end = loop();
        if (timeline_) {
            timeline_->leave_past();  // a kill or a signal in the past: the run ends in its present
        }
        drain_output();
        const double wall = std::chrono::duration<double>(WallClock::now() - wall_start).count();
        tell_unclaimed();
        bool devices_kept = true;
        for (const std::string& e : board_.peripherals().save_devices()) {
            err_ << "f401emu: cannot keep the contents of " << e << "\n";
            devices_kept = false;
        }

        const bool traced = finish_trace();
        bool recorded = true;
        if (record_) {
            record_->finish(board_.now(), run_end_name(end));
            if (record_->failed()) {
                err_ << "f401emu: cannot write the recording '" << o_.record << "': " << record_->error() << "\n";
                recorded = false;
            }
        }
        const bool insight_written = finish_insight();
        bool itm_written = true;
        if (itm_) {
            try {
                itm_->finish();
            } catch (const std::exception& e) {
                err_ << "f401emu: " << e.what() << "\n";
                itm_written = false;
            }
        }
        bool flash_saved = true;
        try {
            board_.peripherals().save_flash_store();
        } catch (const std::exception& e) {
            err_ << "f401emu: --flash-store: " << e.what() << "\n";
            flash_saved = false;
        }
        const RunSummary summary = summarize(board_, o_.image, traced ? end : RunEnd::TraceFailed, wall);
        int status = end == RunEnd::StrictViolation || end == RunEnd::Halted || !traced || !recorded ||
                             !insight_written || !devices_kept || !flash_saved || !itm_written
                         ? kExitRuntimeError
                         : kExitOk;
        tell_end(summary);
        if (!o_.report.empty()) {
            try {
                write_report(o_.report, summary);
            } catch (const std::exception& e) {
                err_ << "f401emu: " << e.what() << "\n";
                status = kExitRuntimeError;
            }
        }
        return status;
    }

private:
    RunEnd loop()
    {
        const Cycle stop_at = o_.stop_after.value_or(kNever);
        const bool realtime = o_.speed == Speed::Realtime;
        RealtimePacer pacer(board_.now(), WallClock::now());
        Cycle slice = realtime ? kRealtimeSlice : 10 * kMs;
        for (;;) {
            if (stop_requested()) {
                return RunEnd::Signal;
            }
            const Cycle now = board_.now();
            if (now >= stop_at) {
                return RunEnd::StopAfter;
            }
            if (gdb_) {
                if (const auto end = serve_debugger(pacer)) {
                    return *end;
                }
            }
            Cycle end = stop_at - now > slice ? now + slice : stop_at;
            queue_script_due();
            if (next_script_ < script_.size() && script_[next_script_].when < end) {
                end = std::max(script_[next_script_].when, now);  // the line is taken just there
            }
            if (replay_feed_) {
                end = replay_feed_->prepare(board_, end);  // a debugger's change: halt where it came
            }
            if (stop_at != kNever && end < stop_at && sleeps_to_the_end()) {
                end = stop_at;  // nothing can wake the board before the stop: one slice to it
            }

            const auto slice_start = WallClock::now();
            const StopReason why = end > board_.now() ? board_.run_until(end) : StopReason::Deadline;
            if (replay_feed_) {
                replay_feed_->apply_due(board_);
            }
            queue_script_due();
            if (!tx_.empty()) {
                endpoint_->send(tx_);
                tx_.clear();
            }
            serve_extra_lines();
            if (record_) {
                record_->keep_up(board_.now());
                if (record_->failed()) {
                    return RunEnd::RecordFailed;
                }
            }
            if (timeline_) {
                timeline_->keep_up();  // a snapshot of the board when one is due
            }
            if (gdb_ && (why == StopReason::Debug || why == StopReason::StrictViolation)) {
                halt_for_debugger(why);
                continue;
            }
            if (gdb_ && why == StopReason::Halted && board_.cpu().locked_up() && gdb_->engaged()) {
                // As the chip does: the core locks up and waits for the debugger to look.
                DebugStop stop;
                stop.kind = DebugStop::Kind::Fault;
                stop.pc = board_.cpu().pc();
                stop.message = board_.failure() + "; the core executes nothing until a reset (monitor reset)";
                err_ << "f401emu: " << board_.failure() << "; halted for the debugger\n";
                gdb_->board_locked_up(stop);
                continue;
            }
            if (why == StopReason::StrictViolation) {
                return RunEnd::StrictViolation;
            }
            if (why != StopReason::Deadline) {
                return RunEnd::Halted;
            }
            if (vcd_ && realtime && WallClock::now() - trace_flushed_ > std::chrono::seconds(1)) {
                vcd_->flush();  // a board paced to the wall clock: the file keeps up with it
                trace_flushed_ = WallClock::now();
            }
            if (vcd_ && vcd_->failed()) {
                return RunEnd::TraceFailed;
            }
            tell_unclaimed();

            if (realtime) {
                // Wait for the wall clock, taking input as it comes.
                for (;;) {
                    const auto wait = pacer.wait_before(board_.now(), WallClock::now());
                    take_input(std::chrono::ceil<milliseconds>(wait));
                    if (wait <= milliseconds(1) || stop_requested()) {
                        break;
                    }
                }
            } else {
                take_input(milliseconds(0));
                const auto took = WallClock::now() - slice_start;
                if (took < milliseconds(1) && slice < kMaxMaxSlice) {
                    slice *= 2;
                } else if (took > milliseconds(4) && slice > kMinMaxSlice) {
                    slice /= 2;
                }
            }
            if (const auto end = hold_for_slow_peer(pacer)) {
                return *end;
            }
            if (endpoint_->output_closed()) {
                return RunEnd::OutputClosed;
            }
        }
    }

    // With --gdb: takes the debugger's packets, and while the board is halted for it, waits
    // with simulated time standing still (the serial line keeps taking input for later).
    std::optional<RunEnd> serve_debugger(RealtimePacer& pacer)
    {
        gdb_->poll(milliseconds(0));
        bool waited = false;
        for (;;) {
            if (!gdb_->halted() && gdb_->locked_up()) {
                if (!gdb_->engaged()) {
                    return RunEnd::Halted;  // the debugger left a locked-up core: the run ends
                }
                gdb_->board_stopped(gdb_->lockup());  // a locked-up core goes nowhere
            }
            if (!gdb_->halted()) {
                break;
            }
            waited = true;
            if (const auto end = wait_while_halted()) {
                return end;
            }
        }
        if (waited) {
            pacer = RealtimePacer(board_.now(), WallClock::now());
        }
        return std::nullopt;
    }

    // While the debugger holds the board: its packets, and the serial line's input for later.
    std::optional<RunEnd> wait_while_halted()
    {
        while (gdb_->halted()) {
            if (gdb_->kill_requested()) {
                return RunEnd::Killed;
            }
            if (stop_requested()) {
                return RunEnd::Signal;
            }
            gdb_->poll(milliseconds(20));
            if (record_) {
                record_->keep_up(timeline_ ? timeline_->present() : board_.now());
            }
            if (!tx_.empty()) {  // what single steps sent
                endpoint_->send(tx_);
                tx_.clear();
            }
            take_input(milliseconds(0));
            if (endpoint_->output_closed()) {
                return RunEnd::OutputClosed;
            }
        }
        return std::nullopt;
    }

    // A breakpoint, a watchpoint or a caught fault; or, in strict mode, an unclaimed access:
    // with --gdb the board halts for the debugger instead of ending the run.
    void halt_for_debugger(StopReason why)
    {
        DebugStop stop;
        if (why == StopReason::Debug) {
            stop = board_.cpu().debug().last_stop();
        } else {
            stop.kind = DebugStop::Kind::Fault;
            stop.pc = board_.cpu().pc();
            stop.message = strict_message();
            if (stop.message.empty()) {
                stop.message = board_.failure();
            }
        }
        if (!stop.message.empty()) {
            err_ << "f401emu: " << stop.message << "; halted for the debugger\n";
        }
        gdb_->board_stopped(stop);
    }

    bool start_trace()
    {
        try {
            vcd_ = std::make_unique<VcdWriter>(open_vcd_file(o_.vcd, &info_, stop_requested), "1 ns");
        } catch (const std::exception& e) {
            err_ << "f401emu: " << e.what() << "\n";
            return false;
        }
        trace_ = std::make_unique<BoardTrace>(*vcd_, o_.vcd_signals, board_.now(), "image " + o_.image);
        board_.set_trace(
            [t = trace_.get()](TraceEvent ev, Cycle when, std::uint32_t arg) { t->on_event(ev, when, arg); });
        return true;
    }

    // False when the trace could not be written (told on stderr).
    // Coverage and profile: --coverage and --profile, or a tracefile in $F401_COVERAGE_DIR for
    // every run when that is set (how scripts/coverage collects the runs of the test suite).
    bool start_insight()
    {
        insight::InsightFiles files;
        files.coverage = o_.coverage;
        files.profile = o_.profile;
        if (files.coverage.empty()) {
            if (const char* dir = std::getenv("F401_COVERAGE_DIR"); dir != nullptr && *dir != '\0') {
                files.coverage = std::string(dir) + "/f401emu-" + std::to_string(::getpid()) + ".info";
                files.coverage_for_suite = true;
            }
        }
        if (files.coverage.empty() && files.profile.empty()) {
            return true;
        }
        files.test_name = "f401emu";
        files.all_sources = o_.coverage_all;
        files.command = "f401emu " + o_.image;
        try {
            insight_ = std::make_unique<insight::RunInsight>(board_.cpu(), o_.image, files, board_.cpu().core_cycles());
        } catch (const std::exception& e) {
            if (o_.coverage.empty() && o_.profile.empty()) {
                return true;  // collected for the suite only: an image without debug information has no lines
            }
            err_ << "f401emu: " << e.what() << "\n";
            return false;
        }
        return true;
    }

    bool finish_insight()
    {
        if (!insight_) {
            return true;
        }
        try {
            const insight::CoverageTotals t = insight_->finish(board_.cpu().core_cycles());
            if (!insight_->suite_error().empty()) {
                // Collected for the suite ($F401_COVERAGE_DIR) only: the run itself went well.
                err_ << "f401emu: " << insight_->suite_error() << "\n";
            }
            const auto pct = [](std::uint64_t hit, std::uint64_t all) {
                char text[16];
                std::snprintf(text, sizeof text, "%.1f %%",
                              all == 0 ? 0.0 : 100.0 * static_cast<double>(hit) / static_cast<double>(all));
                return std::string(text);
            };
            if (!o_.coverage.empty()) {
                info_ << "f401emu: coverage in " << o_.coverage << ": lines " << t.lines_hit << " of " << t.lines
                      << " (" << pct(t.lines_hit, t.lines) << "), branches " << t.branches_hit << " of " << t.branches
                      << " (" << pct(t.branches_hit, t.branches) << ")\n";
            }
            if (!o_.profile.empty()) {
                info_ << "f401emu: cycle profile in " << o_.profile << " (callgrind_annotate " << o_.profile << ")\n";
            }
        } catch (const std::exception& e) {
            if (!insight_->suite_error().empty()) {
                err_ << "f401emu: " << insight_->suite_error() << "\n";
            }
            err_ << "f401emu: " << e.what() << "\n";
            return o_.coverage.empty() && o_.profile.empty();
        }
        return true;
    }

    bool finish_trace()
    {
        if (!trace_) {
            return true;
        }
        if (trace_->finish(board_.now())) {
            return true;
        }
        char upto[64];
        std::snprintf(upto, sizeof upto, "%.9f s", static_cast<double>(vcd_->complete_until()) * 1e-9);
        const VcdSink::Partial kept = vcd_->keep_partial();
        err_ << "f401emu: cannot write the trace '" << o_.vcd << "': " << vcd_->error()
             << "; the trace stopped there and the run with it (";
        if (kept.earlier_kept) {
            err_ << "the earlier '" << o_.vcd << "' is left as it was; '" << kept.where << "' holds";
        } else if (kept.where.empty() || kept.where == o_.vcd) {
            err_ << "the file holds";
        } else {
            err_ << "'" << kept.where << "' holds";
        }
        err_ << " every change up to " << upto << ")\n";
        return false;
    }

    void take_input(milliseconds timeout)
    {
        const std::size_t waiting = in_past_ ? held_rx_.size() : board_.rx_pending();
        const std::string in = endpoint_->exchange(timeout, waiting < kReceiveLimit ? kReceiveLimit - waiting : 0);
        if (in.empty() || replay_) {
            return;
        }
        if (in_past_) {
            held_rx_ += in;  // taken when the board is back in the present
        } else {
            log_input(board_.now(), in);
        }
    }

    // The debugger takes the board into its past (re-executed on the board itself) or brings
    // it back to the present: nothing of the past reaches the serial line, the trace or the
    // coverage, and what came in meanwhile goes onto the wire in the present.
    void board_in_past(bool past)
    {
        in_past_ = past;
        if (trace_) {
            if (past) {
                board_.set_trace(nullptr);
            } else {
                board_.set_trace(
                    [t = trace_.get()](TraceEvent ev, Cycle when, std::uint32_t arg) { t->on_event(ev, when, arg); });
            }
        }
        if (insight_) {
            insight_->pause(past);
        }
        if (!past && !held_rx_.empty()) {
            std::string bytes;
            bytes.swap(held_rx_);
            log_input(board_.now(), bytes);
        }
    }

    // How the run ends when it ended during the wait (a signal, or the debugger's kill).
    std::optional<RunEnd> hold_for_slow_peer(RealtimePacer& pacer)
    {
        if (endpoint_->unsent() <= kBacklogLimit) {
            return std::nullopt;
        }
        // Nothing the board sent is dropped for a slow reader: its clock stands still instead,
        // and in realtime mode that time is not made up afterwards.
        const auto since = WallClock::now();
        bool told = false;
        while (endpoint_->unsent() > kBacklogLimit && !endpoint_->output_closed()) {
            if (stop_requested()) {
                return RunEnd::Signal;
            }
            // The debugger is served while the clock stands still: it may look at the board,
            // and halt it, as at any other time.
            if (gdb_) {
                if (const auto end = serve_debugger(pacer)) {
                    return end;
                }
            }
            take_input(milliseconds(gdb_ ? 10 : 50));
            if (record_) {
                record_->keep_up(board_.now());  // what came in meanwhile is on disk within a second
            }
            if (!told && WallClock::now() - since > std::chrono::seconds(2)) {
                info_ << "f401emu: the serial peer is not reading; the board's clock stands still until it "
                         "reads (nothing is dropped)\n";
                told = true;
            }
        }
        if (told) {
            const double stalled = std::chrono::duration<double>(WallClock::now() - since).count();
            behind_ += stalled;
            char line[200];
            if (o_.speed == Speed::Realtime) {
                std::snprintf(line, sizeof line,
                              "f401emu: the serial peer reads again after %.1f s; the board is now %.1f s behind "
                              "the wall clock (lost time is not made up)\n",
                              stalled, behind_);
            } else {
                std::snprintf(line, sizeof line, "f401emu: the serial peer reads again after %.1f s\n", stalled);
            }
            info_ << line;
        }
        return std::nullopt;
    }

    // USART1 and USART6 on endpoints of their own (--usart1, --usart6): what each sent in the
    // slice goes out, what came in goes onto its wire where the board stands.
    struct ExtraLine {
        unsigned usart;
        std::unique_ptr<SerialEndpoint> endpoint;
        std::string tx;
    };
    void open_extra_lines()
    {
        for (const auto& [n, spec] : {std::pair{1u, o_.usart1}, std::pair{6u, o_.usart6}}) {
            if (!spec) {
                continue;
            }
            std::ostringstream where;
            auto line = std::make_unique<ExtraLine>(ExtraLine{n, open_serial_endpoint(*spec, where, info_), {}});
            // "serial on ..." names the line it opened for.
            std::string text = where.str();
            const std::string usart = "USART" + std::to_string(n);
            if (text.starts_with("f401emu: serial")) {
                text.replace(0, 15, "f401emu: " + usart);
            }
            err_ << text;
            board_.peripherals().on_usart_tx(
                n, [l = line.get()](std::uint8_t b, Cycle) { l->tx += static_cast<char>(b); });
            extra_.push_back(std::move(line));
        }
    }
    // The board sleeps with no event scheduled, no input can come (standard input at its end,
    // no other serial line, no script line left, no debugger) and nothing keeps pace with the
    // simulated time (no wall clock, no recording or history): the rest of the run is one
    // stretch of sleep, whatever the slices.
    bool sleeps_to_the_end()
    {
        return o_.speed != Speed::Realtime && !gdb_ && !replay_feed_ && !record_ && !timeline_ && extra_.empty() &&
               next_script_ >= script_.size() && endpoint_->input_ended() && tx_.empty() && board_.rx_pending() == 0 &&
               board_.scheduler().next_deadline() == kNever && board_.cpu().asleep();
    }

    void serve_extra_lines()
    {
        for (auto& l : extra_) {
            if (!l->tx.empty()) {
                l->endpoint->send(l->tx);
                l->tx.clear();
            }
            const std::size_t waiting = board_.peripherals().usart_rx_pending(l->usart);
            const std::string in =
                l->endpoint->exchange(milliseconds(0), waiting < kReceiveLimit ? kReceiveLimit - waiting : 0);
            if (!in.empty()) {
                board_.peripherals().queue_usart_rx(l->usart, board_.now(), in);
            }
        }
    }

    // What is still queued for a connected peer gets a moment to leave before the process ends.
    void drain_output()
    {
        for (auto& l : extra_) {
            if (!l->tx.empty()) {
                l->endpoint->send(l->tx);
                l->tx.clear();
            }
            const auto since = WallClock::now();
            while (l->endpoint->unsent() > 0 && l->endpoint->connected() && !l->endpoint->output_closed() &&
                   WallClock::now() - since < std::chrono::seconds(1)) {
                l->endpoint->exchange(milliseconds(20), 0);
            }
        }
        const auto since = WallClock::now();
        while (endpoint_->unsent() > 0 && endpoint_->connected() && !endpoint_->output_closed() &&
               WallClock::now() - since < std::chrono::seconds(1)) {
            endpoint_->exchange(milliseconds(20), 0);
        }
    }

    // Script lines due by now go onto the wire. The slices end at each line's time, so a
    // line is taken at the cycle it names, as bytes from an endpoint are taken where the
    // board stands: a replay of the log then queues every input the same way.
    void queue_script_due()
    {
        while (next_script_ < script_.size() && script_[next_script_].when <= board_.now()) {
            const ScriptEntry& e = script_[next_script_++];
            if (e.kind == ScriptEntry::Kind::Serial) {
                log_input(e.when, e.bytes);
            } else if (e.kind == ScriptEntry::Kind::ResetButton) {
                // The Nucleo's reset button B2 pulls NRST low: an input, logged as a debugger's reset is.
                InputEvent r;
                r.kind = InputEvent::Kind::Reset;
                r.when = e.when;
                log_.add(r);
                board_.system_reset(ResetCause::Pin);
            } else {
                InputEvent b;
                b.kind = InputEvent::Kind::Button;
                b.when = e.when;
                b.value = e.kind == ScriptEntry::Kind::ButtonPress ? 1 : 0;
                log_.add(b);
                if (b.value != 0) {
                    board_.press_button();
                } else {
                    board_.release_button();
                }
            }
        }
    }

    // Every byte for the receive wire goes through here, so the log holds the run's input.
    void log_input(Cycle when, std::string_view bytes)
    {
        InputEvent e;
        e.when = when;
        e.bytes = std::string(bytes);
        log_.add(e);
        board_.queue_rx_at(when, bytes);
    }

    // A copy of the file only this process reads, removed when the run ends; empty when no
    // copy could be made (the history then boots the file itself).
    static std::string private_copy(const std::string& path)
    {
        char name[] = "/tmp/f401emu-history-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) {
            return {};
        }
        ::close(fd);
        std::ifstream in(path, std::ios::binary);
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        if (!in || !out.flush()) {
            std::remove(name);
            return {};
        }
        return name;
    }

public:
    ~Run()
    {
        if (!history_image_.empty()) {
            std::remove(history_image_.c_str());
        }
    }

private:
    // The --pin sources onto a board; throws for a csv file that cannot be read.
    static void apply_pin_sources(Board& board, const Options& o)
    {
        for (const std::string& p : o.pins) {
            const auto [pin, spec] = parse_pin_assignment(p);
            board.set_pin_source(pin, parse_pin_source(spec, o.seed));
        }
    }

    static RecordingHeader recording_header(const Options& o)
    {
        RecordingHeader h;
        char* real = ::realpath(o.image.c_str(), nullptr);
        h.image_path = real != nullptr ? real : o.image;
        std::free(real);
        h.image_sha256 = sha256_of_file(o.image);
        h.adc = o.adc;
        h.pins = o.pins;
        if (o.adc.starts_with("csv:")) {
            // By its absolute path, so the replay finds it from any folder.
            h.adc = "csv:" + absolute_path(o.adc.substr(4));
            h.adc_file_sha256 = sha256_of_file(o.adc.substr(4));
        }
        h.seed = o.seed;
        h.fault = o.fault;
        h.strict = o.strict;
        return h;
    }

public:
    void set_replay(const Recording* r) { replay_ = r; }

private:
    void warn_late_script_lines()
    {
        if (!o_.stop_after) {
            return;
        }
        const auto late = std::find_if(script_.begin(), script_.end(),
                                       [&](const ScriptEntry& e) { return e.when >= *o_.stop_after; });
        if (late != script_.end()) {
            info_ << "f401emu: " << o_.script << ":" << late->line << " and later lines lie at or after "
                  << "--stop-after (" << seconds_of(*o_.stop_after) << " s) and are not sent\n";
        }
    }

    // New entries of the board's access records, told once each on stderr (up to a limit).
    // In strict mode an unclaimed access or an unmodelled feature stops the run and the stop
    // message names it, as does an access of a width the register does not take or one that
    // comes within the few bus cycles after the block's clock enable; an access to a block
    // whose clock is simply off never stops it.
    void tell_unclaimed()
    {
        const auto tell = [this](std::size_t& seen, std::size_t count, const char* what, auto line) {
            for (; seen < count; ++seen) {
                if (seen < kUnclaimedToldLimit) {
                    err_ << "f401emu: " << line(seen) << "\n";
                } else if (seen == kUnclaimedToldLimit) {
                    err_ << "f401emu: further " << what << " are only in the report (--report FILE)\n";
                }
            }
        };
        const char* going_on = " (going on: --no-strict)";
        if (!o_.strict) {
            tell(unclaimed_seen_, board_.unclaimed().size(), "unclaimed accesses",
                 [&](std::size_t i) { return describe(board_, board_.unclaimed()[i], "unclaimed") + going_on; });
            tell(unmodelled_seen_, board_.unmodelled().size(), "unmodelled features",
                 [&](std::size_t i) { return describe(board_, board_.unmodelled()[i]) + going_on; });
        }
        if (!o_.strict) {
            tell(unsupported_seen_, board_.unsupported().size(), "accesses of unsupported widths", [&](std::size_t i) {
                const UnclaimedAccess& a = board_.unsupported()[i];
                return describe(board_, a, "unsupported") + ": " + a.note + ", reads give 0 and writes are lost" +
                       going_on;
            });
        }
        tell(unclocked_seen_, board_.unclocked().size(), "accesses to unclocked peripherals", [&](std::size_t i) {
            const UnclaimedAccess& a = board_.unclocked()[i];
            return describe(board_, a, "unclocked") + ": " + (a.note.empty() ? "the clock is off" : a.note) +
                   ", reads give 0 and writes are lost";
        });
    }

    // What stopped the run in strict mode: the last unclaimed access or unmodelled feature.
    std::string strict_message()
    {
        const auto& unclaimed = board_.unclaimed();
        const auto& unmodelled = board_.unmodelled();
        if (!unclaimed.empty() && (unmodelled.empty() || unclaimed.back().when >= unmodelled.back().when)) {
            return describe(board_, unclaimed.back(), "unclaimed");
        }
        if (!unmodelled.empty()) {
            return describe(board_, unmodelled.back());
        }
        return {};
    }

    void tell_end(const RunSummary& s)
    {
        switch (s.end) {
        case RunEnd::StrictViolation: {
            const std::string what = strict_message();
            if (!what.empty()) {
                err_ << "f401emu: " << what << "; the run stops (--no-strict reports it and goes on)\n";
            } else {
                err_ << "f401emu: the run stopped: " << s.failure << "\n";
            }
            break;
        }
        case RunEnd::Halted:
            err_ << "f401emu: the run stopped at " << where_in_image(board_, s.pc) << ": "
                 << (s.failure.empty() ? "the emulator failed" : s.failure) << "\n";
            break;
        case RunEnd::OutputClosed: info_ << "f401emu: standard output was closed; stopping\n"; break;
        case RunEnd::Killed: info_ << "f401emu: the debugger ended the run\n"; break;
        case RunEnd::StopAfter:
        case RunEnd::Signal:
        case RunEnd::TraceFailed:
        case RunEnd::RecordFailed: break;
        }
        char line[320];
        const double sim = seconds_of(s.time);
        // The terminal has echoed ^C without a line end: the summary starts on a line of its own.
        const char* fresh_line = s.end == RunEnd::Signal && ::isatty(STDERR_FILENO) == 1 ? "\n" : "";
        std::snprintf(line, sizeof line,
                      "%sf401emu: stopped (%s) at %.6f s simulated after %.3f s wall (%.1f simulated s per wall s), "
                      "PC in %s; %llu bytes sent, %llu received\n",
                      fresh_line, run_end_name(s.end), sim, s.wall_seconds,
                      s.wall_seconds > 0 ? sim / s.wall_seconds : 0.0,
                      s.symbol ? s.symbol->c_str() : hex32(s.pc).c_str(), static_cast<unsigned long long>(s.bytes_sent),
                      static_cast<unsigned long long>(s.bytes_received));
        info_ << line;
    }

    const Options& o_;
    std::ostream& err_;
    std::ostream& info_;
    Board board_;
    std::unique_ptr<SerialEndpoint> endpoint_;
    std::vector<std::unique_ptr<ExtraLine>> extra_;
    std::unique_ptr<gdb::Server> gdb_;
    std::unique_ptr<VcdWriter> vcd_;
    std::unique_ptr<ItmOutput> itm_;
    std::unique_ptr<insight::RunInsight> insight_;
    std::unique_ptr<BoardTrace> trace_;
    InputLog log_;  // declared before the timeline, which reads it
    std::unique_ptr<RecordingWriter> record_;
    const Recording* replay_ = nullptr;
    std::unique_ptr<InputFeed> replay_feed_;
    std::unique_ptr<Timeline> timeline_;
    std::string history_image_;
    WallClock::time_point trace_flushed_{};
    std::string tx_;
    bool in_past_ = false;  // the debugger holds the board in its past
    std::string held_rx_;   // what the peer sent meanwhile
    std::vector<ScriptEntry> script_;
    std::size_t next_script_ = 0;
    std::size_t unclaimed_seen_ = 0;
    std::size_t unclocked_seen_ = 0;
    std::size_t unsupported_seen_ = 0;
    std::size_t unmodelled_seen_ = 0;
    double behind_ = 0;  // wall seconds the board's clock stood still for a slow peer
};

}  // namespace

namespace {

// --replay: the board's options and the image from the recording, checked against what the
// command line names. Returns false (told on err) when they do not match.
bool prepare_replay(Options& o, const Recording& r, std::ostream& err)
{
    const RecordingHeader& h = r.header;
    if (o.image.empty()) {
        o.image = h.image_path;
    }
    std::string hash;
    try {
        hash = sha256_of_file(o.image);
    } catch (const std::exception& e) {
        err << "f401emu: --replay: " << e.what() << " (the recording names '" << h.image_path
            << "'; give the image after the recording)\n";
        return false;
    }
    if (hash != h.image_sha256) {
        err << "f401emu: --replay: the image '" << o.image << "' is not the one recorded (SHA-256 "
            << hash.substr(0, 16) << "..., recorded " << h.image_sha256.substr(0, 16) << "... from '" << h.image_path
            << "')\n";
        return false;
    }
    const auto given = [&](const char* name) {
        return std::find(o.given.begin(), o.given.end(), name) != o.given.end();
    };
    const auto refuse = [&](const char* name, const std::string& asked, const std::string& recorded) {
        err << "f401emu: --replay: the run was recorded with " << name << " " << recorded << ", not " << asked
            << " (leave the option out to take the recorded one)\n";
        return false;
    };
    const auto same_adc = [&] {
        if (o.adc.starts_with("csv:") && h.adc.starts_with("csv:")) {
            return same_file(o.adc.substr(4), h.adc.substr(4));
        }
        return o.adc == h.adc;
    };
    if (given("--adc") && !same_adc()) {
        return refuse("--adc", o.adc, h.adc);
    }
    if (given("--pin") && o.pins != h.pins) {
        std::string asked, recorded;
        for (const auto& p : o.pins) {
            asked += (asked.empty() ? "" : " ") + p;
        }
        for (const auto& p : h.pins) {
            recorded += (recorded.empty() ? "" : " ") + p;
        }
        return refuse("--pin", asked, recorded.empty() ? "(none)" : recorded);
    }
    o.pins = h.pins;
    if (given("--seed") && o.seed != h.seed) {
        return refuse("--seed", std::to_string(o.seed), std::to_string(h.seed));
    }
    if (given("--fault") && o.fault != h.fault) {
        return refuse("--fault", fault_name(o.fault), fault_name(h.fault));
    }
    if (given("--no-strict") && h.strict) {
        err << "f401emu: --replay: the run was recorded in strict mode, not with --no-strict\n";
        return false;
    }
    o.adc = h.adc;
    o.seed = h.seed;
    o.fault = h.fault;
    o.strict = h.strict;
    if (!h.adc_file_sha256.empty()) {
        std::string file_hash;
        try {
            file_hash = sha256_of_file(o.adc.substr(4));
        } catch (const std::exception& e) {
            err << "f401emu: --replay: the analogue source: " << e.what() << "\n";
            return false;
        }
        if (file_hash != h.adc_file_sha256) {
            err << "f401emu: --replay: the file of --adc " << o.adc << " has changed since the recording\n";
            return false;
        }
    }
    // The replay ends where the recording does: its end, or the last point it got to.
    if (!o.stop_after || *o.stop_after > r.reached) {
        o.stop_after = r.reached;
    }
    return true;
}

}  // namespace

int run_board(const Options& given_options, std::ostream& err)
{
    // Past a file size limit (ulimit -f) a write fails with EFBIG, which the writers report
    // (the file, the message, status 1), instead of the signal ending the process unheard.
    ::signal(SIGXFSZ, SIG_IGN);
    Options o = given_options;
    std::optional<Recording> recording;
    if (!o.replay.empty()) {
        try {
            recording = read_recording(o.replay);
        } catch (const std::exception& e) {
            err << "f401emu: --replay: " << e.what() << "\n";
            return kExitRuntimeError;
        }
        if (!prepare_replay(o, *recording, err)) {
            return kExitRuntimeError;
        }
    }
    NullBuffer null_buffer;
    std::ostream null_stream(&null_buffer);
    std::ostream& info = o.quiet ? null_stream : err;

    if (::access(o.image.c_str(), R_OK) != 0) {
        err << "f401emu: cannot read the image '" << o.image << "': " << std::strerror(errno) << "\n";
        return kExitRuntimeError;
    }
    {
        // Before anything is opened: no output may be an input or another output.
        std::vector<NamedFile> inputs = {{"the image", o.image}, {"--script", o.script}, {"--replay", o.replay}};
        if (o.adc.starts_with("csv:")) {
            inputs.push_back({"--adc csv:", o.adc.substr(4)});
        }
        const std::vector<NamedFile> outputs = {{"--record", o.record},
                                                {"--vcd", o.vcd},
                                                {"--report", o.report},
                                                {"--coverage", o.coverage},
                                                {"--profile", o.profile}};
        if (const std::string clash = file_clash(inputs, outputs); !clash.empty()) {
            err << "f401emu: " << clash << "\n";
            return kExitUsage;
        }
    }
    std::vector<ScriptEntry> script;
    AnalogSource source;
    try {
        if (!o.report.empty()) {
            check_writable(o.report, "the report");
        }
        if (!o.coverage.empty()) {
            check_writable(o.coverage, "the coverage tracefile");
        }
        if (!o.profile.empty()) {
            check_writable(o.profile, "the profile");
        }
        if (!o.itm.empty()) {
            check_writable(o.itm, "the ITM stream");
        }
        if (!o.itm_text.empty()) {
            check_writable(o.itm_text, "the ITM port 0 text");
        }
        if (!o.script.empty()) {
            script = load_script(o.script);
        }
        source = parse_analog_source(o.adc, o.seed);
    } catch (const std::exception& e) {
        err << "f401emu: " << e.what() << "\n";
        return kExitRuntimeError;
    }
    if (!o.record.empty()) {
        try {
            check_writable(o.record, "the recording");
        } catch (const std::exception& e) {
            err << "f401emu: " << e.what() << "\n";
            return kExitRuntimeError;
        }
    }
    // The engine's mode is fixed before the board (and its engine) is made.
    if (!o.engine_patches.empty()) {
        choose_engine_patches(o.engine_patches == "on");
    }
    const EngineMode mode = engine_mode();
    if (!mode.bad_switch.empty()) {
        err << "f401emu: " << mode.bad_switch << " (on or off)\n";
        return kExitUsage;
    }
    if (mode.mode() != "patched") {
        info << "f401emu: " << mode.summary() << "\n";
    }
    Run run(o, err, info);
    run.set_replay(recording ? &*recording : nullptr);
    return run.go(std::move(script), std::move(source));
}

}  // namespace f401emu
