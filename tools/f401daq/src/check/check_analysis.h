// The figures of the acceptance run, worked out from the records alone: each function takes
// what the board sent during one part of the run and returns the row of the table.
//
// Everything is judged in device time, the records' own timestamps, so that the verdicts mean
// the same on a real board and on an emulated board that runs faster than real time. The
// sample trigger, the table timer and the timestamp all count the same 16 MHz internal
// oscillator, so its ±1 % drift cancels out of every figure here; what remains is the
// timestamp's 0.1 ms step.
#pragma once

#include "check/check_row.h"
#include "protocol/record.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace f401daq::check {

// One record as received: the board's count (0.1 ms, as sent, before any unwrapping), the
// value and when the host got it (seconds since the run began).
struct Sample {
    std::int64_t ticks;
    int value;
    double host_s = 0;
};

// A record line read for its figures only, forgiving the spacing: leading blanks, the seconds,
// '.', four digits, ',', blanks, the value, ';'. The grammar check judges the exact format;
// the other checks must still see the timestamps of a board whose format is off by a column.
std::optional<Record> read_record_loosely(std::string_view line);

// Device time that only moves forward: counts that drop by more than half the 3600 s cycle
// wrapped. (A "tim_rst" is never that large a step back within the short parts of the run.)
std::vector<std::int64_t> unwrapped(const std::vector<Sample>& s);

// The same for a list that grows while the run waits on it: only the new samples are worked.
class Timebase {
public:
    const std::vector<std::int64_t>& update(const std::vector<Sample>& s);
    const std::vector<std::int64_t>& ticks() const { return t_; }

private:
    std::vector<std::int64_t> t_;
};

// Device time the board streamed in `s`: the forward steps, so that a "tim_rst" in the middle
// does not count against it.
std::int64_t streamed_ticks(const std::vector<Sample>& s, std::size_t from = 0, std::size_t to = SIZE_MAX);

// 16 MHz / ((15625 / N + 1) x 1024): the table signal that "fper=N" gives.
double table_frequency_hz(int fper);

// Rising and falling zero crossings of the values, in 0.1 ms ticks (linear between records),
// over records [from, to) of the unwrapped times `t`.
std::vector<double> zero_crossings(const std::vector<Sample>& s, const std::vector<std::int64_t>& t, std::size_t from,
                                   std::size_t to);
// Hz from the crossings (two per period); 0 with fewer than three.
double crossing_frequency_hz(const std::vector<double>& crossings);

// The index where a stream switches from a sample period near `old_p` to one near `new_p`
// (ticks): the first record of the new period's run, or s.size() when there is none. The
// spacing into that record and the next one are the switch itself and not judged.
std::size_t find_rate_change(const std::vector<std::int64_t>& t, std::size_t from, double old_p, double new_p);

// After a start or a new "fvz=" the records may come closer than the sample period for a
// while: each waits for the one before it to leave the line (up to 1.6 ms), so a record that
// was ready at once delays the next. Returns the first record from which the trigger alone
// sets the pace (its spacing to the next is the period), searching from `begin`; t.size()
// when the records so far do not tell yet. At most catch_up_limit(period) records are skipped.
std::size_t steady_from(const std::vector<std::int64_t>& t, std::size_t begin, std::int64_t period);
std::size_t catch_up_limit(std::int64_t period);

// The sample period the stream shows once the catch-up after its start is over: the median
// spacing, in ticks, rounded; `nominal` when there are too few records to tell.
std::int64_t measured_period(const std::vector<Sample>& s, std::int64_t nominal);

// ---- the checks -------------------------------------------------------------------------

// "fvz=N" from a stop: the first record comes at once (the sample that was ready while off),
// the catch-up records within one period each, then `steady` spacings of exactly the period (within the 0.1 ms
// step) and as many records in the window of `steady` periods.
CheckRow rate_check(int n, const std::vector<Sample>& seg, std::size_t steady);
// The records are enough for rate_check (t: their unwrapped times).
bool rate_complete(int n, const std::vector<std::int64_t>& t, std::size_t steady);

struct TablePlan {
    int fper;
    int rate;                   // "fvz=" during the window
    std::int64_t settle_ticks;  // skipped first: a new "fper=" waits for the end of a table period
    std::int64_t window_ticks;
};
CheckRow table_check(const TablePlan& plan, const std::vector<Sample>& seg);
bool table_window_complete(const TablePlan& plan, const std::vector<Sample>& seg);

// "tim_rst" sent while streaming with the sample period `period` (ticks, as measured before):
// `since` holds the last record before it was sent and all after. The first step back (not
// the 3600 s wrap) must land within one period of 0, and the count go on from there.
CheckRow tim_rst_check(std::int64_t period, const std::vector<Sample>& since);
std::optional<std::size_t> find_reset(const std::vector<Sample>& since, std::int64_t period);

struct StopObservation {
    bool ended = false;  // the line went quiet within the limit
    double limit_s = 0;
    double quiet_s = 0;          // how long a silence counts as the end
    std::size_t after_stop = 0;  // records received between sending "stop" and the silence
    std::size_t late_bytes = 0;  // bytes within the watch that followed
    double watch_s = 0;
};
CheckRow stop_silence_check(const StopObservation& o);

// The last record before "stop" and the records after the following "start", with the sample
// period measured before the stop (ticks).
CheckRow stop_hold_check(std::int64_t period, std::optional<std::int64_t> last_before,
                         const std::vector<Sample>& after);

struct AdcExpect {
    double volts;
    double tolerance;
};
inline constexpr double kVref = 3.3;  // the Nucleo's VDDA, which is the ADC's VREF+
// Values within 0..4095; with `expect`, their mean in volts within its tolerance.
CheckRow adc_check(const std::vector<Sample>& adc, const std::optional<AdcExpect>& expect);

// Three bursts of two lines each, every burst written at once.
struct BackToBackObservation {
    int old_rate = 0;            // the rate before the first burst
    std::vector<Sample> first;   // after "fvz=100\rstart\r" from a stop
    std::vector<Sample> second;  // from sending "fvz=50\radc\r" while streaming the table at 100/s
    bool stopped = false;        // "fvz=20\rstop\r" ended the stream
    std::vector<Sample> third;   // after a "start" that followed
};
CheckRow back_to_back_check(const BackToBackObservation& o);

// One streaming run of the table at "fper=10" in which junk is sent, each kind followed by a
// marker "fvz=" that changes the sample period (to one at least 4 times the table's frequency): the junk lands before its marker, so every
// phase between two markers must keep the period its marker set, the table signal and its
// frequency, with nothing on the line but records.
struct RobustnessObservation {
    std::vector<Sample> stream;
    std::size_t reference_end = 0;  // records received before the first junk was sent
    std::vector<int> rates;         // the "fvz=" of each phase: the start, then each marker
    std::vector<std::string> junk;  // what was sent in each phase but the last
    std::size_t unreadable = 0;     // lines in the run that are not records at all
};
CheckRow robustness_check(const RobustnessObservation& o);

// The board's clock against the host's over one long stream: for information only, since the
// host sees each record after a varying delay and an emulated board may run faster than real
// time. On a Nucleo it shows the internal oscillator's error (±1 % at room temperature).
CheckRow clock_info(const std::vector<Sample>& seg);

// The 3600 s wrap of the timestamp takes an hour of streaming: not part of the run.
CheckRow wrap_not_checked();

// Every line a record in the exact format, with a value the mode can give.
struct GrammarFigures {
    std::size_t lines = 0;
    std::size_t malformed = 0;
    std::size_t out_of_range = 0;
    std::vector<std::string> examples;
};
CheckRow grammar_check(const GrammarFigures& g);

}  // namespace f401daq::check
