// What the debug target needs to go back in time: the board it shows and the moves through
// history, and what it tells the history of the debugger's own doings in the present (its
// writes, resets and single steps, which are part of the run). The history library
// implements it; without one the target has no reverse execution. It names no type of the
// history's own, so the debugger's side depends on nothing above it.
#pragma once

#include "core/cpu_debug.h"
#include "sim/scheduler.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {
class Board;
}  // namespace f401emu

namespace f401emu::gdb {

// A breakpoint or a watchpoint the debugger has set.
struct DebugPoint {
    bool watch = false;
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    WatchKind kind = WatchKind::Write;
    bool operator==(const DebugPoint&) const = default;
};

// The end of a move through history: where the board stopped, or the start of history, or
// where the move stood when the debugger interrupted it.
struct HistoryStop {
    DebugStop stop;
    bool history_begin = false;
    bool interrupted = false;
};

class ReverseExecution {
public:
    virtual ~ReverseExecution() = default;

    // The board the debugger reads (in the past it must not write it).
    virtual Board& view() = 0;
    virtual bool in_past() const = 0;
    // One instruction (or exception entry) back, or forward while in the past.
    virtual HistoryStop step_back(const std::vector<DebugPoint>& points) = 0;
    virtual HistoryStop step_forward(const std::vector<DebugPoint>& points) = 0;
    // Back to the last breakpoint or watchpoint hit before where the board stands.
    virtual HistoryStop continue_back(const std::vector<DebugPoint>& points) = 0;
    // In the past: forward to the next hit, or to the present (nullopt: the live board is
    // shown again and runs on).
    virtual std::optional<HistoryStop> continue_forward(const std::vector<DebugPoint>& points) = 0;
    // Back to the present at once (the debugger detaches or ends the session).
    virtual void leave_past() = 0;
    // The debugger's points changed (they are set again on the board back in the present).
    virtual void points_changed(const std::vector<DebugPoint>& points) { (void)points; }
    // A long move asks this between its runs; true: the debugger interrupted it (Ctrl-C), and
    // the move stops where it stands.
    virtual void set_interrupt_check(std::function<bool()> interrupted) { (void)interrupted; }

    // The debugger's doings in the present, at the live board's cycle `when`, for the
    // history to do again: a register written (GDB's numbering), memory written, a reset,
    // a single step about to be made, the user button pressed or released.
    virtual void note_register(Cycle when, std::size_t n, std::uint64_t value) = 0;
    virtual void note_memory(Cycle when, std::uint32_t addr, std::string_view bytes) = 0;
    virtual void note_reset(Cycle when) = 0;
    virtual void note_step(Cycle when) = 0;
    virtual void note_button(Cycle when, bool press) = 0;
    // Where in history the board stands, one line.
    virtual std::string where_text() = 0;
};

}  // namespace f401emu::gdb
