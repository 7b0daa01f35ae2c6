#include "protocol/timeline.h"

#include "protocol/firmware_protocol.h"

#include <algorithm>

namespace f401daq {

namespace {

// The count's forward distance from `from` to `to`, across the wrap at 3600 s.
std::int64_t ahead(std::int64_t from, std::int64_t to)
{
    std::int64_t d = (to - from) % kWrapTicks;
    return d < 0 ? d + kWrapTicks : d;
}

}  // namespace

void Timeline::mark_outage(std::int64_t outage_ticks, std::int64_t unseen_ticks)
{
    after_outage_ = true;
    outage_ = outage_ticks;
    unseen_ = unseen_ticks < 0 ? outage_ticks : unseen_ticks;
    run_ = 0;
}

// How far ahead of the last record in order the next one may lie. Records lost on the way
// leave a gap of a few periods; a host that was held up (a suspended process, a full tty
// buffer) may miss as much time as passed on its own clock. A second, or a few periods at the
// slowest rates, on top of twice the host's time covers the jitter of both clocks.
std::int64_t Timeline::jump_limit(std::int64_t host_ticks, std::int64_t since_host) const
{
    std::int64_t limit = std::max<std::int64_t>(kTicksPerSecond, 4 * period_);
    if (host_ticks >= 0 && since_host >= 0 && host_ticks > since_host) {
        limit += 2 * (host_ticks - since_host);
    }
    return limit;
}

Timeline::Step Timeline::push(std::int64_t count, std::int64_t host_ticks)
{
    if (records_ == 0) {
        records_ = 1;
        segments_ = 1;
        first_ = last_ = count;
        last_count_ = count;
        last_host_ = host_ticks;
        after_outage_ = false;
        return {count, false, 0};
    }
    std::int64_t delta;
    bool outage = after_outage_;
    if (after_outage_ && count < last_count_) {
        delta = std::max(period_, outage_);
        ++segments_;
    } else if (after_outage_) {
        delta = count - last_count_;  // the board kept counting while the link was down
    } else {
        delta = ahead(last_count_, count);
        if (delta > jump_limit(host_ticks, last_host_)) {
            // Not the next record, nor the wrap. A run of them that follow on from each other
            // is the board's count having jumped; a single one is a stray.
            bool follows = run_ > 0 && ahead(run_count_, count) <= jump_limit(host_ticks, run_host_);
            run_ = follows ? run_ + 1 : 1;
            run_count_ = count;
            run_host_ = host_ticks;
            if (run_ < kResyncRun) {
                ++out_of_order_;
                return {last_, false, 0, true};
            }
            // Device time carries on from the last record in order by the host's time since.
            std::int64_t waited = host_ticks >= 0 && last_host_ >= 0 ? host_ticks - last_host_ : 0;
            delta = std::max(period_, waited);
            ++segments_;
        }
    }
    run_ = 0;
    after_outage_ = false;
    last_count_ = count;
    last_host_ = host_ticks;
    last_ += delta;
    ++records_;
    Step step{last_, false, 0};
    if (2 * delta > 3 * period_) {
        step.gap = true;
        step.missing = (delta + period_ / 2) / period_ - 1;
    } else if (outage && outage_ > 0) {
        step.gap = true;
        step.missing = std::max<std::int64_t>(0, (unseen_ + period_ / 2) / period_ - 1);
    }
    if (step.gap) {
        ++gaps_;
        missing_ += step.missing;
    }
    return step;
}

}  // namespace f401daq
