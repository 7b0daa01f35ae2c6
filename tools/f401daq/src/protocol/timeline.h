// Turns the board's wrapping timestamps into one monotonic device time and finds the gaps.
//
// Between two records of one stream the board's count only moves forward, by one sample period,
// or by a few more when records were lost on the way, and wraps to 0 after 3600 s. So a record
// is taken in order when its count lies a plausible step ahead of the last one, counted modulo
// the hour: a step from near 3600 s to near 0 is the wrap. Anything else (a count that steps
// back, or one far ahead of what the host's clock allows) is out of order: a corrupted or stray
// line that happens to look like a record. It is counted, and device time does not move for it.
// Should the board's count really have jumped (a run of records that follow on from each other
// but not from the last one in order), device time carries on from the first of them, as after
// an outage. After the link was lost and found again the board may have been
// reset (a Nucleo unplugged loses power); its count then starts again near 0. A count below
// the last one after such an outage starts a new segment: device time carries on from the last
// record plus the outage's length on the host clock, so the time axis stays monotonic and the
// outage shows as one gap.
#pragma once

#include <cstdint>

namespace f401daq {

class Timeline {
public:
    explicit Timeline(std::int64_t period_ticks) : period_(period_ticks) {}

    struct Step {
        std::int64_t device_ticks;  // unwrapped device time of this record
        bool gap;                   // more than 1.5 sample periods since the previous record
        std::int64_t missing;       // records that the gap stands for
        bool out_of_order = false;  // not taken: device_ticks is the last one in order
    };

    // `host_ticks` is when the record arrived, on the host's steady clock in 0.1 ms (or -1 when
    // not known): the board's count cannot run far ahead of the time that passed on the host.
    Step push(std::int64_t count, std::int64_t host_ticks = -1);
    // The link was lost for `outage_ticks` (host clock, 0.1 ms); the next push may start a
    // new segment. An outage is always one gap, also when the board's count shows none (the
    // "stop" that goes with configuring it again holds its clock): its missing records are
    // then the ones `unseen_ticks` of host time stand for, the span from the last record to
    // that "stop" (the whole outage when not given). An outage of 0 is no gap: it only lets
    // the next count start a new segment (the board's time was reset on purpose).
    void mark_outage(std::int64_t outage_ticks, std::int64_t unseen_ticks = -1);
    // The board was given a new rate: gaps are judged by its period from now on.
    void set_period(std::int64_t period_ticks) { period_ = period_ticks; }

    std::int64_t records() const { return records_; }
    std::int64_t out_of_order() const { return out_of_order_; }
    // Records that follow on from each other but not from the last one in order, after which
    // the board's count is taken to have jumped for real.
    static constexpr int kResyncRun = 8;
    std::int64_t gaps() const { return gaps_; }
    std::int64_t missing() const { return missing_; }
    std::int64_t segments() const { return segments_; }
    std::int64_t first_ticks() const { return first_; }
    std::int64_t last_ticks() const { return last_; }
    // Device time the records stand for: from the first to the last, plus one period.
    std::int64_t covered_ticks() const { return records_ == 0 ? 0 : last_ - first_ + period_; }

private:
    std::int64_t period_;
    std::int64_t records_ = 0;
    std::int64_t gaps_ = 0;
    std::int64_t missing_ = 0;
    std::int64_t segments_ = 0;
    std::int64_t first_ = 0;
    std::int64_t last_ = 0;        // unwrapped
    std::int64_t last_count_ = 0;  // as the board sent it
    bool after_outage_ = false;
    std::int64_t outage_ = 0;
    std::int64_t unseen_ = 0;
    std::int64_t out_of_order_ = 0;
    std::int64_t last_host_ = -1;  // arrival of the last record in order
    // The current run of out-of-order records that follow on from each other.
    int run_ = 0;
    std::int64_t run_count_ = 0;
    std::int64_t run_host_ = -1;

    std::int64_t jump_limit(std::int64_t host_ticks, std::int64_t since_host) const;
};

}  // namespace f401daq
