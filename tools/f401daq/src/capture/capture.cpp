#include "capture/capture.h"

#include "capture/configure.h"
#include "capture/csv_writer.h"
#include "capture/plot.h"
#include "common/exit_codes.h"
#include "common/interrupt.h"
#include "common/status_line.h"
#include "link/link.h"
#include "link/port_address.h"
#include "link/port_identity.h"
#include "protocol/line_splitter.h"
#include "protocol/record.h"
#include "protocol/timeline.h"

#include <unistd.h>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace f401daq {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string seconds_text(double s)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

std::string device_time_text(std::int64_t ticks)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%04" PRId64, ticks / kTicksPerSecond, ticks % kTicksPerSecond);
    return buf;
}

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The host's steady clock in the timestamp's 0.1 ms ticks.
std::int64_t host_ticks(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() / 100;
}

class Capture {
public:
    explicit Capture(const CaptureOptions& o)
        : o_(o),
          spec_(parse_port_spec(o.port)),
          period_(sample_period_ticks(o.rate)),
          first_record_wait_(milliseconds(2 * sample_period_ms(o.rate) + 1000)),
          retry_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.retry_interval))),
          timeline_(period_),
          status_(StatusLine::stderr_is_terminal()),
          expected_(expected_records(o))
    {
        config_ = {o.mode, o.rate, o.table_hz, o.reset_time};
    }

    int run();

private:
    enum class State { Starting, Running, Lost, Resuming };

    void open_outputs();
    void on_line(std::string_view line, bool overlong, Clock::time_point now);
    void lose(const std::string& why, Clock::time_point now);
    void try_reopen(Clock::time_point now);
    bool done() const;
    bool on_pty() const;
    void resume_in_place();
    void show_progress(Clock::time_point now);
    // Runs op on the CSV and on the plot's copy, which may fail without ending the capture.
    template <typename Op>
    void each_csv(Op&& op);
    void flush_all();
    void close_csv();
    int finish(int code, const std::string& error);
    void print_summary();
    void print_csv_line();

    CaptureOptions o_;
    PortSpec spec_;
    std::int64_t period_;
    milliseconds first_record_wait_;
    Clock::duration retry_;
    BoardConfig config_;
    Timeline timeline_;
    StatusLine status_;
    std::int64_t expected_;

    // The CSV first; then, when that cannot be read back (standard output, a device, a FIFO)
    // and a plot is asked for, a temporary copy for gnuplot.
    std::vector<std::unique_ptr<CsvWriter>> csv_;
    std::unique_ptr<Link> link_;
    std::optional<PortIdentity> board_port_;  // what the serial port was at the first open
    std::string last_refusal_;                // the last "not the board" said while waiting
    LineSplitter splitter_{64};
    State state_ = State::Starting;

    Clock::time_point t0_{};
    Clock::time_point deadline_{};       // first record (Starting, Resuming)
    Clock::time_point lost_deadline_{};  // the port must be back by then
    Clock::time_point next_try_{};
    Clock::time_point last_record_{};
    Clock::time_point next_flush_{};
    Clock::time_point reconfigured_{};  // the reconnect's "stop": the board's clock holds from then
    std::int64_t malformed_ = 0;
    std::int64_t reconnects_ = 0;
};

void Capture::open_outputs()
{
    if (!o_.plot.empty()) {
        check_plot_output(o_.plot);
    }
    csv_.push_back(std::make_unique<CsvWriter>(o_.csv.empty() ? "-" : o_.csv, o_.mode, o_.vref));
    if (!o_.plot.empty() && !csv_.front()->rereadable()) {
        csv_.push_back(CsvWriter::temporary(o_.mode, o_.vref));
    }
    if (csv_.front()->where() == "standard output") {
        // Rows on a terminal: the progress line steps aside for them.
        csv_.front()->set_write_hooks([this] { status_.hide(); }, [this] { status_.restore(); });
    }
}

bool Capture::done() const
{
    if (timeline_.records() == 0) {
        return false;  // a duration shorter than one sample still brings one record
    }
    if (o_.records > 0) {
        return timeline_.records() >= o_.records;
    }
    std::int64_t span = std::llround(o_.seconds * kTicksPerSecond);
    // Covered device time within half a period of the duration: the timestamps are taken
    // when a record is formatted, so they jitter by a few ticks.
    return 2 * timeline_.covered_ticks() >= 2 * span - period_;
}

void Capture::on_line(std::string_view line, bool overlong, Clock::time_point now)
{
    if (state_ == State::Lost) {
        return;
    }
    std::optional<Record> rec;
    if (!overlong) {
        rec = parse_record(line, value_range(o_.mode));
    }
    if (!rec) {
        ++malformed_;
        return;
    }
    if (done()) {
        return;  // records still coming before "stop" lands
    }
    if (state_ == State::Resuming) {
        auto ticks = [](Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count() * 10; };
        timeline_.mark_outage(ticks(now - last_record_), ticks(reconfigured_ - last_record_));
        ++reconnects_;  // counted once the records are back, however many tries it took
        status_.note("f401daq: records again from " + spec_.text);
    }
    state_ = State::Running;
    last_record_ = now;
    auto step = timeline_.push(rec->ticks, host_ticks(now));
    if (step.out_of_order) {
        return;  // no device time to give it; counted, and told in the summary
    }
    double host = since(t0_, now);
    each_csv([&](CsvWriter& w) { w.write(step.device_ticks, rec->value, host); });
}

void Capture::lose(const std::string& why, Clock::time_point now)
{
    flush_all();  // the wait can be long; what came so far is on disk meanwhile
    link_.reset();
    splitter_.reset();
    if (state_ == State::Running) {
        lost_deadline_ =
            now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.reconnect_timeout));
        status_.note("f401daq: lost " + spec_.text + " (" + why + "); waiting up to " +
                     seconds_text(o_.reconnect_timeout) + " for it to come back");
    }
    state_ = State::Lost;
    next_try_ = now;
}

void Capture::try_reopen(Clock::time_point now)
{
    try {
        // Only the board's own port: whatever else appears under its name (another USB
        // adapter, a terminal's pty) gets nothing from us. (A pty ended the capture already.)
        bool for_good = false;
        if (board_port_) {
            std::string other = reopen_refusal(board_port_, spec_.path, for_good);
            if (!other.empty()) {
                if (other != last_refusal_) {
                    status_.note("f401daq: " + other + "; still waiting for the board");
                    last_refusal_ = other;
                }
                next_try_ = now + retry_;
                return;
            }
        }
        link_ = open_link(spec_);
        reconfigured_ = Clock::now();
        BoardConfig again = config_;
        again.reset_time = false;  // device time carries on from where it was
        configure_board(*link_, again);
        state_ = State::Resuming;
        deadline_ = Clock::now() + first_record_wait_;
    } catch (const OpenError& e) {
        if (e.kind == OpenError::Kind::Busy && last_refusal_ != e.what()) {
            status_.note(std::string("f401daq: ") + e.what() + "; still waiting");
            last_refusal_ = e.what();
        }
        link_.reset();
        next_try_ = now + retry_;
    } catch (const LinkLost&) {
        link_.reset();
        next_try_ = now + retry_;
    }
}

bool Capture::on_pty() const { return board_port_ && board_port_->pty; }

void Capture::resume_in_place()
{
    splitter_.reset();
    reconfigured_ = Clock::now();
    BoardConfig again = config_;
    again.reset_time = false;
    configure_board(*link_, again);
    state_ = State::Resuming;
    deadline_ = Clock::now() + first_record_wait_;
}

void Capture::show_progress(Clock::time_point now)
{
    if (!status_.due()) {
        return;
    }
    double elapsed = since(t0_, now);
    char rate[32] = "--";  // a rate over less than a second says little
    if (elapsed >= 1.0 && timeline_.records() >= 2) {
        std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(timeline_.records()) / elapsed);
    }
    char buf[200];
    const char* what = state_ == State::Lost ? "  waiting for the port" : "";
    char disorder[48] = "";
    if (timeline_.out_of_order() > 0) {
        std::snprintf(disorder, sizeof disorder, "  out of order %" PRId64, timeline_.out_of_order());
    }
    std::snprintf(buf, sizeof buf,
                  "%" PRId64 "/%" PRId64 " records  %s/s  %.1f s  gaps %" PRId64 "  malformed %" PRId64 "%s%s",
                  timeline_.records(), expected_, rate, elapsed, timeline_.gaps(), malformed_, disorder, what);
    status_.show(buf);
}

void Capture::print_summary()
{
    std::string rate = format_rate(real_rate(o_.rate));
    std::string basis = o_.records > 0 ? "as asked" : rate + " per second for " + format_rate(o_.seconds) + " s";
    if (o_.records <= 0 && timeline_.records() == expected_ + 1) {
        // The duration is whole periods of the sample timer; the records at both of its ends
        // are in the capture.
        basis += "; with a record at each end of the " + format_rate(o_.seconds) + " s, one more";
    }
    std::fprintf(stderr, "capture summary\n");
    std::fprintf(stderr, "  records    %" PRId64 " (expected %" PRId64 ": %s)\n", timeline_.records(), expected_,
                 basis.c_str());
    std::fprintf(stderr, "  gaps       %" PRId64 " (%" PRId64 " records missing)\n", timeline_.gaps(),
                 timeline_.missing());
    std::fprintf(stderr, "  malformed  %" PRId64 " lines discarded\n", malformed_);
    if (timeline_.out_of_order() > 0) {
        std::fprintf(stderr,
                     "  disorder   %" PRId64
                     " records out of order set aside (their timestamp was neither the next one "
                     "nor the wrap at 3600 s)\n",
                     timeline_.out_of_order());
    }
    std::fprintf(stderr, "  reconnects %" PRId64 "\n", reconnects_);
    if (timeline_.records() > 0) {
        std::fprintf(stderr, "  device     %s to %s s\n", device_time_text(timeline_.first_ticks()).c_str(),
                     device_time_text(timeline_.last_ticks()).c_str());
    }
}

template <typename Op>
void Capture::each_csv(Op&& op)
{
    for (std::size_t i = 0; i < csv_.size(); ++i) {
        if (i > 0 && csv_[i]->failed()) {
            continue;
        }
        try {
            op(*csv_[i]);
        } catch (const CsvWriteError& e) {
            if (i == 0) {
                throw;  // the CSV itself: the capture ends
            }
            // Only the plot's copy: the rows are safe, the plot is off.
            status_.note(std::string("f401daq: ") + e.what() + "; the capture goes on without the plot");
        }
    }
}

void Capture::flush_all()
{
    each_csv([](CsvWriter& w) { w.flush(); });
}

// Commits what was captured, abandons what holds nothing; a writer that failed keeps its
// whole rows in its partial file and commits nothing.
void Capture::close_csv()
{
    for (auto& w : csv_) {
        if (w->failed()) {
            if (w->rows_written() == 0) {
                w->abandon();
            }
            continue;
        }
        try {
            if (w->rows() == 0) {
                w->abandon();
            } else {
                w->commit();
            }
        } catch (const CsvWriteError&) {
            // failed() now tells it.
        }
    }
}

void Capture::print_csv_line()
{
    const CsvWriter& w = *csv_.front();
    if (w.failed()) {
        std::fprintf(stderr, "  csv        %s: INCOMPLETE, %" PRId64 " of %" PRId64 " rows written (%s)\n",
                     w.where().c_str(), w.rows_written(), w.rows(), w.error().c_str());
    } else if (!o_.csv.empty() && w.rows() > 0) {
        std::fprintf(stderr, "  csv        %s\n", o_.csv.c_str());
    }
}

int Capture::finish(int code, const std::string& error)
{
    if (link_) {
        try {
            send_line(*link_, kStopLine);
        } catch (const LinkLost&) {
            // Gone already; nothing to stop.
        }
        link_.reset();
    }
    status_.clear();
    close_csv();
    if (!error.empty()) {
        std::fprintf(stderr, "f401daq: %s\n", error.c_str());
    }
    const CsvWriter& csv = *csv_.front();
    if (csv.failed()) {
        std::string kept;
        if (csv.where() == "standard output") {
            kept = "";
        } else if (csv.rows_written() == 0) {
            kept = "; nothing of it was kept";
        } else {
            kept = "; the " + std::to_string(csv.rows_written()) + " whole rows written are in " + csv.where();
        }
        std::string earlier = csv.in_partial() ? " (" + o_.csv + " itself was not touched)" : "";
        std::fprintf(stderr, "f401daq: %s%s%s\n", csv.error().c_str(), kept.c_str(), earlier.c_str());
        code = code == kExitInterrupted ? code : kExitFailure;
    }
    if (state_ != State::Starting || timeline_.records() > 0) {
        print_summary();
        print_csv_line();
    }
    if (!o_.plot.empty() && timeline_.records() > 0 && !csv.failed()) {
        try {
            if (csv_.back()->failed()) {
                throw std::runtime_error("no plot: its copy of the rows could not be written (" + csv_.back()->error() +
                                         ")");
            }
            plot_csv(csv_.back()->target(), o_.plot);
            std::fprintf(stderr, "  plot       %s\n", o_.plot.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "f401daq: %s\n", e.what());
            code = code == kExitOk ? kExitFailure : code;
        }
    }
    if (csv_.size() > 1) {
        csv_.back()->abandon();  // the plot's temporary copy
    }
    return code;
}

int Capture::run()
{
    open_outputs();
    try {
        link_ = open_link(spec_);
        if (spec_.kind == PortSpec::Kind::Device) {
            board_port_ = link_->identity();
        }
    } catch (const OpenError& e) {
        return finish(kExitFailure, e.what());
    }
    try {
        t0_ = configure_board(*link_, config_);
    } catch (const LinkLost& e) {
        link_.reset();
        return finish(kExitFailure, std::string("lost ") + spec_.text + " while configuring the board: " + e.what());
    }
    deadline_ = t0_ + first_record_wait_;
    next_flush_ = t0_;
    char buf[4096];
    std::string error;
    int code = kExitOk;

    while (!done()) {
        try {
            if (interrupted()) {
                error = "interrupted; kept the records received so far";
                code = kExitInterrupted;
                break;
            }
            auto now = Clock::now();
            if (state_ == State::Lost) {
                if (o_.reconnect_timeout <= 0 || now >= lost_deadline_) {
                    error = spec_.text + " did not come back within " + seconds_text(o_.reconnect_timeout) +
                            " (--reconnect-timeout)";
                    code = kExitFailure;
                    break;
                }
                if (now >= next_try_) {
                    try_reopen(now);
                } else {
                    std::this_thread::sleep_for(std::min<Clock::duration>(next_try_ - now, milliseconds(100)));
                }
                continue;
            }
            std::size_t n = 0;
            try {
                n = link_->read(buf, sizeof buf, milliseconds(100));
            } catch (const LinkLost& e) {
                if (state_ == State::Starting) {
                    error = "lost " + spec_.text + " before the first record: " + e.what();
                    code = kExitFailure;
                    break;
                }
                if (on_pty()) {
                    // Its name goes to whichever program opens a pty next: nothing to wait for.
                    flush_all();
                    link_.reset();
                    error = "the board's pseudo-terminal " + spec_.text + " went away (" + e.what() +
                            "); a pty does not come back under the same name, so f401daq does not wait for it. "
                            "Kept the records received; start the board again and capture from the pty it prints";
                    code = kExitFailure;
                    break;
                }
                lose(e.what(), Clock::now());
                continue;
            }
            now = Clock::now();
            splitter_.feed(std::string_view(buf, n),
                           [&](std::string_view line, bool overlong) { on_line(line, overlong, now); });

            if (state_ == State::Starting && now > deadline_) {
                error = "no records from " + spec_.text + " within " + seconds_text(since(t0_, now)) + " after \"" +
                        start_line(o_.mode) + "\": is the firmware running, is it the right port?";
                code = kExitFailure;
                break;
            }
            if (state_ == State::Resuming && now > deadline_) {
                if (on_pty()) {
                    if (now >= lost_deadline_) {
                        error = "no records from " + spec_.text + " within " + seconds_text(o_.reconnect_timeout) +
                                " (--reconnect-timeout)";
                        code = kExitFailure;
                        break;
                    }
                    resume_in_place();  // the pty is still ours: never let go of its name
                } else {
                    link_.reset();  // open but silent: try the whole sequence again
                    state_ = State::Lost;
                    next_try_ = now + retry_;
                }
            } else if (state_ == State::Running && now - last_record_ > first_record_wait_) {
                std::string why = "no records for " + seconds_text(since(last_record_, now));
                if (on_pty()) {
                    lost_deadline_ = now + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(o_.reconnect_timeout));
                    status_.note("f401daq: " + why + " from " + spec_.text + "; configuring the board again");
                    resume_in_place();
                } else {
                    lose(why, now);
                }
            }
            if (now >= next_flush_) {
                flush_all();
                next_flush_ = now + milliseconds(250);
            }
            show_progress(now);
        } catch (const CsvWriteError&) {
            code = kExitFailure;  // finish() says which file and what is kept
            break;
        } catch (const LinkLost& e) {
            // While configuring again in place.
            flush_all();
            link_.reset();
            error = "lost " + spec_.text + ": " + e.what();
            code = kExitFailure;
            break;
        }
    }
    return finish(code, error);
}

}  // namespace

std::int64_t expected_records(const CaptureOptions& o)
{
    if (o.records > 0) {
        return o.records;
    }
    std::int64_t span = std::llround(o.seconds * kTicksPerSecond);
    std::int64_t period = sample_period_ticks(o.rate);
    // The smallest n with n periods >= the duration less half a period (see Capture::done).
    std::int64_t n = (2 * span - period + 2 * period - 1) / (2 * period);
    return n < 1 ? 1 : n;
}

int run_capture(const CaptureOptions& o)
{
    try {
        Capture c(o);
        return c.run();
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq capture: %s\n", e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "f401daq capture: %s\n", e.what());
        return kExitFailure;
    }
}

}  // namespace f401daq
