// Reverse execution by re-execution: the board is deterministic, so any earlier point of the
// run is reached again by booting the same image on a second board, feeding it the inputs
// of the log and running it to that point. The live board stays where it stood (the
// present); the debugger is shown the second board while it stands in the past, and the
// live one again once a forward move reaches the present.
//
// Positions are cycles: every instruction and every exception entry takes at least one,
// so a cycle names one point of the run. Going back one instruction re-runs to a little
// before the point and single-steps the rest, noting where each instruction boundary lay;
// going back to a breakpoint or watchpoint hit re-runs the whole history once with the
// debugger's points set to find the last hit, then once more to stand there.
//
// The re-executions run on one history board, which keeps snapshots of itself as it goes
// (one per half second of simulated time at most, a bounded set thinned as the run grows,
// denser near the present): a move back restores the nearest snapshot before the point
// instead of booting from reset, so it costs a run of at most the gap between two of them.
// Snapshots are taken only while the board follows the history's own run (no debug stop,
// no single step since the last restore), so each one is a state the history passed through.
#pragma once

#include "sim/time_units.h"

#include "input_log.h"
#include "gdb/reverse.h"
#include "board/board.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace f401emu {

class Timeline final : public gdb::ReverseExecution {
public:
    // `fresh_board` boots the same image with the same options and analogue source on a new
    // board, at reset. `live` and `log` belong to the run and outlive this object.
    Timeline(std::function<std::unique_ptr<Board>()> fresh_board, Board& live, InputLog& log);
    ~Timeline() override;

    Board& view() override;
    bool in_past() const override { return past_ != nullptr; }
    gdb::HistoryStop step_back(const std::vector<gdb::DebugPoint>& points) override;
    gdb::HistoryStop step_forward(const std::vector<gdb::DebugPoint>& points) override;
    gdb::HistoryStop continue_back(const std::vector<gdb::DebugPoint>& points) override;
    std::optional<gdb::HistoryStop> continue_forward(const std::vector<gdb::DebugPoint>& points) override;
    void leave_past() override;
    void note_input(const InputEvent& e) override { log_.add(e); }
    std::string where_text() override;

    // While the debugger holds the board in the present: the history board runs on from its
    // latest snapshot by at most `budget` cycles, taking snapshots on the way, so that the
    // first move back finds one near the present instead of running across the whole stretch.
    // Returns false when there is nothing to do (in the past, snapshots off, caught up).
    bool catch_up(Cycle budget);

    // For the benchmark and the tests: re-executions of history so far (each from the reset
    // or from a snapshot), and how many of them began at a snapshot.
    std::uint64_t reexecutions() const { return reexecutions_; }
    std::uint64_t from_snapshots() const { return from_snapshots_; }

    // Snapshots of the history board (on by default). Off: every re-execution boots a new
    // board from reset, as a fallback and for comparison.
    void use_snapshots(bool on);
    bool snapshots_used() const { return snapshots_on_; }
    std::size_t snapshot_count() const { return snaps_.size(); }
    std::size_t snapshot_bytes() const;

    // The bound on the snapshots kept, and the least simulated time between two of them.
    static constexpr std::size_t kMaxSnapshots = 64;
    static constexpr Cycle kSnapshotEvery = kTicksPerSecond / 2;

private:
    struct Shadow;
    // A window of history: the run to `base`, then single steps; at[i] is the cycle after
    // i steps (at[0] where the run to `base` ended).
    struct Window {
        Cycle base = 0;
        std::vector<Cycle> at;
        std::vector<std::uint32_t> pc;  // the PC at each of them
    };

    struct Hit {
        Cycle when;
        DebugStop stop;
    };
    std::unique_ptr<Shadow> scan(const std::vector<gdb::DebugPoint>& points, Cycle c, std::vector<Hit>& hits,
                                 std::optional<std::size_t> stop_at);
    std::unique_ptr<Shadow> boot();
    // The board at the latest snapshot at or before `at` (the reset when none is nearer).
    std::unique_ptr<Shadow> start_before(Cycle at);
    Board& history_board();
    void maybe_snapshot(Shadow& s);
    void thin_snapshots();
    // Runs to `limit` (or a debug stop), feeding the log's inputs on the way.
    StopReason run_to(Shadow& s, Cycle limit);
    DebugStop step(Shadow& s);
    void set_points(Shadow& s, const std::vector<gdb::DebugPoint>& points);
    Window window_before(Cycle c);
    std::unique_ptr<Shadow> reach(Cycle at);
    gdb::HistoryStop back_to(const Window& w, Cycle c, std::uint32_t pc_here);
    gdb::HistoryStop at_begin();
    void to_present();
    Cycle present() const;

    std::function<std::unique_ptr<Board>()> fresh_board_;
    Board& live_;
    InputLog& log_;
    std::unique_ptr<Shadow> past_;  // the board shown while in the past
    std::optional<Window> window_;  // the last window stepped through, reused while it holds
    std::uint64_t reexecutions_ = 0;
    std::uint64_t from_snapshots_ = 0;

    struct Snap {
        BoardSnapshot board;
        std::size_t inputs_taken = 0;  // the log's events the board had taken
    };
    bool snapshots_on_ = true;
    std::string snapshots_off_why_;
    std::unique_ptr<Board> history_;  // the board the snapshots belong to
    std::map<Cycle, Snap> snaps_;     // by the cycle each was taken at; the first at the reset
};

}  // namespace f401emu
