// Everything from outside that reaches the board during a run, each with the cycle at which
// the board took it: bytes onto the receive wire, and what a debugger did while the board
// was halted (memory or a register written, a reset, a single step: a step takes a pending
// interrupt at its own instruction boundary, which a run need not, so it is part of the run). The board itself is deterministic, so the image,
// the options that shape the board and this log give the whole run again: a replay, or the
// re-execution that reverse debugging rests on.
#pragma once

#include "core/cpu_debug.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace f401emu {

class Board;

struct InputEvent {
    enum class Kind : std::uint8_t {
        Rx,        // bytes for the receive wire, to start no earlier than `when`
        Memory,    // a debugger wrote `bytes` at address `where`
        Register,  // a debugger wrote register `where` (the GDB numbering), value in `value`
        Reset,     // a debugger reset the board
        Step,      // a debugger single-stepped the board from `when`
        Button,    // the user button B1 pressed (value 1) or released (value 0)
    };
    Kind kind = Kind::Rx;
    Cycle when = 0;
    std::uint32_t where = 0;
    std::uint64_t value = 0;
    std::string bytes;

    bool operator==(const InputEvent&) const = default;
};

class InputLog {
public:
    void add(InputEvent e)
    {
        if (listener_) {
            listener_(e);
        }
        if (keep_) {
            bytes_held_ += sizeof(InputEvent) + e.bytes.size();
            events_.push_back(std::move(e));
        }
    }
    // Bytes for the receive wire, taken at `when`.
    void add_rx(Cycle when, std::string bytes)
    {
        InputEvent e;
        e.when = when;
        e.bytes = std::move(bytes);
        add(std::move(e));
    }
    // Whether the events stay in memory (for reverse execution) or only reach the listener.
    void keep(bool on) { keep_ = on; }
    const std::vector<InputEvent>& events() const { return events_; }
    std::size_t bytes_held() const { return bytes_held_; }
    // Called for every event added, after it is in the log (the recording writes it out).
    void on_add(std::function<void(const InputEvent&)> fn) { listener_ = std::move(fn); }

private:
    std::vector<InputEvent> events_;
    std::size_t bytes_held_ = 0;
    bool keep_ = true;
    std::function<void(const InputEvent&)> listener_;
};

// Feeds a log into a board that runs the same image again: the board is stopped at the cycle
// of every event and takes it there, as the run it repeats took it (bytes queued ahead of
// time would put a start event on the scheduler that the first run did not have).
class InputFeed {
public:
    explicit InputFeed(const std::vector<InputEvent>& events) : events_(events) {}

    // Takes the inputs due by now, then gives the end of the next run slice that starts now
    // and wants to reach `limit`: earlier when an input is due before it.
    Cycle prepare(Board& board, Cycle limit)
    {
        apply_due(board);
        return slice_end(limit);
    }
    Cycle slice_end(Cycle limit) const
    {
        return next_ < events_.size() && events_[next_].when < limit ? events_[next_].when : limit;
    }
    // Takes the inputs due at or before the board's time; a step logged at `hold` or later is
    // left for later, so the board stands at `hold` as it stood before that step. With
    // `step`, it returns true right after a step, which `step` gets the stop of.
    bool apply_due(Board& board, Cycle hold = kNever, DebugStop* step = nullptr);
    // Runs the board to `until` in slices of at most `slice` cycles, taking every input at
    // its cycle on the way.
    void run_to(Board& board, Cycle until, Cycle slice);
    bool done() const { return next_ >= events_.size(); }
    // The next event to take, or null.
    const InputEvent* next() const { return next_ < events_.size() ? &events_[next_] : nullptr; }
    std::size_t position() const { return next_; }
    // Goes on from the n-th event (a board restored to a point where it had taken n).
    void seek(std::size_t n) { next_ = n; }

private:
    const std::vector<InputEvent>& events_;
    std::size_t next_ = 0;
};

}  // namespace f401emu
