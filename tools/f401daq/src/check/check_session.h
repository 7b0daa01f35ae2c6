// The acceptance run's side of the board link: it sends command lines, reads the stream,
// holds every line up to the record grammar and hands on the records, one at a time, to
// whichever part of the run is waiting for them.
//
// All waiting is on the host's clock but decided by what arrives, so the same run works on a
// real board and on an emulated one running many times faster than real time: a part waits
// until the records it needs are there, and the end of a stream is a silence that is long
// against a record at any rate the board has.
#pragma once

#include "check/check_analysis.h"
#include "link/link.h"
#include "protocol/line_splitter.h"
#include "protocol/record.h"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401daq::check {

// Ctrl-C or SIGTERM during the run.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

class CheckStream {
public:
    using Clock = std::chrono::steady_clock;
    using Done = std::function<bool(const std::vector<Sample>&)>;

    CheckStream(Link& link, Clock::time_point t0);

    // A command line with its CR, then the short pause that keeps lines apart.
    void send(std::string_view line);
    // Bytes written at once, lines and all, with no pause between them.
    void send_burst(std::string_view bytes);

    // The values the lines from now on may carry; nullopt: lines are not judged (while the
    // board may still be sending whatever it was sending before the run).
    void judge_as(std::optional<ValueRange> range);

    // Moves records into `out` until `done(out)` holds; false when `timeout` passed first.
    bool collect(std::vector<Sample>& out, const Done& done, Clock::duration timeout);
    // Reads until the line has been quiet for `quiet`; the records go to `out` when given.
    // False when it was not quiet within `limit`.
    bool drain_until_quiet(std::vector<Sample>* out, Clock::duration quiet, Clock::duration limit);
    // Counts the bytes that arrive within `window` (their records go to `out` when given).
    std::size_t bytes_within(Clock::duration window, std::vector<Sample>* out);
    // Records read already but not yet handed on.
    void take_pending(std::vector<Sample>& out);

    const GrammarFigures& grammar() const { return grammar_; }
    // Judged lines that do not read as a record even loosely: junk on the line.
    std::size_t unreadable() const { return unreadable_; }
    double host_seconds(Clock::time_point t) const;
    double now_s() const { return host_seconds(Clock::now()); }

    // Called while waiting, with the number of records collected so far.
    std::function<void(std::size_t)> on_progress;

private:
    // One read of up to `wait`; returns the bytes read.
    std::size_t read_once(std::chrono::milliseconds wait);
    void on_line(std::string_view line, bool overlong, double host_s);

    Link& link_;
    Clock::time_point t0_;
    LineSplitter splitter_{64};
    std::optional<ValueRange> range_;
    std::deque<Sample> pending_;
    GrammarFigures grammar_;
    std::size_t unreadable_ = 0;
};

}  // namespace f401daq::check
