#include "capture.h"

#include "configure.h"
#include "csv_writer.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "line_splitter.h"
#include "link.h"
#include "plot.h"
#include "port_address.h"
#include "record.h"
#include "status_line.h"
#include "timeline.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace f401daq {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", s);
    return buf;
}

// Ticks are 0.1 ms, so the remainder fills four decimals: 123456 becomes "12.3456". The zero
// padding matters, as 120050 must read "12.0050".
std::string device_time_text(std::int64_t ticks) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%04" PRId64, ticks / kTicksPerSecond, ticks % kTicksPerSecond);
    return buf;
}

double since(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Without --csv the rows go to standard output; a plot then needs a file of its own.
std::string temp_csv_path() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/f401daq-capture-" +
           std::to_string(::getpid()) + ".csv";
}

class Capture {
public:
    explicit Capture(const CaptureOptions& o)
        : o_(o),
          spec_(parse_port_spec(o.port)),
          period_(sample_period_ticks(o.rate)),
          first_record_wait_(milliseconds(2 * sample_period_ms(o.rate) + 1000)),
          timeline_(period_),
          status_(StatusLine::stderr_is_terminal()),
          expected_(expected_records(o)) {
        config_ = {o.mode, o.rate, o.table_hz, o.reset_time};
    }

    int run();

private:
    // Starting turns into Running at the first valid record. Running goes to Lost when the port is
    // given up, Lost to Resuming when it is open and configured again, and Resuming to Running at
    // the next valid record. A pseudo-terminal that falls silent goes from Running straight to
    // Resuming, because its link is kept.
    enum class State { Starting, Running, Lost, Resuming };

    void open_outputs();
    void on_line(std::string_view line, bool overlong, Clock::time_point now);
    void lose(const std::string& why, Clock::time_point now);
    void try_reopen(Clock::time_point now);
    bool done() const;
    void show_progress(Clock::time_point now);
    int finish(int code, const std::string& error);
    void print_summary();

    CaptureOptions o_;
    PortSpec spec_;
    std::int64_t period_;
    milliseconds first_record_wait_;
    BoardConfig config_;
    Timeline timeline_;
    StatusLine status_;
    std::int64_t expected_;

    std::vector<std::unique_ptr<CsvWriter>> csv_;
    std::string plot_source_;
    bool plot_source_is_temp_ = false;
    std::unique_ptr<Link> link_;
    LineSplitter splitter_{64};
    State state_ = State::Starting;

    Clock::time_point t0_{};
    Clock::time_point deadline_{};       // first record (Starting, Resuming)
    Clock::time_point lost_deadline_{};  // the port must be back by then
    Clock::time_point next_try_{};
    Clock::time_point last_record_{};
    Clock::time_point next_flush_{};
    std::int64_t malformed_ = 0;
    std::int64_t reconnects_ = 0;
};

void Capture::open_outputs() {
    if (!o_.plot.empty()) {
        check_plot_output(o_.plot);
    }
    std::string csv = o_.csv.empty() ? "-" : o_.csv;
    csv_.push_back(std::make_unique<CsvWriter>(csv, o_.mode, o_.vref));
    plot_source_ = csv;
    if (!o_.plot.empty() && csv == "-") {
        plot_source_ = temp_csv_path();
        plot_source_is_temp_ = true;
        csv_.push_back(std::make_unique<CsvWriter>(plot_source_, o_.mode, o_.vref));
    }
}

bool Capture::done() const {
    if (o_.records > 0) {
        return timeline_.records() >= o_.records;
    }
    std::int64_t span = std::llround(o_.seconds * kTicksPerSecond);
    // Covered device time within half a period of the duration: the timestamps are taken
    // when a record is formatted, so they jitter by a few ticks.
    return 2 * timeline_.covered_ticks() >= 2 * span - period_;
}

void Capture::on_line(std::string_view line, bool overlong, Clock::time_point now) {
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
        timeline_.mark_outage(std::chrono::duration_cast<milliseconds>(now - last_record_).count() * 10);
        ++reconnects_;  // counted once the records are back, however many tries it took
        status_.note("f401daq: records again from " + spec_.text);
    }
    state_ = State::Running;
    last_record_ = now;
    auto step = timeline_.push(rec->ticks);
    double host = since(t0_, now);
    for (auto& w : csv_) {
        w->write(step.device_ticks, rec->value, host);
    }
}

void Capture::lose(const std::string& why, Clock::time_point now) {
    for (auto& w : csv_) {
        w->flush();  // the wait can be long; what came so far is on disk meanwhile
    }
    link_.reset();
    splitter_.reset();
    if (state_ == State::Running) {
        lost_deadline_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.reconnect_timeout));
        status_.note("f401daq: lost " + spec_.text + " (" + why + "); waiting up to " +
                     seconds_text(o_.reconnect_timeout) + " for it to come back");
    }
    state_ = State::Lost;
    next_try_ = now;
}

void Capture::try_reopen(Clock::time_point now) {
    try {
        link_ = open_link(spec_);
        BoardConfig again = config_;
        again.reset_time = false;  // device time carries on from where it was
        configure_board(*link_, again);
        state_ = State::Resuming;
        deadline_ = Clock::now() + first_record_wait_;
    } catch (const OpenError&) {
        link_.reset();
        next_try_ = now + milliseconds(500);
    } catch (const LinkLost&) {
        link_.reset();
        next_try_ = now + milliseconds(500);
    }
}

void Capture::show_progress(Clock::time_point now) {
    if (!status_.due()) {
        return;
    }
    double elapsed = since(t0_, now);
    char rate[32] = "--";  // too early for a meaningful rate
    if (elapsed >= 0.5) {
        std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(timeline_.records()) / elapsed);
    }
    char buf[200];
    const char* what = state_ == State::Lost ? "  waiting for the port" : "";
    std::snprintf(buf, sizeof buf, "%" PRId64 "/%" PRId64 " records  %s/s  %.1f s  gaps %" PRId64 "  malformed %" PRId64 "%s",
                  timeline_.records(), expected_, rate, elapsed, timeline_.gaps(), malformed_, what);
    status_.show(buf);
}

// The summary goes to standard error, so it cannot mix with rows sent to standard output.
void Capture::print_summary() {
    std::string rate = format_rate(real_rate(o_.rate));
    std::string basis = o_.records > 0 ? "as asked" : rate + " per second for " + format_rate(o_.seconds) + " s";
    std::fprintf(stderr, "capture summary\n");
    std::fprintf(stderr, "  records    %" PRId64 " (expected %" PRId64 ": %s)\n", timeline_.records(), expected_, basis.c_str());
    std::fprintf(stderr, "  gaps       %" PRId64 " (%" PRId64 " records missing)\n", timeline_.gaps(), timeline_.missing());
    std::fprintf(stderr, "  malformed  %" PRId64 " lines discarded\n", malformed_);
    std::fprintf(stderr, "  reconnects %" PRId64 "\n", reconnects_);
    if (timeline_.records() > 0) {
        std::fprintf(stderr, "  device     %s to %s s\n", device_time_text(timeline_.first_ticks()).c_str(),
                     device_time_text(timeline_.last_ticks()).c_str());
    }
}

int Capture::finish(int code, const std::string& error) {
    if (link_) {
        try {
            send_line(*link_, kStopLine);
        } catch (const LinkLost&) {
            // Gone already; nothing to stop.
        }
        link_.reset();
    }
    status_.clear();
    std::string csv_error;
    for (auto& w : csv_) {
        try {
            if (w->rows() == 0) {
                w->abandon();
            } else {
                w->commit();
            }
        } catch (const std::exception& e) {
            csv_error = e.what();
        }
    }
    if (!error.empty()) {
        std::fprintf(stderr, "f401daq: %s\n", error.c_str());
    }
    if (state_ != State::Starting || timeline_.records() > 0) {
        print_summary();
        if (!o_.csv.empty() && csv_.front()->rows() > 0 && csv_error.empty()) {
            std::fprintf(stderr, "  csv        %s\n", o_.csv.c_str());
        }
    }
    if (!csv_error.empty()) {
        std::fprintf(stderr, "f401daq: %s\n", csv_error.c_str());
        code = kExitFailure;
    }
    if (!o_.plot.empty() && timeline_.records() > 0 && csv_error.empty()) {
        try {
            plot_csv(plot_source_, o_.plot);
            std::fprintf(stderr, "  plot       %s\n", o_.plot.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "f401daq: %s\n", e.what());
            code = code == kExitOk ? kExitFailure : code;
        }
    }
    if (plot_source_is_temp_) {
        ::unlink(plot_source_.c_str());
    }
    return code;
}

int Capture::run() {
    open_outputs();
    try {
        link_ = open_link(spec_);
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
            lose(e.what(), Clock::now());
            continue;
        }
        now = Clock::now();
        try {
            splitter_.feed(std::string_view(buf, n),
                           [&](std::string_view line, bool overlong) { on_line(line, overlong, now); });
        } catch (const std::runtime_error& e) {
            error = e.what();  // the CSV could not be written (disk full?)
            code = kExitFailure;
            break;
        }

        if (state_ == State::Starting && now > deadline_) {
            error = "no records from " + spec_.text + " within " + seconds_text(since(t0_, now)) + " after \"" +
                    start_line(o_.mode) + "\": is the firmware running, is it the right port?";
            code = kExitFailure;
            break;
        }
        if (state_ == State::Resuming && now > deadline_) {
            link_.reset();  // open but silent: try the whole sequence again
            state_ = State::Lost;
            next_try_ = now + milliseconds(500);
        } else if (state_ == State::Running && now - last_record_ > first_record_wait_) {
            lose("no records for " + seconds_text(since(last_record_, now)), now);
        }
        if (now >= next_flush_) {
            for (auto& w : csv_) {
                w->flush();
            }
            next_flush_ = now + milliseconds(250);
        }
        show_progress(now);
    }
    return finish(code, error);
}

}  // namespace

// Gives the number of records shown as the target and in the summary. done() does not use it, but
// both apply the same rule of half a period and have to be changed together.
std::int64_t expected_records(const CaptureOptions& o) {
    if (o.records > 0) {
        return o.records;
    }
    std::int64_t span = std::llround(o.seconds * kTicksPerSecond);
    // With a span of 10,000 and a period of 100 ticks, the formula below is (20000 - 100 + 199) /
    // 200, which rounds down to 100; adding one less than the divisor makes the division round up.
    std::int64_t period = sample_period_ticks(o.rate);
    // The smallest n with n periods >= the duration less half a period (see Capture::done).
    std::int64_t n = (2 * span - period + 2 * period - 1) / (2 * period);
    // A duration far below one period gives 0, yet done() waits for at least one record, so 1 is
    // the least.
    return n < 1 ? 1 : n;
}

// std::invalid_argument derives from std::exception, so its handler must stay first for bad
// options to give the usage code. Errors from the constructor and from open_outputs end up here.
int run_capture(const CaptureOptions& o) {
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
