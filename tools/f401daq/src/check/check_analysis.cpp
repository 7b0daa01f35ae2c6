#include "check/check_analysis.h"

#include "protocol/firmware_protocol.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace f401daq::check {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kStep = 1;  // the timestamp's 0.1 ms step, in ticks
constexpr int kTableMax = 4095;
constexpr int kTableSize = 1024;
// The longest record, 18 characters of 10 bits at 115 107.9 baud, with the few percent the
// transmitter's interrupt adds between characters.
constexpr double kLongestRecordTicks = 16.2;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string count_text(std::size_t n, const char* what) { return std::to_string(n) + " " + what; }

// "9.9..10.1 ms", or "10.0 ms" when all were the same.
std::string spread_text(std::int64_t lo, std::int64_t hi)
{
    if (lo == hi) {
        return ms_text(static_cast<double>(lo));
    }
    return fixed(lo / 10.0, 1) + ".." + ms_text(static_cast<double>(hi));
}

struct Spacings {
    std::size_t n = 0;
    std::int64_t min = 0;
    std::int64_t max = 0;
    double median = 0;
    std::size_t first_off = 0;  // index of the first record whose spacing is off, 0 when none
};

// Spacings into records [from, to) of t, judged against `period` within `tol` ticks.
Spacings spacings(const std::vector<std::int64_t>& t, std::size_t from, std::size_t to, std::int64_t period,
                  std::int64_t tol)
{
    Spacings s;
    std::vector<std::int64_t> d;
    for (std::size_t i = std::max<std::size_t>(from, 1); i < to && i < t.size(); ++i) {
        std::int64_t step = t[i] - t[i - 1];
        d.push_back(step);
        if (s.first_off == 0 && std::llabs(step - period) > tol) {
            s.first_off = i;
        }
    }
    s.n = d.size();
    if (d.empty()) {
        return s;
    }
    s.min = *std::min_element(d.begin(), d.end());
    s.max = *std::max_element(d.begin(), d.end());
    std::sort(d.begin(), d.end());
    s.median = d.size() % 2 == 1 ? static_cast<double>(d[d.size() / 2]) : (d[d.size() / 2 - 1] + d[d.size() / 2]) / 2.0;
    return s;
}

// Nearer to a than to b, on a ratio scale (a period of 11 ms is "10 ms", not "20 ms").
bool nearer(double s, double a, double b) { return s > 0 && std::fabs(std::log(s / a)) < std::fabs(std::log(s / b)); }

bool has_negative(const std::vector<Sample>& s, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to && i < s.size(); ++i) {
        if (s[i].value < 0) {
            return true;
        }
    }
    return false;
}

double rel_percent(double measured, double expected) { return (measured / expected - 1.0) * 100.0; }

}  // namespace

std::optional<Record> read_record_loosely(std::string_view line)
{
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && line[i] == ' ') {
        ++i;
    }
    std::int64_t seconds = 0;
    std::size_t start = i;
    while (i < n && is_digit(line[i]) && i - start < 7) {
        seconds = seconds * 10 + (line[i] - '0');
        ++i;
    }
    if (i == start || i - start > 6 || i >= n || line[i] != '.') {
        return std::nullopt;
    }
    ++i;
    std::int64_t fraction = 0;
    for (int k = 0; k < 4; ++k, ++i) {
        if (i >= n || !is_digit(line[i])) {
            return std::nullopt;
        }
        fraction = fraction * 10 + (line[i] - '0');
    }
    if (i >= n || line[i] != ',') {
        return std::nullopt;
    }
    ++i;
    while (i < n && line[i] == ' ') {
        ++i;
    }
    bool negative = i < n && line[i] == '-';
    if (negative) {
        ++i;
    }
    int value = 0;
    start = i;
    while (i < n && is_digit(line[i]) && i - start < 6) {
        value = value * 10 + (line[i] - '0');
        ++i;
    }
    if (i == start || i + 1 != n || line[i] != ';') {
        return std::nullopt;
    }
    return Record{seconds * kTicksPerSecond + fraction, negative ? -value : value};
}

std::vector<std::int64_t> unwrapped(const std::vector<Sample>& s)
{
    Timebase tb;
    return tb.update(s);
}

const std::vector<std::int64_t>& Timebase::update(const std::vector<Sample>& s)
{
    if (s.size() < t_.size()) {
        t_.clear();
    }
    for (std::size_t i = t_.size(); i < s.size(); ++i) {
        if (i == 0) {
            t_.push_back(s[0].ticks);
            continue;
        }
        std::int64_t d = s[i].ticks - s[i - 1].ticks;
        if (d < -kWrapTicks / 2) {
            d += kWrapTicks;
        }
        t_.push_back(t_.back() + d);
    }
    return t_;
}

std::int64_t streamed_ticks(const std::vector<Sample>& s, std::size_t from, std::size_t to)
{
    const auto t = unwrapped(s);
    std::int64_t sum = 0;
    for (std::size_t i = from + 1; i < t.size() && i < to; ++i) {
        sum += std::max<std::int64_t>(t[i] - t[i - 1], 0);
    }
    return sum;
}

double table_frequency_hz(int fper)
{
    const int psc = 15625 / fper;
    return 16e6 / ((psc + 1.0) * kTableSize);
}

std::vector<double> zero_crossings(const std::vector<Sample>& s, const std::vector<std::int64_t>& t, std::size_t from,
                                   std::size_t to)
{
    std::vector<double> c;
    for (std::size_t i = std::max<std::size_t>(from + 1, 1); i < to && i < s.size(); ++i) {
        const double a = s[i - 1].value;
        const double b = s[i].value;
        if ((a < 0 && b >= 0) || (a > 0 && b <= 0)) {
            c.push_back(static_cast<double>(t[i - 1]) + static_cast<double>(t[i] - t[i - 1]) * a / (a - b));
        }
    }
    return c;
}

double crossing_frequency_hz(const std::vector<double>& c)
{
    if (c.size() < 3 || c.back() <= c.front()) {
        return 0;
    }
    return (static_cast<double>(c.size()) - 1.0) / 2.0 / ((c.back() - c.front()) / kTicksPerSecond);
}

std::size_t catch_up_limit(std::int64_t period)
{
    const double p = static_cast<double>(period);
    return static_cast<std::size_t>(p / std::max(p - kLongestRecordTicks, 1.0)) + 2;
}

std::size_t steady_from(const std::vector<std::int64_t>& t, std::size_t begin, std::int64_t period)
{
    const std::size_t limit = catch_up_limit(period);
    for (std::size_t i = begin + 1; i < t.size(); ++i) {
        if (t[i] - t[i - 1] >= period - kStep || i - begin > limit) {
            return i - 1;
        }
    }
    return t.size();
}

std::size_t find_rate_change(const std::vector<std::int64_t>& t, std::size_t from, double old_p, double new_p)
{
    for (std::size_t j = from + 1; j + 1 < t.size(); ++j) {
        const double a = static_cast<double>(t[j] - t[j - 1]);
        const double b = static_cast<double>(t[j + 1] - t[j]);
        if (nearer(a, new_p, old_p) && nearer(b, new_p, old_p)) {
            return j - 1;
        }
    }
    return t.size();
}

// ---- rate -------------------------------------------------------------------------------

std::int64_t measured_period(const std::vector<Sample>& s, std::int64_t nominal)
{
    const auto t = unwrapped(s);
    const std::size_t m = steady_from(t, 0, nominal);
    const Spacings sp = m < t.size() ? spacings(t, m + 1, t.size(), nominal, 0) : Spacings{};
    return sp.n >= 3 ? std::llround(sp.median) : nominal;
}

bool rate_complete(int n, const std::vector<std::int64_t>& t, std::size_t steady)
{
    const std::size_t m = steady_from(t, 0, sample_period_ticks(n));
    return m < t.size() && t.size() >= m + steady + 1;
}

CheckRow rate_check(int n, const std::vector<Sample>& seg, std::size_t steady)
{
    const std::int64_t p = sample_period_ticks(n);
    CheckRow row;
    row.id = "rate." + std::to_string(n);
    row.name = "rate fvz=" + std::to_string(n);
    row.expected = ms_text(static_cast<double>(p)) + " ± 0.1 ms (" + format_rate(real_rate(n)) + "/s), " +
                   std::to_string(steady) + " in " + fixed(static_cast<double>(steady * p) / kTicksPerSecond, 3) + " s";
    row.figure("fvz", n).figure("period_ms_expected", p / 10.0).figure("records_expected", static_cast<double>(steady));
    const auto t = unwrapped(seg);
    if (!rate_complete(n, t, steady)) {
        row.measured = count_text(seg.size(), "records");
        row.note = "only " + std::to_string(seg.size()) + " records came in the time allowed";
        return row;
    }
    // Record 0 is the sample that was ready while stopped; the catch-up records after it wait
    // for the line; from record m on the trigger alone sets the pace.
    const std::size_t m = steady_from(t, 0, p);
    std::int64_t catch_up = 0;
    bool catch_up_ok = m <= catch_up_limit(p);
    for (std::size_t i = 1; i <= m; ++i) {
        catch_up = std::max(catch_up, t[i] - t[i - 1]);
        catch_up_ok = catch_up_ok && t[i] > t[i - 1];
    }
    catch_up_ok = catch_up_ok && catch_up <= p + kStep;
    const Spacings s = spacings(t, m + 1, m + 1 + steady, p, kStep);
    const std::int64_t window_end = t[m] + static_cast<std::int64_t>(steady) * p - p / 2;
    std::size_t count = 0;
    for (std::size_t i = m; i < t.size() && t[i] < window_end; ++i) {
        ++count;
    }
    row.measured = spread_text(s.min, s.max) + ", " + std::to_string(count) + " in " +
                   fixed(static_cast<double>(steady * p) / kTicksPerSecond, 3) + " s";
    row.figure("period_ms_min", s.min / 10.0)
        .figure("period_ms_max", s.max / 10.0)
        .figure("period_ms_median", s.median / 10.0)
        .figure("catch_up_records", static_cast<double>(m))
        .figure("catch_up_spacing_ms_max", catch_up / 10.0)
        .figure("records_in_window", static_cast<double>(count))
        .figure("window_s", static_cast<double>(steady * p) / kTicksPerSecond);
    const bool steady_ok = s.first_off == 0;
    const bool count_ok = count == steady;
    row.verdict = catch_up_ok && steady_ok && count_ok ? Verdict::Pass : Verdict::Fail;
    if (!catch_up_ok) {
        row.note =
            "after the start " + std::to_string(m) + " records came up to " + ms_text(static_cast<double>(catch_up)) +
            " apart before the pace settled; the trigger runs on while stopped, so each must come within one period";
    } else if (!steady_ok) {
        row.note = "record " + std::to_string(s.first_off) + " came " +
                   ms_text(static_cast<double>(t[s.first_off] - t[s.first_off - 1])) + " after the one before it";
    } else if (!count_ok) {
        row.note = "the window held " + std::to_string(count) + " records";
    }
    return row;
}

// ---- table signal -----------------------------------------------------------------------

bool table_window_complete(const TablePlan& plan, const std::vector<Sample>& seg)
{
    if (seg.size() < 2) {
        return false;
    }
    const auto t = unwrapped(seg);
    return t.back() - t.front() > plan.settle_ticks + plan.window_ticks;
}

CheckRow table_check(const TablePlan& plan, const std::vector<Sample>& seg)
{
    const double f = table_frequency_hz(plan.fper);
    // Table steps between records, at the spacing the records really have (the rate is
    // judged by the rate checks, not here).
    const double spacing = static_cast<double>(measured_period(seg, sample_period_ticks(plan.rate)));
    const double per_record = kTableSize * f * spacing / kTicksPerSecond;
    // Five neighbouring entries hold the peak value; with fewer steps than that between
    // records some record falls on them in every period.
    const int peak = per_record < 5
                         ? kTableMax
                         : static_cast<int>(std::floor(kTableMax * std::cos(2 * kPi * (per_record / 2) / kTableSize)));
    // A crossing is placed within one timestamp step and one table step; the frequency over
    // the window is then known to 2 x that over its span. Twice that is the tolerance.
    const double crossing_err = kStep + kTicksPerSecond / (kTableSize * f);

    CheckRow row;
    row.id = "table." + std::to_string(plan.fper);
    row.name = "table fper=" + std::to_string(plan.fper);
    row.figure("fper", plan.fper).figure("frequency_hz_expected", f).figure("peak_expected", peak);
    const std::string span_expected =
        peak == kTableMax ? "-4095..4095" : "-4095..4095, peaks past ±" + std::to_string(peak);
    if (!table_window_complete(plan, seg)) {
        row.expected = fixed(f, 5) + " Hz, " + span_expected;
        row.measured = count_text(seg.size(), "records");
        row.note = "the records came to less than the " +
                   fixed(static_cast<double>(plan.settle_ticks + plan.window_ticks) / kTicksPerSecond, 1) +
                   " s of device time needed";
        return row;
    }
    const auto t = unwrapped(seg);
    std::size_t from = 0;
    while (from < t.size() && t[from] - t[0] < plan.settle_ticks) {
        ++from;
    }
    std::size_t to = from;
    while (to < t.size() && t[to] - t[0] <= plan.settle_ticks + plan.window_ticks) {
        ++to;
    }
    const auto c = zero_crossings(seg, t, from, to);
    const double fm = crossing_frequency_hz(c);
    const double span = c.size() >= 2 ? c.back() - c.front() : 0;
    const double tol = span > 0 ? 4 * crossing_err / span : 1;
    int lo = kTableMax;
    int hi = -kTableMax;
    for (std::size_t i = from; i < to; ++i) {
        lo = std::min(lo, seg[i].value);
        hi = std::max(hi, seg[i].value);
    }
    row.expected = fixed(f, 5) + " Hz ± " + fixed(tol * 100, 2) + " %, " + span_expected;
    row.measured = fixed(fm, 5) + " Hz (" + std::to_string(c.size()) + " crossings), " + std::to_string(lo) + ".." +
                   std::to_string(hi);
    row.figure("frequency_hz", fm)
        .figure("tolerance_percent", tol * 100)
        .figure("crossings", static_cast<double>(c.size()))
        .figure("min_value", lo)
        .figure("max_value", hi)
        .figure("records", static_cast<double>(to - from));
    const bool freq_ok = fm > 0 && std::fabs(fm / f - 1) <= tol;
    const bool range_ok = lo >= -kTableMax && hi <= kTableMax;
    const bool peaks_ok = hi >= peak && lo <= -peak;
    row.verdict = freq_ok && range_ok && peaks_ok ? Verdict::Pass : Verdict::Fail;
    if (!freq_ok) {
        row.note = c.size() < 3 ? "fewer than three zero crossings in the window"
                                : "the frequency is " + fixed(rel_percent(fm, f), 3) + " % off";
    } else if (!range_ok) {
        row.note = "values beyond ±4095";
    } else if (!peaks_ok) {
        row.note = "the values do not reach the table's peaks";
    }
    return row;
}

// ---- timestamp --------------------------------------------------------------------------

std::optional<std::size_t> find_reset(const std::vector<Sample>& since, std::int64_t period)
{
    for (std::size_t i = 1; i < since.size(); ++i) {
        if (since[i].ticks >= since[i - 1].ticks) {
            continue;
        }
        if (since[i].ticks + kWrapTicks - since[i - 1].ticks <= 2 * period) {
            continue;  // the 3600 s wrap, one period on
        }
        return i;
    }
    return std::nullopt;
}

CheckRow tim_rst_check(std::int64_t period, const std::vector<Sample>& since)
{
    constexpr std::size_t kAfter = 5;
    const std::int64_t p = period;
    CheckRow row;
    row.id = "tim_rst";
    row.name = "tim_rst while streaming";
    row.expected = "<= " + seconds_text4(static_cast<double>(p + kStep)) + ", then " + ms_text(static_cast<double>(p)) +
                   " ± 0.1 ms";
    auto at = find_reset(since, p);
    if (!at) {
        std::int64_t span = since.size() >= 2 ? unwrapped(since).back() - unwrapped(since).front() : 0;
        row.measured = "no step back";
        row.note = "the timestamp never went back in " + std::to_string(since.size()) + " records (" +
                   fixed(static_cast<double>(span) / kTicksPerSecond, 1) + " s of device time) after \"tim_rst\"";
        return row;
    }
    const std::size_t i = *at;
    const std::int64_t before = since[i - 1].ticks;
    const std::int64_t after = since[i].ticks;
    row.figure("before_s", static_cast<double>(before) / kTicksPerSecond)
        .figure("after_s", static_cast<double>(after) / kTicksPerSecond)
        .figure("limit_s", static_cast<double>(p + kStep) / kTicksPerSecond);
    if (since.size() < i + kAfter + 1) {
        row.measured = seconds_text4(static_cast<double>(before)) + " -> " + seconds_text4(static_cast<double>(after));
        row.note = "too few records after the reset to see the count go on";
        return row;
    }
    std::vector<std::int64_t> t;
    for (std::size_t k = i; k <= i + kAfter; ++k) {
        t.push_back(since[k].ticks);
    }
    const Spacings s = spacings(t, 1, t.size(), p, kStep);
    row.measured = seconds_text4(static_cast<double>(before)) + " -> " + seconds_text4(static_cast<double>(after)) +
                   ", then " + spread_text(s.min, s.max);
    row.figure("then_period_ms_min", s.min / 10.0).figure("then_period_ms_max", s.max / 10.0);
    const bool near_zero = after <= p + kStep;
    row.verdict = near_zero && s.first_off == 0 ? Verdict::Pass : Verdict::Fail;
    if (!near_zero) {
        row.note = "the first record after the step back is " + seconds_text4(static_cast<double>(after)) +
                   "; the count restarts at 0 and the next sample comes within one period";
    } else if (s.first_off != 0) {
        row.note = "the records after the reset do not come at the sample period";
    }
    return row;
}

CheckRow stop_silence_check(const StopObservation& o)
{
    CheckRow row;
    row.id = "stop.silence";
    row.name = "nothing after stop";
    row.expected = "ends within " + fixed(o.limit_s, 0) + " s, then 0 bytes in " + fixed(o.watch_s, 1) + " s";
    row.figure("records_after_stop_sent", static_cast<double>(o.after_stop))
        .figure("bytes_after_end", static_cast<double>(o.late_bytes))
        .figure("quiet_s", o.quiet_s)
        .figure("watch_s", o.watch_s);
    if (!o.ended) {
        row.measured = "still streaming";
        row.note = "records kept coming for " + fixed(o.limit_s, 0) + " s after \"stop\"";
        return row;
    }
    row.measured = "ended, " + std::to_string(o.late_bytes) + " bytes in " + fixed(o.watch_s, 1) + " s";
    row.verdict = o.late_bytes == 0 ? Verdict::Pass : Verdict::Fail;
    if (o.late_bytes != 0) {
        row.note = "the line was quiet for " + fixed(o.quiet_s, 1) + " s after \"stop\", then " +
                   std::to_string(o.late_bytes) + " bytes came";
    }
    return row;
}

CheckRow stop_hold_check(std::int64_t period, std::optional<std::int64_t> last_before, const std::vector<Sample>& after)
{
    constexpr std::size_t kSteady = 5;
    const std::int64_t p = period;
    CheckRow row;
    row.id = "stop.hold";
    row.name = "timestamp across stop/start";
    row.expected = "+0 to +" + ms_text(static_cast<double>(p + 2 * kStep)) + ", then " +
                   ms_text(static_cast<double>(p)) + " ± 0.1 ms";
    std::vector<std::int64_t> t;
    for (const auto& s : after) {
        t.push_back(s.ticks);
    }
    const std::size_t m = steady_from(t, 0, p);
    if (!last_before || m >= t.size() || t.size() < m + kSteady + 1) {
        row.measured = count_text(after.size(), "records after start");
        row.note = !last_before ? "no record before \"stop\"" : "too few records after \"start\"";
        return row;
    }
    const std::int64_t delta = after[0].ticks - *last_before;
    bool catch_up_ok = m <= catch_up_limit(p);
    for (std::size_t i = 1; i <= m; ++i) {
        catch_up_ok = catch_up_ok && t[i] > t[i - 1] && t[i] - t[i - 1] <= p + kStep;
    }
    const Spacings s = spacings(t, m + 1, m + 1 + kSteady, p, kStep);
    row.measured = seconds_text4(static_cast<double>(*last_before)) + " -> " +
                   seconds_text4(static_cast<double>(t[0])) + " (" + (delta >= 0 ? "+" : "") +
                   ms_text(static_cast<double>(delta)) + "), then " + spread_text(s.min, s.max);
    row.figure("before_s", static_cast<double>(*last_before) / kTicksPerSecond)
        .figure("after_s", static_cast<double>(t[0]) / kTicksPerSecond)
        .figure("step_ms", delta / 10.0)
        .figure("step_ms_limit", (p + 2 * kStep) / 10.0)
        .figure("then_period_ms_min", s.min / 10.0)
        .figure("then_period_ms_max", s.max / 10.0);
    const bool held = delta >= 0 && delta <= p + 2 * kStep;
    const bool goes_on = catch_up_ok && s.first_off == 0;
    row.verdict = held && goes_on ? Verdict::Pass : Verdict::Fail;
    if (!held) {
        row.note = delta < 0 ? "the timestamp went back across stop and start"
                             : "the timestamp moved on by " + ms_text(static_cast<double>(delta)) +
                                   " while stopped: it must hold its count";
    } else if (!goes_on) {
        row.note = "after \"start\" the records do not carry on at the sample period";
    }
    return row;
}

// ---- ADC --------------------------------------------------------------------------------

CheckRow adc_check(const std::vector<Sample>& adc, const std::optional<AdcExpect>& expect)
{
    CheckRow row;
    row.id = "adc";
    row.name = "ADC values";
    row.expected = "0..4095";
    if (expect) {
        row.expected += ", mean " + fixed(expect->volts, 3) + " ± " + fixed(expect->tolerance, 3) + " V";
        row.figure("volts_expected", expect->volts).figure("tolerance_volts", expect->tolerance);
    }
    if (adc.empty()) {
        row.measured = "no ADC records";
        row.note = "no records came in ADC mode";
        return row;
    }
    int lo = adc.front().value;
    int hi = lo;
    double sum = 0;
    for (const auto& s : adc) {
        lo = std::min(lo, s.value);
        hi = std::max(hi, s.value);
        sum += s.value;
    }
    const double mean = sum / static_cast<double>(adc.size());
    const double volts = mean * kVref / 4095.0;
    row.measured = std::to_string(lo) + ".." + std::to_string(hi) + ", mean " + fixed(volts, 3) + " V (" +
                   count_text(adc.size(), "records") + ")";
    row.figure("min_value", lo)
        .figure("max_value", hi)
        .figure("records", static_cast<double>(adc.size()))
        .figure("mean_value", mean)
        .figure("mean_volts", volts)
        .figure("vref_volts", kVref);
    const bool range_ok = lo >= 0 && hi <= 4095;
    const bool mean_ok = !expect || std::fabs(volts - expect->volts) <= expect->tolerance;
    row.verdict = range_ok && mean_ok ? Verdict::Pass : Verdict::Fail;
    if (!range_ok) {
        row.note = "a 12-bit conversion is 0 to 4095";
    } else if (!mean_ok) {
        row.note =
            "the mean is " + fixed(volts - expect->volts, 3) + " V from the voltage given (VREF+ taken as 3.3 V)";
    } else if (!expect) {
        row.note = "the mean is not judged: put a known voltage on A0 and give it with --adc-expect";
    }
    return row;
}

// ---- lines back to back ------------------------------------------------------------------

CheckRow back_to_back_check(const BackToBackObservation& o)
{
    const double p_old = static_cast<double>(sample_period_ticks(o.old_rate));
    const double p1 = static_cast<double>(sample_period_ticks(100));
    const double p2 = static_cast<double>(sample_period_ticks(50));
    CheckRow row;
    row.id = "back_to_back";
    row.name = "commands back to back";
    row.expected = "table at 10 ms; ADC at 20 ms; stopped, then 50 ms";
    std::vector<std::string> parts;
    std::string problem;

    // 1: "fvz=100\rstart\r" from a stop.
    const auto t1 = unwrapped(o.first);
    const Spacings s1 = spacings(t1, steady_from(t1, 0, static_cast<std::int64_t>(p1)) + 1, t1.size(), 0, 0);
    const bool table1 = has_negative(o.first, 0, o.first.size());
    const bool ok1 = s1.n >= 3 && nearer(s1.median, p1, p_old) && table1;
    parts.push_back(s1.n == 0 ? "no records"
                              : std::string(table1 ? "table" : "no table") + " at " + ms_text(s1.median));
    row.figure("first_period_ms", s1.median / 10.0).figure("first_table", table1 ? 1 : 0);
    if (!ok1) {
        problem = "\"fvz=100\\rstart\\r\" from a stop: " + std::string(s1.n < 3 ? "the stream did not start"
                                                                       : table1 ? "the rate did not change"
                                                                                : "no table values");
    }

    // 2: "fvz=50\radc\r" while streaming the table at 10 ms.
    const auto t2 = unwrapped(o.second);
    const std::size_t at = find_rate_change(t2, 0, p1, p2);
    const std::size_t m2 = at < t2.size() ? steady_from(t2, at + 1, static_cast<std::int64_t>(p2)) : t2.size();
    const Spacings s2 = m2 < t2.size() ? spacings(t2, m2 + 1, t2.size(), 0, 0) : Spacings{};
    const bool adc2 = m2 < o.second.size() && !has_negative(o.second, m2, o.second.size());
    const bool ok2 = s2.n >= 3 && adc2;
    parts.push_back(at >= t2.size() ? "no change" : std::string(adc2 ? "ADC" : "table") + " at " + ms_text(s2.median));
    row.figure("second_period_ms", s2.median / 10.0).figure("second_adc", adc2 ? 1 : 0);
    if (!ok2 && problem.empty()) {
        problem = "\"fvz=50\\radc\\r\" while streaming: " +
                  std::string(at >= t2.size() ? "the rate did not change" : "the values did not switch to the ADC");
    }

    // 3: "fvz=20\rstop\r" while streaming, then "start".
    const auto t3 = unwrapped(o.third);
    const Spacings s3 = spacings(t3, steady_from(t3, 0, sample_period_ticks(20)) + 1, t3.size(), 0, 0);
    const bool ok3 = o.stopped && s3.n >= 3 && nearer(s3.median, static_cast<double>(sample_period_ticks(20)), p2);
    parts.push_back(std::string(o.stopped ? "stopped" : "not stopped") + ", then " +
                    (s3.n == 0 ? std::string("no records") : ms_text(s3.median)));
    row.figure("third_stopped", o.stopped ? 1 : 0).figure("third_period_ms", s3.median / 10.0);
    if (!ok3 && problem.empty()) {
        problem = "\"fvz=20\\rstop\\r\" while streaming: " +
                  std::string(!o.stopped ? "the stream did not stop" : "the rate after the next start is not 50 ms");
    }

    row.measured = parts[0] + "; " + parts[1] + "; " + parts[2];
    row.verdict = ok1 && ok2 && ok3 ? Verdict::Pass : Verdict::Fail;
    row.note = problem;
    return row;
}

// ---- robustness -------------------------------------------------------------------------

CheckRow robustness_check(const RobustnessObservation& o)
{
    constexpr std::int64_t kTol = 2 * kStep;  // a line handled mid-stream delays a record by some µs
    constexpr double kFreqTol = 0.02;
    CheckRow row;
    row.id = "robustness";
    row.name = "overlong, noise, unknown lines";
    std::string rates_text;
    for (std::size_t k = 0; k < o.rates.size(); ++k) {
        rates_text += (k ? " / " : "") + ms_text(static_cast<double>(sample_period_ticks(o.rates[k])));
    }
    row.expected = rates_text + ", the same Hz, 0 stray lines";
    const auto t = unwrapped(o.stream);
    const auto ref_c = zero_crossings(o.stream, t, 0, o.reference_end);
    const double ref_f = crossing_frequency_hz(ref_c);
    row.figure("stray_lines", static_cast<double>(o.unreadable)).figure("reference_frequency_hz", ref_f);

    std::vector<std::size_t> begin{0};
    for (std::size_t k = 1; k < o.rates.size(); ++k) {
        begin.push_back(find_rate_change(t, begin.back(), static_cast<double>(sample_period_ticks(o.rates[k - 1])),
                                         static_cast<double>(sample_period_ticks(o.rates[k]))));
        if (begin.back() >= t.size()) {
            break;
        }
    }
    std::string problem;
    std::string measured;
    if (ref_f <= 0) {
        problem = "too few records before the junk to measure the table signal";
    }
    for (std::size_t k = 0; k < begin.size() && problem.empty(); ++k) {
        const std::string after =
            k == 0 ? "before the first marker" : "after the marker fvz=" + std::to_string(o.rates[k]);
        const std::string what = k < o.junk.size() ? " (" + o.junk[k] + " sent in this phase)" : "";
        if (begin[k] >= t.size()) {
            problem = "the marker fvz=" + std::to_string(o.rates[k]) + " never showed in the stream" +
                      (k - 1 < o.junk.size() ? " after the " + o.junk[k - 1] : "");
            break;
        }
        const std::size_t end = k + 1 < begin.size() ? std::min(begin[k + 1], t.size()) : t.size();
        const std::int64_t p = sample_period_ticks(o.rates[k]);
        // Steady within the phase itself: whether its period is the one its marker set is
        // judged by the nearest-period test, so that a board with a wrong rate fails only the
        // rate checks. So the catch-up is found again with the period the phase shows.
        const std::size_t from = k == 0 ? 0 : begin[k] + 1;
        const std::size_t m0 = std::min(steady_from(t, from, p), end);
        const std::int64_t shown = std::max<std::int64_t>(std::llround(spacings(t, m0 + 1, end, p, kTol).median), 1);
        const std::size_t m = std::min(steady_from(t, from, shown), end);
        const Spacings s = spacings(t, m + 1, end, shown, kTol);
        const auto c = zero_crossings(o.stream, t, begin[k], end);
        const double f = crossing_frequency_hz(c);
        measured += (k ? " / " : "") + (s.n ? ms_text(s.median) : std::string("-"));
        row.figure("phase" + std::to_string(k) + "_period_ms", s.median / 10.0)
            .figure("phase" + std::to_string(k) + "_frequency_hz", f);
        bool nearest = s.n > 0;
        for (int r : o.rates) {
            nearest = nearest && !nearer(s.median, static_cast<double>(sample_period_ticks(r)), static_cast<double>(p));
        }
        if (s.n < 3) {
            problem = "too few records " + after + what;
        } else if (!nearest || s.first_off != 0) {
            problem = "the sample period changed " + after + what + ": " + spread_text(s.min, s.max);
        } else if (!has_negative(o.stream, m, end)) {
            problem = "no table values " + after + what;
        } else if (f <= 0 || std::fabs(f / ref_f - 1) > kFreqTol) {
            problem = "the table frequency changed " + after + what + ": " + fixed(f, 2) + " Hz, " + fixed(ref_f, 2) +
                      " Hz before";
        }
    }
    if (problem.empty() && o.unreadable != 0) {
        problem = std::to_string(o.unreadable) + " lines that are not records";
    }
    row.measured = (measured.empty() ? std::string("-") : measured) + ", " + fixed(ref_f, 2) + " Hz, " +
                   std::to_string(o.unreadable) + " stray lines";
    row.verdict = problem.empty() ? Verdict::Pass : Verdict::Fail;
    row.note = problem;
    return row;
}

// ---- information --------------------------------------------------------------------------

CheckRow clock_info(const std::vector<Sample>& seg)
{
    CheckRow row;
    row.id = "clock";
    row.name = "board clock vs host clock";
    row.verdict = Verdict::Info;
    row.expected = "within ±1 % (HSI), not judged";
    if (seg.size() < 3) {
        row.measured = "-";
        return row;
    }
    const auto t = unwrapped(seg);
    const double device = static_cast<double>(t.back() - t[1]) / kTicksPerSecond;
    const double host = seg.back().host_s - seg[1].host_s;
    if (host < 0.1) {
        row.measured = "records came in bursts";  // a board far faster than real time
        return row;
    }
    const double percent = (device / host - 1) * 100;
    row.measured = (percent >= 0 ? "+" : "") + fixed(percent, 2) + " % over " + fixed(host, 1) + " s";
    row.figure("device_s", device).figure("host_s", host).figure("deviation_percent", percent);
    row.note =
        "for information: the host receives each record after a varying delay, and an emulated board at "
        "--speed max runs faster than real time";
    return row;
}

CheckRow wrap_not_checked()
{
    CheckRow row;
    row.id = "wrap";
    row.name = "timestamp wrap at 3600 s";
    row.verdict = Verdict::NotChecked;
    row.measured = "-";
    row.expected = "3599.9999 -> 0.0000";
    row.note = "not checked: the wrap comes after an hour of streaming; the emulated board's system tests cover it";
    return row;
}

CheckRow grammar_check(const GrammarFigures& g)
{
    CheckRow row;
    row.id = "grammar";
    row.name = "record grammar";
    row.expected = "every line \"%4d.%04d, %d;\\n\", values in range";
    row.measured = std::to_string(g.lines) + " lines: " + std::to_string(g.malformed) + " malformed, " +
                   std::to_string(g.out_of_range) + " out of range";
    row.figure("lines", static_cast<double>(g.lines))
        .figure("malformed", static_cast<double>(g.malformed))
        .figure("out_of_range", static_cast<double>(g.out_of_range));
    row.verdict = g.lines > 0 && g.malformed == 0 && g.out_of_range == 0 ? Verdict::Pass : Verdict::Fail;
    if (g.lines == 0) {
        row.note = "no lines came";
    } else if (!g.examples.empty()) {
        row.note = "for example";
        for (std::size_t i = 0; i < g.examples.size(); ++i) {
            row.note += (i ? ", '" : " '") + g.examples[i] + "'";
        }
    }
    return row;
}

}  // namespace f401daq::check
