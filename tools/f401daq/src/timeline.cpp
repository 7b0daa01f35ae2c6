#include "timeline.h"

#include "firmware_protocol.h"

#include <algorithm>

namespace f401daq {

void Timeline::mark_outage(std::int64_t outage_ticks, std::int64_t unseen_ticks) {
    after_outage_ = true;
    outage_ = outage_ticks;
    unseen_ = unseen_ticks < 0 ? outage_ticks : unseen_ticks;
}

Timeline::Step Timeline::push(std::int64_t count) {
    if (records_ == 0) {
        records_ = 1;
        segments_ = 1;
        first_ = last_ = count;
        last_count_ = count;
        after_outage_ = false;
        return {count, false, 0};
    }
    std::int64_t delta;
    bool outage = after_outage_;
    if (after_outage_ && count < last_count_) {
        delta = std::max(period_, outage_);
        ++segments_;
    } else if (count >= last_count_) {
        delta = count - last_count_;
    } else {
        delta = count + kWrapTicks - last_count_;
    }
    after_outage_ = false;
    last_count_ = count;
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
