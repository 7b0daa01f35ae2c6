#include "serial_line.h"

#include <algorithm>

namespace f401emu {

SerialLine::SerialLine(Scheduler& sched, Usart& usart, std::function<bool()> connected)
    : sched_(sched), usart_(usart), connected_(std::move(connected))
{
}

SerialLine::~SerialLine() { reset(); }

void SerialLine::cancel(Scheduler::Id& id)
{
    if (id != 0) {
        sched_.cancel(id);
        id = 0;
    }
}

void SerialLine::reset()
{
    cancel(start_event_);
    cancel(frame_event_);
    cancel(idle_event_);
    // The byte of an abandoned frame is still at the front of queue_, since only frame_ended()
    // pops it, and goes out again whole.
    line_free_ = sched_.now();
}

bool SerialLine::ready() const { return usart_.receiver_enabled() && (!connected_ || connected_()); }

Cycle SerialLine::frame_cycles() const
{
    const Cycle len = usart_.frame_cycles();
    return len != 0 ? len : kDefaultFrame;
}

void SerialLine::queue(Cycle not_before, std::string_view bytes)
{
    for (char c : bytes) {
        queue_.push_back({static_cast<std::uint8_t>(c), not_before});
    }
    pump();
}

void SerialLine::pump(Cycle at)
{
    if (frame_event_ != 0 || queue_.empty() || !ready()) {
        return;
    }
    const Cycle start = std::max({at, queue_.front().not_before, line_free_});
    if (start > at) {
        if (start_event_ == 0) {
            start_event_ = sched_.post(start, [this, start] {
                start_event_ = 0;
                pump(start);
            });
        }
        return;
    }
    cancel(start_event_);
    cancel(idle_event_);  // the line is busy again before it counted as idle
    const Cycle end = start + frame_cycles();
    if (trace_) {
        const std::uint64_t bit = usart_.bit_time_ps();
        trace_(TraceEvent::RxFrameStart, start,
               FrameStart::pack(usart_.wire_word(queue_.front().byte), usart_.data_bits(),
                                bit != 0 ? bit : kDefaultFrame / 10));
    }
    frame_event_ = sched_.post(end, [this, end] {
        frame_event_ = 0;
        frame_ended(end);
    });
}

void SerialLine::frame_ended(Cycle end)
{
    const std::uint8_t byte = queue_.front().byte;
    queue_.pop_front();
    line_free_ = end;
    ++delivered_;
    // With PA3 switched away from the USART the receiver sees an idle line: the byte is lost.
    if (!connected_ || connected_()) {
        usart_.receive_frame(byte, end);
    }
    // Continuing from end, not from the current cycle, keeps frames back to back even when the
    // event ran late.
    pump(end);
    if (frame_event_ == 0 && idle_event_ == 0) {
        idle_event_ = sched_.post(end + frame_cycles(), [this] {
            idle_event_ = 0;
            usart_.idle_line();
        });
    }
}

}  // namespace f401emu
