// Reverse execution by re-execution from snapshots the live board takes as it runs. The
// board is deterministic, so any earlier point of the run is reached again by putting back
// a snapshot from before it and running on with the inputs of the log (the debugger's
// single steps among them). While the debugger stands in the past, the live board itself is
// what is re-executed (its outputs muted); its present is saved when it leaves and put back,
// exactly, when a forward move reaches the present or the debugger detaches.
//
// Positions are cycles: every instruction and every exception entry takes at least one,
// so a cycle names one point of the run; a run asked for a cycle stops at the first
// instruction boundary at or after it (and before a logged step made there). Going back one
// instruction searches the boundaries just before the point, each probe a short run from a
// snapshot taken near it; going back to a breakpoint or watchpoint hit runs the stretch
// between the last snapshot and the point with the points noted, not stopping at them, and
// keeps only the last hit, going back one stretch at a time while none is found.
//
// Snapshots: one per kSnapshotEvery of simulated time at most (half a second), taken between two slices of
// the live board's run; within kSnapshotBudget bytes, dropping where they stand densest for
// their age, so the recent past keeps the full density and the older past thins out.
#pragma once

#include "sim/time_units.h"

#include "board/board.h"
#include "gdb/reverse.h"
#include "input_log.h"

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
    // board, at reset (for a history no snapshot can serve). `live` and `log` belong to the
    // run and outlive this object. The live board is at the start of the run.
    Timeline(std::function<std::unique_ptr<Board>()> fresh_board, Board& live, InputLog& log);
    ~Timeline() override;

    Board& view() override;
    bool in_past() const override { return past_ != nullptr; }
    gdb::HistoryStop step_back(const std::vector<gdb::DebugPoint>& points) override;
    gdb::HistoryStop step_forward(const std::vector<gdb::DebugPoint>& points) override;
    gdb::HistoryStop continue_back(const std::vector<gdb::DebugPoint>& points) override;
    std::optional<gdb::HistoryStop> continue_forward(const std::vector<gdb::DebugPoint>& points) override;
    void leave_past() override;
    void points_changed(const std::vector<gdb::DebugPoint>& points) override { points_ = points; }
    void set_interrupt_check(std::function<bool()> interrupted) override { interrupted_ = std::move(interrupted); }
    void note_register(Cycle when, std::size_t n, std::uint64_t value) override;
    void note_memory(Cycle when, std::uint32_t addr, std::string_view bytes) override;
    void note_reset(Cycle when) override;
    void note_step(Cycle when) override;
    void note_button(Cycle when, bool press) override;
    std::string where_text() override;

    // Between two slices of the live board's run in the present: a snapshot when one is due.
    // `taken`: how many of the log's events the board has taken (by default all of them).
    void keep_up(std::optional<std::size_t> taken = std::nullopt);
    // Told true when the live board goes into the past and false when it is back: the run's
    // outputs (serial line, trace, coverage) must not see what is re-executed.
    void on_past(std::function<void(bool)> fn) { on_past_ = std::move(fn); }
    // The live board's present, also while it stands in the past.
    Cycle present() const;

    // For the benchmark and the tests: re-executions so far, and how many began at a
    // snapshot other than the reset's.
    std::uint64_t reexecutions() const { return reexecutions_; }
    std::uint64_t from_snapshots() const { return from_snapshots_; }

    // Snapshots on (the default). Off: every re-execution boots a board of its own from reset
    // and runs it there, leaving the live board alone (the fallback, and for comparison).
    void use_snapshots(bool on);
    bool snapshots_used() const { return snapshots_on_; }
    std::size_t snapshot_count() const { return snaps_.size(); }
    std::size_t snapshot_bytes() const { return snap_bytes_; }
    // The memory the snapshots may take (kSnapshotBudget by default).
    void set_snapshot_budget(std::size_t bytes)
    {
        budget_ = bytes;
        thin_snapshots();
    }

    // The least simulated time between two snapshots, and the memory they may take.
    static constexpr Cycle kSnapshotEvery = kTicksPerSecond / 2;
    static constexpr std::size_t kSnapshotBudget = std::size_t{40} << 20;

private:
    struct Snap {
        BoardSnapshot board;
        std::size_t taken = 0;  // the log's events the board had taken
        bool pinned = false;    // where the debugger's steps began: kept while the budget allows
    };
    // The board standing in the past and what it has taken of the log.
    struct Past {
        Board* board = nullptr;
        std::unique_ptr<Board> owned;  // without snapshots: a board of its own
        InputFeed feed;
        explicit Past(const std::vector<InputEvent>& events) : feed(events) {}
    };
    // A snapshot near the point of the last step back, for the probes of the next ones.
    struct Probe {
        Snap snap;
        Cycle upto = 0;  // the point it was taken for
    };

    void add_snapshot(Board& b, std::size_t taken, bool pinned = false);
    void thin_snapshots();
    void enter_past();
    void to_present();
    // The board at the latest usable snapshot at or before `at` (before it, strictly, with
    // `strictly`; the reset's when none is nearer), or a board of its own from reset.
    Cycle start_before(Cycle at, bool strictly = false);
    // Runs on to `limit` (or a stop at a point), taking the log's inputs on the way; a step
    // logged at `limit` is not made. Returns StopReason::Halted when the debugger interrupted.
    StopReason run_to(Cycle limit);
    Cycle reach(Cycle at);
    void set_points(const std::vector<gdb::DebugPoint>& points);
    void clear_points();
    void release_hold();
    void settle_step();
    // Why the last run_to() returned StopReason::Debug.
    DebugStop last_stop();
    bool interrupted();
    Board& board() { return *past_->board; }
    gdb::HistoryStop here(DebugStop::Kind kind);
    gdb::HistoryStop at_begin();
    gdb::HistoryStop stopped_by_debugger();
    void add_input(InputEvent e);

    std::function<std::unique_ptr<Board>()> fresh_board_;
    Board& live_;
    InputLog& log_;
    std::unique_ptr<Past> past_;
    std::optional<Snap> present_;       // the live board's present while it stands in the past
    std::uint64_t present_cycles_ = 0;  // the core's cycles in that present
    std::optional<Probe> probe_;
    std::vector<gdb::DebugPoint> points_;  // the debugger's, set again in the present
    std::function<bool()> interrupted_;
    std::vector<gdb::DebugPoint> points_set_;              // on the board in the past now
    std::function<void(const DebugStop&, Cycle)> noting_;  // a scan's, for hits noted, not stopped at
    std::optional<DebugStop> step_hit_;                    // a step made again ended on a point
    Board* held_on_ = nullptr;                             // the board whose per-instruction call is held for steps
    std::map<Cycle, Cycle> step_ends_;                     // where a logged step ended: where it began
    std::optional<Cycle> step_from_;                       // the debugger's last step in the present, made just now
    std::function<void(bool)> on_past_;
    std::uint64_t reexecutions_ = 0;
    std::uint64_t from_snapshots_ = 0;
    bool was_interrupted_ = false;  // in this move
    bool ran_since_step_ = true;    // the live board ran since the debugger's last step
    bool snapshots_on_ = true;
    std::string snapshots_off_why_;
    std::map<Cycle, Snap> snaps_;  // by the cycle each was taken at; the first at the reset
    std::size_t snap_bytes_ = 0;
    std::size_t budget_ = kSnapshotBudget;
};

}  // namespace f401emu
