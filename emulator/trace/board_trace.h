// The board's events as signals of a value change dump: each serial frame drawn bit by bit on
// its line, the flags, compare output and pin as they change, the handlers while active, the
// idle spans of the main loop and, on request, two registers as the bus reads them. The
// board's times (picoseconds) are written in nanoseconds, rounded.
#pragma once

#include "signal_set.h"
#include "sim/trace.h"
#include "vcd_writer.h"

#include <array>
#include <cstdint>
#include <queue>
#include <vector>

namespace f401emu {

class BoardTrace {
public:
    // Declares the chosen signals in `out` and starts the dump at cycle `start`.
    BoardTrace(VcdWriter& out, SignalSet signals, Cycle start, std::string_view comment = {});

    // Subscribe with Board::set_trace([&](TraceEvent e, Cycle w, std::uint32_t a) { t.on_event(e, w, a); }).
    void on_event(TraceEvent ev, Cycle when, std::uint32_t arg);

    // Every change up to cycle `end` (frame bits still to come later are dropped), then the
    // end mark. False after a write error (VcdWriter::error() says which).
    bool finish(Cycle end);

    static std::uint64_t ns_of(Cycle t) { return (t + 500) / 1000; }  // the board's time is in picoseconds

private:
    struct Later {
        std::uint64_t ns;
        std::uint64_t seq;
        int var;
        std::uint32_t value;
        bool operator>(const Later& o) const { return ns != o.ns ? ns > o.ns : seq > o.seq; }
    };

    int var(Signal s) const { return vars_[static_cast<std::size_t>(s)]; }
    void set(Signal s, Cycle when, std::uint32_t value);
    void later(int var, std::uint64_t ns, std::uint32_t value);
    void run_later_until(std::uint64_t ns);
    void frame(Signal line, Cycle start, std::uint32_t arg);

    VcdWriter& out_;
    std::array<int, kSignalCount> vars_{};
    std::priority_queue<Later, std::vector<Later>, std::greater<>> later_;
    std::uint64_t seq_ = 0;
};

}  // namespace f401emu
