/*
 * Rebuilds each record from a stream of trace events with a small state machine. A sample event
 * becomes pending, the first character written claims it and opens the current record, and the
 * frame of the line feed closes the record and files it as done. Events must arrive in time order.
 * Oddities are counted in the faults and do not stop the tracking.
 */
#include "record_timeline.h"

#include <algorithm>

namespace f401bench {

using f401emu::TraceEvent;

void RecordTimeline::on_event(TraceEvent ev, Cycle when, std::uint32_t arg)
{
    switch (ev) {
    case TraceEvent::DmaTcif0Set: on_sample(when); break;
    case TraceEvent::UsartDrWrite: on_dr_write(when, static_cast<std::uint8_t>(arg)); break;
    case TraceEvent::UsartTcSet:
        // Once the line feed is written, the next character belongs to another record, and the
        // wait for it is no byte gap.
        if (current_ && !current_->last_written) {
            current_->tc_set = when;
        }
        break;
    case TraceEvent::UsartTxFrame: on_frame(when, static_cast<std::uint8_t>(arg)); break;
    default: break;
    }
}

void RecordTimeline::on_sample(Cycle when)
{
    samples_.push_back(when);
    if (current_) {
        ++faults_.samples_while_sending;
    }
    // The flag is one bit: a second transfer before the answer leaves it set since the first.
    if (pending_) {
        ++faults_.samples_overwritten;
    } else {
        // Samples at 100 and 200 before an answer leave 100 pending, so the reaction time counts
        // from the first.
        pending_ = when;
    }
}

void RecordTimeline::on_dr_write(Cycle when, std::uint8_t byte)
{
    if (!current_) {
        current_.emplace();
        current_->rec.first_write = when;
        current_->rec.sample_ready = pending_;
        if (!pending_) {
            ++faults_.unsolicited_records;
        }
        pending_.reset();
    } else if (current_->tc_set) {
        current_->rec.byte_gaps.push_back(when - *current_->tc_set);
        current_->tc_set.reset();
    }
    ++current_->rec.bytes;
    if (byte == '\n') {
        current_->last_written = true;
    }
}

void RecordTimeline::on_frame(Cycle when, std::uint8_t byte)
{
    if (!current_) {
        ++faults_.frame_mismatches;
        return;
    }
    ++current_->frames;
    if (byte == '\n' && current_->last_written) {
        // Both counts include the line feed, so they agree when each written character left as one
        // frame.
        if (current_->frames != current_->rec.bytes) {
            ++faults_.frame_mismatches;
        }
        current_->rec.last_frame_end = when;
        done_.push_back(std::move(current_->rec));
        current_.reset();
    }
}

std::vector<RecordTiming> RecordTimeline::records() const
{
    // Works on a copy, because the sample after a record may arrive only after the record is
    // filed. A later call can therefore fill in more.
    std::vector<RecordTiming> out = done_;
    for (auto& r : out) {
        if (!r.sample_ready) {
            continue;
        }
        // Finds the first sample strictly later than the record's own: with samples at 100, 500
        // and 900, a record answering 100 gets 500. The search needs samples_ sorted, which event
        // order provides.
        auto it = std::upper_bound(samples_.begin(), samples_.end(), *r.sample_ready);
        if (it != samples_.end()) {
            r.next_sample = *it;
        }
    }
    return out;
}

}  // namespace f401bench
