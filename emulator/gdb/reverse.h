// What the debug target needs to go back in time: the board it shows (the live one in the
// present, a re-executed one in the past) and the moves through history. The history
// library implements it; without one the target has no reverse execution.
#pragma once

#include "core/cpu_debug.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace f401emu {
class Board;
struct InputEvent;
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

// The end of a move through history: where the board stopped, or the start of history.
struct HistoryStop {
    DebugStop stop;
    bool history_begin = false;
};

class ReverseExecution {
public:
    virtual ~ReverseExecution() = default;

    // The board the debugger reads and writes.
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
    // A debugger's change to the live board, for the history to apply again.
    virtual void note_input(const InputEvent& e) = 0;
    // Where in history the board stands, one line.
    virtual std::string where_text() = 0;
};

}  // namespace f401emu::gdb
