#include "check/check.h"

#include "check/check_report.h"
#include "check/check_session.h"
#include "common/exit_codes.h"
#include "common/status_line.h"
#include "link/link.h"
#include "link/port_address.h"
#include "protocol/firmware_protocol.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace f401daq {

namespace check {

AdcExpect parse_adc_expect(const std::string& text)
{
    auto number = [&](const std::string& s, const char* what) {
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(v)) {
            throw std::invalid_argument("'" + text + "': the " + std::string(what) +
                                        " is not a number; give V or V:TOL in volts, e.g. 1.65 or 1.65:0.05");
        }
        return v;
    };
    auto colon = text.find(':');
    AdcExpect e{number(text.substr(0, colon), "voltage"), kDefaultAdcTolerance};
    if (colon != std::string::npos) {
        e.tolerance = number(text.substr(colon + 1), "tolerance");
    }
    if (e.volts < 0 || e.volts > kVref) {
        throw std::invalid_argument("'" + text + "': A0 reads 0 to 3.3 V (VREF+); give a voltage in that range");
    }
    if (e.tolerance <= 0 || e.tolerance > kVref) {
        throw std::invalid_argument("'" + text + "': the tolerance must be above 0 and at most 3.3 V");
    }
    return e;
}

// The junk of the robustness part. Each noise line starts with a byte above 0x7f, so no
// keyword can start it, and holds no CR or LF, so it stays one line.
std::vector<std::string> noise_lines()
{
    std::vector<std::string> lines;
    std::uint32_t x = 0x2545F491u;
    for (int l = 0; l < 3; ++l) {
        std::string s;
        while (s.size() < 40) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            char c = static_cast<char>(x & 0xff);
            if (s.empty()) {
                c = static_cast<char>(0x80 | (x & 0x7f));
            }
            if (c != '\r' && c != '\n') {
                s += c;
            }
        }
        lines.push_back(s);
    }
    return lines;
}

const std::vector<std::string>& unknown_commands()
{
    static const std::vector<std::string> lines{"ADC",    "Stop",    " adc",   "hello",   "fvz",
                                                "fvz=",   "fvz=0",   "fvz=-5", "fvz=501", "fvz=abc",
                                                "fper=0", "fper=11", "tim_rs", "sto",     "star"};
    return lines;
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A silence this long ends a stream: it is many records long at every rate the run stops
// from, and long against the pauses of an emulated board on a busy host.
constexpr milliseconds kQuiet{300};
constexpr seconds kStopLimit{5};     // a board must have gone quiet by then after "stop"
constexpr seconds kSilenceWatch{1};  // after which nothing at all may come
// Before the first start of a table window the old "fper=" may still run out its period.
constexpr std::int64_t kTableSettle = 10001;
constexpr int kTableRate = 500;
constexpr int kStopRate = 100;

struct RatePlan {
    int n;
    std::size_t steady;
};

struct Plan {
    std::vector<RatePlan> rates;
    std::int64_t lead_ticks;  // streaming before "tim_rst"
    std::int64_t table1_window;
    std::int64_t table10_window;
    double board_limit_s;
};

Plan full_plan() { return {{{1, 4}, {3, 9}, {10, 20}, {100, 150}, {500, 500}}, 5000, 30000, 15000, 60}; }
Plan quick_plan() { return {{{3, 6}, {100, 50}, {500, 250}}, 2000, 20000, 10000, 15}; }

// Waiting for device time on the host's clock: a real board takes that long, plus the link's
// latency; an emulated board at --speed max takes less.
Clock::duration host_allowance(std::int64_t device_ticks) { return milliseconds(2 * device_ticks / 10 + 3000); }

std::string iso_time(std::time_t t, bool utc)
{
    std::tm tm{};
    if (utc) {
        gmtime_r(&t, &tm);
    } else {
        localtime_r(&t, &tm);
    }
    char buf[64];
    std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S%z", &tm);
    return buf;
}

struct NoRecords : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The live line on a terminal; one line per step otherwise, so that a log shows where a run
// got to.
class Progress {
public:
    explicit Progress(int total) : status_(StatusLine::stderr_is_terminal()), total_(total) {}
    void begin(const std::string& name)
    {
        ++step_;
        name_ = name;
        if (status_.enabled()) {
            status_.show(head());
        } else {
            std::fprintf(stderr, "f401daq check: %s\n", head().c_str());
        }
    }
    void records(std::size_t n)
    {
        if (status_.due()) {
            status_.show(head() + ": " + std::to_string(n) + " records");
        }
    }
    void clear() { status_.clear(); }

private:
    std::string head() const { return "[" + std::to_string(step_) + "/" + std::to_string(total_) + "] " + name_; }
    StatusLine status_;
    int total_;
    int step_ = 0;
    std::string name_;
};

class Runner {
public:
    explicit Runner(const CheckOptions& o) : o_(o), plan_(o.quick ? quick_plan() : full_plan()) {}
    int run();

private:
    void prepare();
    void timestamp_checks();
    void rate_checks();
    void table_checks();
    void back_to_back();
    void robustness();

    void start_segment(Mode mode, int rate, std::optional<int> fper);
    void stop_segment();
    // Device time streamed, and the part of it the checks use: at --speed max an emulated
    // board streams on for many seconds of its time before a command sent reaches it.
    void account(const std::vector<Sample>& s) { streamed_ticks_ += streamed_ticks(s); }
    void use(const std::vector<Sample>& s, std::size_t from = 0, std::size_t to = SIZE_MAX)
    {
        used_ticks_ += streamed_ticks(s, from, to);
    }
    bool collect_count(std::vector<Sample>& out, std::size_t n, int rate);
    void print_result();

    CheckOptions o_;
    Plan plan_;
    PortSpec spec_;
    std::unique_ptr<Link> link_;
    std::unique_ptr<CheckStream> s_;
    std::unique_ptr<Progress> progress_;
    std::vector<CheckRow> rows_;
    std::vector<Sample> adc_;
    std::vector<Sample> clock_seg_;
    std::int64_t streamed_ticks_ = 0;
    std::int64_t used_ticks_ = 0;
    RunInfo info_;
};

void Runner::start_segment(Mode mode, int rate, std::optional<int> fper)
{
    s_->send(rate_line(rate));
    if (fper) {
        s_->send(table_hz_line(*fper));
    }
    s_->judge_as(value_range(mode));
    s_->send(start_line(mode));
}

void Runner::stop_segment()
{
    s_->send(kStopLine);
    s_->drain_until_quiet(nullptr, kQuiet, kStopLimit);
}

bool Runner::collect_count(std::vector<Sample>& out, std::size_t n, int rate)
{
    return s_->collect(
        out, [n](const std::vector<Sample>& v) { return v.size() >= n; },
        host_allowance(static_cast<std::int64_t>(n) * sample_period_ticks(rate)));
}

void Runner::prepare()
{
    progress_->begin("stopping whatever the board streams");
    s_->judge_as(std::nullopt);
    s_->send(kStopLine);
    s_->drain_until_quiet(nullptr, kQuiet, kStopLimit);
}

void Runner::timestamp_checks()
{
    progress_->begin("tim_rst, stop and start");
    const std::int64_t p = sample_period_ticks(kStopRate);
    start_segment(Mode::Table, kStopRate, std::nullopt);
    std::vector<Sample> lead;
    Timebase tb;
    const std::int64_t lead_ticks = plan_.lead_ticks;
    s_->collect(
        lead,
        [&](const std::vector<Sample>& v) {
            const auto& t = tb.update(v);
            return !t.empty() && t.back() - t.front() >= lead_ticks;
        },
        host_allowance(lead_ticks));
    if (lead.empty()) {
        throw NoRecords("no records from " + spec_.text + " within " +
                        fixed(std::chrono::duration<double>(host_allowance(lead_ticks)).count(), 1) +
                        " s after \"start\": is the firmware running, is it the right port?");
    }

    // "tim_rst" while streaming. A board at --speed max handles it long after it was sent, in
    // device time; the step back shows where. Without one in 2 s of device time (and 1 s on
    // the host) it did nothing.
    // `since` starts with the last record before "tim_rst", so that a reset handled at once
    // still shows as a step back.
    const std::size_t lead_used = lead.size();  // what a board in real time streams
    s_->take_pending(lead);
    std::vector<Sample> since{lead.back()};
    lead.pop_back();
    auto sent = Clock::now();
    s_->send(kResetTimeLine);
    Timebase tb2;
    s_->collect(
        since,
        [&](const std::vector<Sample>& v) {
            auto at = find_reset(v, p);
            if (at) {
                return v.size() >= *at + 7;
            }
            const auto& t = tb2.update(v);
            return Clock::now() - sent > seconds(1) && !t.empty() && t.back() - t.front() > 20000;
        },
        seconds(10));
    // Judged against the period the stream showed, so that a wrong rate shows in the rate
    // checks alone.
    const std::int64_t period = measured_period(lead, p);
    rows_.push_back(tim_rst_check(period, since));

    std::vector<Sample> tail;
    s_->send(kStopLine);
    StopObservation so;
    so.limit_s = std::chrono::duration<double>(kStopLimit).count();
    so.quiet_s = std::chrono::duration<double>(kQuiet).count();
    so.watch_s = std::chrono::duration<double>(kSilenceWatch).count();
    so.ended = s_->drain_until_quiet(&tail, kQuiet, kStopLimit);
    so.after_stop = tail.size();
    std::vector<Sample> late;
    if (so.ended) {
        so.late_bytes = s_->bytes_within(kSilenceWatch, &late);
    }
    rows_.push_back(stop_silence_check(so));

    std::optional<std::int64_t> last_before;
    for (const auto* v : {&lead, &since, &tail, &late}) {
        if (!v->empty()) {
            last_before = v->back().ticks;
        }
    }
    std::vector<Sample> after;
    s_->send(start_line(Mode::Table));
    collect_count(after, 12, kStopRate);
    rows_.push_back(stop_hold_check(period, last_before, after));
    for (const auto* v : {&lead, &since, &tail, &after}) {
        account(*v);
    }
    use(lead, 0, lead_used);
    if (auto at = find_reset(since, p)) {
        use(since, *at - 1);
    }
    use(after);
    stop_segment();
}

void Runner::rate_checks()
{
    for (const auto& r : plan_.rates) {
        progress_->begin("rate fvz=" + std::to_string(r.n));
        start_segment(Mode::Adc, r.n, std::nullopt);
        std::vector<Sample> seg;
        Timebase tb;
        const std::int64_t need = static_cast<std::int64_t>(r.steady + catch_up_limit(sample_period_ticks(r.n)) + 1);
        s_->collect(
            seg, [&](const std::vector<Sample>& v) { return rate_complete(r.n, tb.update(v), r.steady); },
            host_allowance(need * sample_period_ticks(r.n)));
        rows_.push_back(rate_check(r.n, seg, r.steady));
        adc_.insert(adc_.end(), seg.begin(), seg.end());
        account(seg);
        use(seg);
        if (clock_seg_.empty()) {
            clock_seg_ = seg;  // the first rate has the longest stream
        }
        stop_segment();
    }
}

void Runner::table_checks()
{
    for (auto [fper, window] : {std::pair{1, plan_.table1_window}, std::pair{10, plan_.table10_window}}) {
        progress_->begin("table fper=" + std::to_string(fper));
        TablePlan tp{fper, kTableRate, kTableSettle, window};
        start_segment(Mode::Table, kTableRate, fper);
        std::vector<Sample> seg;
        Timebase tb;
        s_->collect(
            seg,
            [&](const std::vector<Sample>& v) {
                const auto& t = tb.update(v);
                return t.size() >= 2 && t.back() - t.front() > tp.settle_ticks + tp.window_ticks;
            },
            host_allowance(tp.settle_ticks + tp.window_ticks));
        rows_.push_back(table_check(tp, seg));
        account(seg);
        use(seg);
        stop_segment();
    }
}

void Runner::back_to_back()
{
    progress_->begin("commands back to back");
    BackToBackObservation ob;
    ob.old_rate = kTableRate;  // the table windows ran last
    s_->judge_as(ValueRange::Signed);
    s_->send_burst("fvz=100\rstart\r");
    collect_count(ob.first, 12, 100);

    const double p_old = static_cast<double>(sample_period_ticks(100));
    const double p_new = static_cast<double>(sample_period_ticks(50));
    // The stream before the burst goes with it, so that a switch handled at once still shows.
    const std::size_t first_used = ob.first.size();
    s_->take_pending(ob.first);
    for (std::size_t i = ob.first.size() > 3 ? ob.first.size() - 3 : 0; i < ob.first.size(); ++i) {
        ob.second.push_back(ob.first[i]);
    }
    ob.first.resize(ob.first.size() > 3 ? ob.first.size() - 3 : 0);
    auto sent = Clock::now();
    s_->send_burst("fvz=50\radc\r");
    Timebase tb;
    std::size_t scan = 0;
    s_->collect(
        ob.second,
        [&](const std::vector<Sample>& v) {
            const auto& t = tb.update(v);
            std::size_t at = find_rate_change(t, scan, p_old, p_new);
            if (at < t.size()) {
                return t.back() - t[at] >= 3000;
            }
            scan = t.size() > 3 ? t.size() - 3 : 0;
            return Clock::now() - sent > seconds(1) && !t.empty() && t.back() - t.front() > 20000;
        },
        seconds(10));

    s_->send_burst("fvz=20\rstop\r");
    ob.stopped = s_->drain_until_quiet(nullptr, kQuiet, kStopLimit);
    s_->send(start_line(Mode::Table));
    collect_count(ob.third, 12, 20);
    for (const auto* v : {&ob.first, &ob.second, &ob.third}) {
        account(*v);
    }
    use(ob.first, 0, std::min(first_used, ob.first.size()));
    use(ob.second, std::min(find_rate_change(unwrapped(ob.second), 0, p_old, p_new), ob.second.size()));
    use(ob.third);
    stop_segment();
    rows_.push_back(back_to_back_check(ob));
}

void Runner::robustness()
{
    progress_->begin("overlong line, line noise, unknown commands");
    RobustnessObservation ob;
    ob.rates = {100, 200, 500, 100};  // fast enough for a table signal of twice its 10 Hz
    ob.junk = {"overlong line", "line noise", "unknown commands"};
    const std::size_t unreadable_before = s_->unreadable();
    start_segment(Mode::Table, ob.rates[0], std::nullopt);  // "fper=10" from the table windows
    Timebase tb;
    s_->collect(
        ob.stream,
        [&](const std::vector<Sample>& v) {
            const auto& t = tb.update(v);
            return !t.empty() && t.back() - t.front() >= 2500;
        },
        host_allowance(2500));
    s_->take_pending(ob.stream);
    ob.reference_end = ob.stream.size();

    const std::vector<std::vector<std::string>> junk{{std::string(150, 'x')}, noise_lines(), unknown_commands()};
    std::size_t begin = 0;
    use(ob.stream);
    for (std::size_t k = 1; k < ob.rates.size(); ++k) {
        for (const auto& line : junk[k - 1]) {
            s_->send(line);
        }
        s_->send(rate_line(ob.rates[k]));
        const auto sent = Clock::now();
        const std::size_t at_send = ob.stream.size();
        const double p_old = static_cast<double>(sample_period_ticks(ob.rates[k - 1]));
        const double p_new = static_cast<double>(sample_period_ticks(ob.rates[k]));
        std::size_t scan = begin;
        constexpr std::size_t kNone = static_cast<std::size_t>(-1);
        std::size_t found = kNone;
        bool seen = s_->collect(
            ob.stream,
            [&](const std::vector<Sample>& v) {
                const auto& t = tb.update(v);
                if (found == kNone) {
                    std::size_t at = find_rate_change(t, scan, p_old, p_new);
                    if (at >= t.size()) {
                        scan = std::max(scan, t.size() > 3 ? t.size() - 3 : 0);
                        return Clock::now() - sent > seconds(2) && t.size() > at_send &&
                               t.back() - t[std::min(at_send, t.size() - 1)] > 30000;
                    }
                    found = at;
                }
                return t.back() - t[found] >= 3000;
            },
            seconds(10));
        if (!seen || found == kNone) {
            break;  // the marker did not show; the check says so
        }
        begin = found;
        use(ob.stream, begin);
    }
    stop_segment();
    ob.unreadable = s_->unreadable() - unreadable_before;
    account(ob.stream);
    rows_.push_back(robustness_check(ob));
}

void Runner::print_result()
{
    std::string head =
        "f401daq check: " + spec_.text + ", " + (o_.quick ? "quick" : "full") + " run, " + info_.started_utc + "\n\n";
    std::fputs(head.c_str(), stdout);
    if (!rows_.empty()) {
        std::fputs(format_table(rows_).c_str(), stdout);
        std::fputs("\n", stdout);
    }
    std::size_t judged = 0;
    std::vector<std::string> failed;
    for (const auto& r : rows_) {
        if (r.verdict == Verdict::Pass || r.verdict == Verdict::Fail) {
            ++judged;
        }
        if (r.verdict == Verdict::Fail) {
            failed.push_back(r.name);
        }
    }
    std::string line;
    if (!info_.error.empty()) {
        line = "result: the run stopped early: " + info_.error;
    } else if (failed.empty()) {
        line = "result: all " + std::to_string(judged) + " checks passed";
    } else {
        line = "result: " + std::to_string(failed.size()) + " of " + std::to_string(judged) + " checks FAILED:";
        for (std::size_t i = 0; i < failed.size(); ++i) {
            line += (i ? ", " : " ") + failed[i];
        }
    }
    line += "\n  board time: the checks used " + fixed(info_.board_seconds, 1) + " s of streaming (at most " +
            fixed(info_.board_limit_seconds, 0) + " s); " + fixed(info_.host_seconds, 1) + " s on the host\n";
    if (info_.streamed_seconds > 2 * info_.board_seconds + 1) {
        line += "  the board streamed " + fixed(info_.streamed_seconds, 1) +
                " s in all: it runs faster than real time, so commands reached it later in its own time\n";
    }
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

int Runner::run()
{
    if (!o_.report.empty()) {
        std::string problem = report_path_problem(o_.report);
        if (!problem.empty()) {
            std::fprintf(stderr, "f401daq check: --report %s: %s\n", o_.report.c_str(), problem.c_str());
            return kExitFailure;  // a file the system refuses, as for --csv and --plot
        }
    }
    try {
        spec_ = parse_port_spec(o_.port);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq check: %s\n", e.what());
        return kExitUsage;
    }
    try {
        link_ = open_link(spec_);
    } catch (const OpenError& e) {
        std::fprintf(stderr, "f401daq check: %s\n", e.what());
        return kExitFailure;
    }
    const auto t0 = Clock::now();
    const std::time_t wall = std::time(nullptr);
    info_.port = spec_.text;
    info_.quick = o_.quick;
    info_.started_utc = iso_time(wall, true);
    info_.started_local = iso_time(wall, false);
    info_.board_limit_seconds = plan_.board_limit_s;
    if (o_.adc_expect) {
        info_.adc_volts = o_.adc_expect->volts;
        info_.adc_tolerance = o_.adc_expect->tolerance;
    }
    s_ = std::make_unique<CheckStream>(*link_, t0);
    progress_ = std::make_unique<Progress>(static_cast<int>(6 + plan_.rates.size()));
    s_->on_progress = [this](std::size_t n) { progress_->records(n); };

    int code = kExitOk;
    try {
        prepare();
        timestamp_checks();
        rate_checks();
        table_checks();
        rows_.push_back(adc_check(adc_, o_.adc_expect));
        back_to_back();
        robustness();
        rows_.insert(rows_.begin(), grammar_check(s_->grammar()));
        rows_.push_back(wrap_not_checked());
        rows_.push_back(clock_info(clock_seg_));
    } catch (const Interrupted&) {
        info_.error = "interrupted (Ctrl-C)";
        code = kExitInterrupted;
    } catch (const LinkLost& e) {
        info_.error = "lost " + spec_.text + ": " + e.what();
        code = kExitFailure;
    } catch (const NoRecords& e) {
        info_.error = e.what();
        code = kExitFailure;
    }
    progress_->clear();
    try {
        s_->send(kStopLine);  // whatever happened, the board is left stopped
    } catch (const LinkLost&) {
        // Gone; nothing to stop.
    }
    info_.host_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    info_.board_seconds = static_cast<double>(used_ticks_) / kTicksPerSecond;
    info_.streamed_seconds = static_cast<double>(streamed_ticks_) / kTicksPerSecond;
    for (const auto& r : rows_) {
        if (r.verdict == Verdict::Fail && code == kExitOk) {
            code = kExitFailure;
        }
    }
    if (rows_.empty() && code == kExitOk) {
        code = kExitFailure;
    }
    print_result();
    if (!o_.report.empty()) {
        try {
            write_report(o_.report, report_json(info_, rows_));
            std::fprintf(stderr, "f401daq check: report written to %s\n", o_.report.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "f401daq check: %s\n", e.what());
            code = code == kExitOk ? kExitFailure : code;
        }
    }
    return code;
}

}  // namespace

}  // namespace check

int run_check(const CheckOptions& o)
{
    try {
        check::Runner r(o);
        return r.run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "f401daq check: %s\n", e.what());
        return kExitFailure;
    }
}

}  // namespace f401daq
