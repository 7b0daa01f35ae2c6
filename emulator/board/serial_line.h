// The receive wire into USART2: bytes the host sends, framed back to back at the line rate
// the receiver is set to (10 bit times each at BRR = 139 and 16 MHz: 1390 cycles), each
// handed to the receiver as its stop bit ends, then an idle line after the last one.
//
// Bytes queued while the receiver cannot take them (USART2 not enabled, or PA3 not switched
// to USART2) wait on the wire and start once it can; so a host may send before the image has
// set up its serial port and nothing is lost. A receiver enabled with BRR still 0 is paced at
// 115 107.9 baud, the rate the firmware sets.
#pragma once

#include "periph/usart.h"
#include "sim/time_units.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string_view>

namespace f401emu {

class SerialLine {
public:
    static constexpr Cycle kDefaultFrame = hsi_cycles(1390);  // 10 bits at 115108 baud

    // connected: PA3 is routed to the USART's receiver.
    SerialLine(Scheduler& sched, Usart& usart, std::function<bool()> connected);
    ~SerialLine();
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Bytes to start no earlier than `not_before`, behind those already queued.
    void queue(Cycle not_before, std::string_view bytes);
    // The receiver may have become ready: start the next frame if it can.
    void pump() { pump(sched_.now()); }
    // The frame on the wire is abandoned (board reset); queued bytes wait for the receiver.
    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(queue_, line_free_, start_event_, frame_event_, idle_event_, delivered_);
    }

    std::size_t pending() const { return queue_.size(); }
    std::uint64_t delivered() const { return delivered_; }
    void set_trace(TraceFn fn) { trace_ = std::move(fn); }

private:
    struct Pending {
        std::uint8_t byte;
        Cycle not_before;
    };

    bool ready() const;
    Cycle frame_cycles() const;
    // `at`: the cycle the caller stands at (an event runs at its due cycle or a little later).
    void pump(Cycle at);
    void frame_ended(Cycle end);
    void cancel(Scheduler::Id& id);

    Scheduler& sched_;
    Usart& usart_;
    std::function<bool()> connected_;
    std::deque<Pending> queue_;
    Cycle line_free_ = 0;
    Scheduler::Id start_event_ = 0;
    Scheduler::Id frame_event_ = 0;
    Scheduler::Id idle_event_ = 0;
    TraceFn trace_;
    std::uint64_t delivered_ = 0;
};

}  // namespace f401emu
