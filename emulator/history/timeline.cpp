#include "timeline.h"

#include "board/board.h"
#include "core/cpu_debug.h"
#include "sim/time_units.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace f401emu {

namespace {

// How far before a point the first probe of a step back starts: a few hundred
// instructions, more than any instruction or exception entry takes.
constexpr Cycle kProbeSpan = hsi_cycles(2048);
// A probe snapshot serves the steps back while they stay this close to it.
constexpr Cycle kProbeReach = 4 * kProbeSpan;
// Runs are made in pieces of this much simulated time (a few milliseconds of the host's),
// so an interrupt from the debugger is seen between two of them.
constexpr Cycle kChunk = kTicksPerSecond / 32;

double seconds(Cycle t) { return to_seconds(t); }

// Less than the time between two instruction boundaries of a board's history so far: one
// cycle of the fastest core clock it ran at (its cycles' times are rounded to the unit), so
// that a stretch this short holds no boundary but its ends.
Cycle finest_boundary_gap(Board& b)
{
    std::uint64_t hz = b.cpu().core_hz();
    for (const Cpu::ClockUse& u : b.cpu().core_clock_use()) {
        hz = std::max(hz, u.hz);
    }
    const Cycle period = cycles_to_time(1, hz);
    return period > 2 ? period - 2 : 1;
}

}  // namespace

Timeline::Timeline(std::function<std::unique_ptr<Board>()> fresh_board, Board& live, InputLog& log)
    : fresh_board_(std::move(fresh_board)), live_(live), log_(log)
{
    add_snapshot(live_, log_.events().size());
}

Timeline::~Timeline()
{
    try {
        to_present();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the run is over
    }
}

Board& Timeline::view() { return past_ ? *past_->board : live_; }

Cycle Timeline::present() const { return present_ ? present_->board.at : live_.now(); }

// The snapshots cannot be used (a state that could not be saved or put back): from now on
// every re-execution boots a board of its own from reset.
static void say_off(std::string& why, const std::string& what)
{
    why = what;
    std::fprintf(stderr, "f401emu: history snapshots off, re-running from the reset instead: %s\n", what.c_str());
}

void Timeline::use_snapshots(bool on)
{
    to_present();
    snaps_.clear();
    snap_bytes_ = 0;
    probe_.reset();
    snapshots_on_ = on;
    snapshots_off_why_ = on ? "" : "switched off";
}

void Timeline::add_snapshot(Board& b, std::size_t taken, bool pinned)
{
    if (!snapshots_on_) {
        return;
    }
    try {
        Snap s{b.save(), taken, pinned};
        const Cycle at = s.board.at;
        const std::size_t bytes = s.board.bytes();
        auto [it, fresh] = snaps_.insert_or_assign(at, std::move(s));
        (void)it;
        if (fresh) {
            snap_bytes_ += bytes;
        }
    } catch (const std::logic_error& e) {
        snapshots_on_ = false;
        snaps_.clear();
        snap_bytes_ = 0;
        say_off(snapshots_off_why_, e.what());
        return;
    }
    thin_snapshots();
}

void Timeline::keep_up(std::optional<std::size_t> taken)
{
    if (past_ || !snapshots_on_) {
        return;
    }
    step_from_.reset();  // the board ran since: where the step ended is not known here
    ran_since_step_ = true;
    const Cycle now = live_.now();
    if (!snaps_.empty() && now < snaps_.rbegin()->first + kSnapshotEvery) {
        return;
    }
    add_snapshot(live_, taken.value_or(log_.events().size()));
}

// Keeps the snapshots within the budget, the first (the reset's) and the latest always: the
// one dropped is where they stand densest for their age, so the recent past keeps its fine
// spacing and the older past thins out. Those where the debugger's steps began go last,
// the oldest first.
void Timeline::thin_snapshots()
{
    while (snap_bytes_ > budget_ && snaps_.size() > 2) {
        const Cycle newest = snaps_.rbegin()->first;
        auto victim = snaps_.end();
        double best = 0;
        for (auto it = std::next(snaps_.begin()); std::next(it) != snaps_.end(); ++it) {
            if (it->second.pinned) {
                continue;
            }
            const Cycle gap = std::next(it)->first - std::prev(it)->first;
            const double score = static_cast<double>(gap) / static_cast<double>(newest - it->first + kSnapshotEvery);
            if (victim == snaps_.end() || score < best) {
                victim = it;
                best = score;
            }
        }
        if (victim == snaps_.end()) {
            victim = std::next(snaps_.begin());
        }
        snap_bytes_ -= victim->second.board.bytes();
        snaps_.erase(victim);
    }
}

void Timeline::enter_past()
{
    if (past_) {
        return;
    }
    past_ = std::make_unique<Past>(log_.events());
    past_->board = &live_;
    present_cycles_ = live_.cpu().core_cycles();
    if (snapshots_on_) {
        try {
            present_ = Snap{live_.save(), log_.events().size()};
        } catch (const std::logic_error& e) {
            snapshots_on_ = false;
            snaps_.clear();
            snap_bytes_ = 0;
            say_off(snapshots_off_why_, e.what());
        }
    }
    if (on_past_) {
        on_past_(true);
    }
    live_.cpu().debug().clear_all();
}

void Timeline::release_hold()
{
    if (held_on_ != nullptr && past_ && (held_on_ == &live_ || held_on_ == past_->owned.get())) {
        held_on_->cpu().debug().hold_instruction_hook(false);
    }
    held_on_ = nullptr;
}

void Timeline::to_present()
{
    if (!past_) {
        return;
    }
    release_hold();
    if (past_->board == &live_ && present_) {
        CpuDebug& d = live_.cpu().debug();
        d.note_hits(nullptr);
        d.clear_all();
        live_.restore(present_->board);
    }
    present_.reset();
    past_.reset();
    set_points(points_);  // the debugger's, on the live board
    if (on_past_) {
        on_past_(false);
    }
}

void Timeline::leave_past() { to_present(); }

DebugStop Timeline::last_stop() { return step_hit_ ? *step_hit_ : board().cpu().debug().last_stop(); }

void Timeline::clear_points()
{
    CpuDebug& d = board().cpu().debug();
    d.note_hits(nullptr);
    d.clear_all();
    noting_ = nullptr;
    points_set_.clear();
}

void Timeline::set_points(const std::vector<gdb::DebugPoint>& points)
{
    CpuDebug& d = view().cpu().debug();
    d.clear_all();
    points_set_ = points;
    for (const gdb::DebugPoint& p : points) {
        if (p.watch) {
            d.add_watchpoint(p.addr, p.len, p.kind);
        } else {
            d.add_breakpoint(p.addr);
        }
    }
}

bool Timeline::interrupted()
{
    if (!was_interrupted_ && interrupted_ && interrupted_()) {
        was_interrupted_ = true;
    }
    return was_interrupted_;
}

Cycle Timeline::start_before(Cycle at, bool strictly)
{
    ++reexecutions_;
    enter_past();
    if (snapshots_on_ && present_) {
        // The probe snapshot, when it is nearer than any other.
        auto it = strictly ? snaps_.lower_bound(at) : snaps_.upper_bound(at);
        const Cycle best = it == snaps_.begin() ? 0 : std::prev(it)->first;
        const bool probe_fits = probe_ && (strictly ? probe_->snap.board.at < at : probe_->snap.board.at <= at);
        if (probe_fits && (it == snaps_.begin() || probe_->snap.board.at > best)) {
            try {
                if (past_->board != &live_) {
                    if (held_on_ == past_->owned.get()) {
                        held_on_ = nullptr;
                    }
                    past_->owned.reset();
                    past_->board = &live_;
                }
                clear_points();
                live_.restore(probe_->snap.board);
                past_->feed.seek(probe_->snap.taken);
                ++from_snapshots_;
                return probe_->snap.board.at;
            } catch (const std::logic_error&) {
                probe_.reset();
            }
        }
        while (it != snaps_.begin()) {
            --it;
            try {
                if (past_->board != &live_) {
                    if (held_on_ == past_->owned.get()) {
                        held_on_ = nullptr;
                    }
                    past_->owned.reset();
                    past_->board = &live_;
                }
                clear_points();
                live_.restore(it->second.board);
                past_->feed.seek(it->second.taken);
                if (it->first > 0) {
                    ++from_snapshots_;
                }
                return it->first;
            } catch (const std::logic_error&) {
                // Taken before the debugger rewrote flash: that code is gone. (The check
                // comes before anything is put back, so the board is as it was.)
                snap_bytes_ -= it->second.board.bytes();
                it = snaps_.erase(it);
            }
        }
        if (snaps_.empty()) {
            snapshots_on_ = false;
            say_off(snapshots_off_why_, "none of them holds the code in flash now (a debugger rewrote it)");
        }
    }
    // No snapshot serves: a board of its own, from reset; the live one goes back to the present.
    if (past_->board == &live_ && present_) {
        live_.restore(present_->board);
        present_.reset();
        set_points(points_);
    }
    if (held_on_ == past_->owned.get()) {
        held_on_ = nullptr;  // that board goes
    }
    past_->owned = fresh_board_();
    past_->board = past_->owned.get();
    past_->feed.seek(0);
    return 0;
}

StopReason Timeline::run_to(Cycle limit)
{
    Board& b = board();
    step_hit_.reset();
    const Cycle start = b.now();
    const auto on_breakpoint = [&] {
        const std::uint32_t pc = b.cpu().pc();
        return std::any_of(points_set_.begin(), points_set_.end(),
                           [&](const gdb::DebugPoint& p) { return !p.watch && (p.addr & ~1u) == pc; });
    };
    for (;;) {
        // A step the debugger made is made again, and it executes its instruction whatever
        // point stands there: a breakpoint where it begins (the run stopped there for it) is
        // a hit, and so is a point where it ends (a breakpoint before its instruction, a
        // watchpoint after the access), as the debugger saw them then.
        DebugStop st;
        for (;;) {
            const InputEvent* e = past_->feed.next();
            if (e != nullptr && e->kind == InputEvent::Kind::Step && e->when == b.now() && b.now() < limit &&
                b.now() > start && !points_set_.empty() && on_breakpoint()) {
                DebugStop hit;
                hit.kind = DebugStop::Kind::Breakpoint;
                hit.pc = b.cpu().pc();
                if (!noting_) {
                    past_->feed.apply_due(b, b.now());  // what came in before the step
                    step_hit_ = hit;
                    return StopReason::Debug;
                }
                noting_(hit, b.now());
            }
            // A row of steps (no run between them) keeps the core's per-instruction call
            // from the first to the last, so they drop the engine's translations once, not
            // each. (Only while stepping: a run with that call held stops at other boundaries.)
            if (e != nullptr && e->kind == InputEvent::Kind::Step && e->when <= b.now() && e->when < limit &&
                held_on_ != &b) {
                b.cpu().debug().hold_instruction_hook(true);
                held_on_ = &b;
            }
            const Cycle step_from = b.now();
            const bool stepped = past_->feed.apply_due(b, limit, &st);
            if (stepped) {
                step_ends_[b.now()] = step_from;
            }
            const InputEvent* after = past_->feed.next();
            if (held_on_ == &b && !(stepped && after != nullptr && after->kind == InputEvent::Kind::Step &&
                                    after->when <= b.now() && after->when < limit)) {
                b.cpu().debug().hold_instruction_hook(false);
                held_on_ = nullptr;
            }
            if (!stepped) {
                break;
            }
            if (points_set_.empty() || (st.kind != DebugStop::Kind::Watchpoint && !on_breakpoint())) {
                continue;
            }
            DebugStop hit = st;
            if (st.kind != DebugStop::Kind::Watchpoint) {
                hit = DebugStop{};
                hit.kind = DebugStop::Kind::Breakpoint;
            }
            hit.pc = b.cpu().pc();
            if (noting_) {
                noting_(hit, b.now());
            } else {
                step_hit_ = hit;
                return StopReason::Debug;
            }
        }
        if (b.now() >= limit) {
            return StopReason::Deadline;
        }
        if (interrupted()) {
            return StopReason::Halted;
        }
        Cycle end = past_->feed.slice_end(std::min(limit, b.now() + kChunk));
        if (end <= b.now()) {
            end = std::min(limit, b.now() + kChunk);
        }
        const StopReason why = b.run_until(end);
        if (why != StopReason::Deadline) {
            return why;
        }
    }
}

// To the first instruction boundary of the history at or after `at`, from the nearest
// snapshot before it (a fault the debugger catches is gone through, as it was in the present).
Cycle Timeline::reach(Cycle at)
{
    start_before(at);
    while (run_to(at) == StopReason::Debug && last_stop().kind == DebugStop::Kind::Fault) {
    }
    return board().now();
}

gdb::HistoryStop Timeline::here(DebugStop::Kind kind)
{
    gdb::HistoryStop h;
    h.stop.kind = kind;
    h.stop.pc = view().cpu().pc();
    return h;
}

gdb::HistoryStop Timeline::at_begin()
{
    reach(0);  // at reset, before the first instruction
    gdb::HistoryStop h = here(DebugStop::Kind::Step);
    h.history_begin = true;
    return h;
}

gdb::HistoryStop Timeline::stopped_by_debugger()
{
    clear_points();
    gdb::HistoryStop h = here(DebugStop::Kind::Step);
    h.interrupted = true;
    return h;
}

// To the last boundary of the history before where the board stands: the boundaries are
// where a run stops when asked for a cycle, so the one wanted is found by halving the
// stretch between a point known to lie before it and the point itself, each probe a short
// run from a snapshot taken at the first.
gdb::HistoryStop Timeline::step_back(const std::vector<gdb::DebugPoint>& points)
{
    was_interrupted_ = false;
    points_ = points;
    settle_step();
    const Cycle c = view().now();
    if (c == 0) {
        return at_begin();
    }
    const Cycle gap = finest_boundary_gap(view());
    // Where a logged step ended, the boundary before is where it began.
    if (const auto s = step_ends_.find(c); s != step_ends_.end()) {
        if (reach(s->second) == s->second) {
            return here(DebugStop::Kind::Step);
        }
        if (interrupted()) {
            return stopped_by_debugger();
        }
    }
    const bool probe_serves =
        snapshots_on_ && probe_ && probe_->snap.board.at < c && c - probe_->snap.board.at <= kProbeReach;
    if (!probe_serves) {
        probe_.reset();
        for (Cycle span = kProbeSpan;; span *= 4) {
            const Cycle from = c > span ? c - span : 0;
            const Cycle got = reach(from);
            if (interrupted()) {
                return stopped_by_debugger();
            }
            if (got < c) {
                if (snapshots_on_ && past_->board == &live_) {
                    probe_ = Probe{Snap{live_.save(), past_->feed.position()}, c};
                }
                break;
            }
            if (from == 0) {
                return at_begin();
            }
        }
    }
    Cycle lo = probe_ ? probe_->snap.board.at : reach(c > kProbeSpan ? c - kProbeSpan : 0);
    Cycle hi = c;
    // No boundary lies between two times closer than a core cycle: the halving stops there.
    while (hi - lo > gap) {
        const Cycle mid = lo + (hi - lo) / 2;
        const Cycle got = reach(mid);
        if (interrupted()) {
            return stopped_by_debugger();
        }
        if (got < c) {
            lo = got;
        } else {
            hi = mid;
        }
    }
    if (board().now() != lo) {
        reach(lo);
    }
    return here(DebugStop::Kind::Step);
}

gdb::HistoryStop Timeline::step_forward(const std::vector<gdb::DebugPoint>& points)
{
    was_interrupted_ = false;
    points_ = points;
    if (!past_) {
        gdb::HistoryStop h;
        note_step(live_.now());
        h.stop = live_.cpu().debug().step();
        return h;
    }
    // The next boundary of the history (a step the debugger made there in the present is
    // made again): a run from the snapshot the steps back ran from, so that forward and back
    // pass through the same states (in an idle poll, which a run may go through passes of or
    // skip, the state at a cycle depends on where the run began).
    const Cycle p = present();
    const Cycle c = board().now();
    if (c + 1 >= p) {
        to_present();
        return here(DebugStop::Kind::Step);
    }
    reach(c + 1);
    if (board().now() >= p) {
        to_present();
    }
    return here(DebugStop::Kind::Step);
}

// Back to the last hit before where the board stands: the stretch from the latest snapshot
// before it to the point is run with the points noted (the run does not stop at them) and
// the last hit kept; with none there, the stretch before, and so on back to the reset. The
// board then runs from the snapshot to that hit.
gdb::HistoryStop Timeline::continue_back(const std::vector<gdb::DebugPoint>& points)
{
    was_interrupted_ = false;
    points_ = points;
    const Cycle c = view().now();
    struct Hit {
        Cycle at;
        DebugStop stop;
    };
    Cycle hi = c;
    while (hi > 0) {
        const Cycle base = start_before(hi, true);
        std::optional<Hit> last;
        set_points(points);
        CpuDebug& d = board().cpu().debug();
        noting_ = [&](const DebugStop& stop, Cycle at) {
            const bool inside = stop.kind == DebugStop::Kind::Watchpoint ? at <= hi : at < hi;
            if (at >= base && inside) {
                last = Hit{at, stop};
            }
        };
        d.note_hits(noting_);
        while (run_to(hi) == StopReason::Debug && last_stop().kind == DebugStop::Kind::Fault) {
        }
        clear_points();
        if (interrupted()) {
            return stopped_by_debugger();
        }
        if (last) {
            // A watchpoint is shown after its access, as going forward: the debugger steps
            // back over the access itself.
            reach(last->at);
            gdb::HistoryStop h;
            h.stop = last->stop;
            h.stop.pc = board().cpu().pc();
            return h;
        }
        hi = base;
    }
    return at_begin();
}

std::optional<gdb::HistoryStop> Timeline::continue_forward(const std::vector<gdb::DebugPoint>& points)
{
    was_interrupted_ = false;
    points_ = points;
    if (!past_) {
        return std::nullopt;
    }
    const Cycle p = present();
    set_points(points);
    const StopReason why = run_to(p);
    if (why == StopReason::Debug) {
        gdb::HistoryStop h;
        h.stop = last_stop();
        h.stop.pc = board().cpu().pc();
        clear_points();
        return h;
    }
    clear_points();
    if (interrupted()) {
        return stopped_by_debugger();
    }
    to_present();
    return std::nullopt;
}

void Timeline::add_input(InputEvent e)
{
    to_present();  // inputs come only in the present
    log_.add(std::move(e));
}

void Timeline::note_register(Cycle when, std::size_t n, std::uint64_t value)
{
    InputEvent e;
    e.kind = InputEvent::Kind::Register;
    e.when = when;
    e.where = static_cast<std::uint32_t>(n);
    e.value = value;
    add_input(std::move(e));
}

void Timeline::note_memory(Cycle when, std::uint32_t addr, std::string_view bytes)
{
    InputEvent e;
    e.kind = InputEvent::Kind::Memory;
    e.when = when;
    e.where = addr;
    e.bytes = std::string(bytes);
    add_input(std::move(e));
}

void Timeline::note_reset(Cycle when)
{
    InputEvent e;
    e.kind = InputEvent::Kind::Reset;
    e.when = when;
    add_input(std::move(e));
}

void Timeline::note_button(Cycle when, bool press)
{
    InputEvent e;
    e.kind = InputEvent::Kind::Button;
    e.when = when;
    e.value = press ? 1 : 0;
    add_input(std::move(e));
}

// A step takes a pending interrupt at its own instruction boundary; in an idle poll, which
// a run goes through without a boundary of its own, a run from an earlier snapshot may
// stand at another instruction of it at this cycle. So the board where a stretch of steps
// begins is kept as it is, and the steps are made again from there.
void Timeline::settle_step()
{
    if (step_from_ && !past_) {
        step_ends_[live_.now()] = *step_from_;
    }
    step_from_.reset();
}

void Timeline::note_step(Cycle when)
{
    to_present();
    settle_step();
    step_from_ = when;
    if (ran_since_step_ && (snaps_.empty() || snaps_.rbegin()->first != when)) {
        add_snapshot(live_, log_.events().size(), true);
    }
    ran_since_step_ = false;
    InputEvent e;
    e.kind = InputEvent::Kind::Step;
    e.when = when;
    add_input(std::move(e));
}

std::string Timeline::where_text()
{
    const Cycle p = present();
    char text[600];
    if (!past_) {
        std::snprintf(text, sizeof text,
                      "in the present: %.6f s simulated (cycle %llu); history reaches back to the reset "
                      "(%zu inputs logged, %zu bytes; %zu snapshots, %zu KiB, the latest at %.6f s%s%s)",
                      seconds(p), static_cast<unsigned long long>(live_.cpu().core_cycles()), log_.events().size(),
                      log_.bytes_held(), snaps_.size(), snapshot_bytes() / 1024,
                      snaps_.empty() ? 0.0 : seconds(snaps_.rbegin()->first),
                      snapshots_on_ ? "" : ", off: ", snapshots_on_ ? "" : snapshots_off_why_.c_str());
    } else {
        // Cycles are the core's (HCLK) count since reset.
        const Cycle c = past_->board->now();
        const std::uint64_t cc = past_->board->cpu().core_cycles();
        const std::uint64_t pc = present_cycles_;
        std::snprintf(text, sizeof text,
                      "in the past: %.6f s simulated (cycle %llu), %.6f s (%llu cycles) before the present at "
                      "%.6f s; nothing is sent on the serial line until the board is back in the present",
                      seconds(c), static_cast<unsigned long long>(cc), seconds(p - c),
                      static_cast<unsigned long long>(pc > cc ? pc - cc : 0), seconds(p));
    }
    return text;
}

}  // namespace f401emu
