#include "timeline.h"

#include "board/board.h"
#include "core/cpu_debug.h"
#include "sim/time_units.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace f401emu {

namespace {

// How far before a point the single steps of a backward step begin: a few hundred
// instructions, enough for any instruction or exception entry and cheap to step.
constexpr Cycle kWindow = hsi_cycles(2048);
// A window never holds more steps than this (an idle stretch is stepped, not skipped).
constexpr std::size_t kMaxWindowSteps = 200000;

double seconds(Cycle t) { return to_seconds(t); }

}  // namespace

// A board standing somewhere in history: the history board (restored from a snapshot) or,
// with snapshots off, a board of its own booted from reset.
struct Timeline::Shadow {
    std::unique_ptr<Board> owned;
    Board* board;
    InputFeed feed;
    bool pristine = true;  // no debug stop and no single step since it was restored
    Shadow(std::unique_ptr<Board> b, const std::vector<InputEvent>& events)
        : owned(std::move(b)), board(owned.get()), feed(events)
    {
    }
    Shadow(Board& b, const std::vector<InputEvent>& events) : board(&b), feed(events) {}
};

Timeline::Timeline(std::function<std::unique_ptr<Board>()> fresh_board, Board& live, InputLog& log)
    : fresh_board_(std::move(fresh_board)), live_(live), log_(log)
{
}

Timeline::~Timeline() = default;

Board& Timeline::view() { return past_ ? *past_->board : live_; }

Cycle Timeline::present() const { return live_.now(); }

std::unique_ptr<Timeline::Shadow> Timeline::boot() { return start_before(0); }

void Timeline::use_snapshots(bool on)
{
    to_present();
    window_.reset();
    snaps_.clear();
    history_.reset();
    snapshots_on_ = on;
    snapshots_off_why_ = on ? "" : "switched off";
}

std::size_t Timeline::snapshot_bytes() const
{
    std::size_t n = 0;
    for (const auto& [at, snap] : snaps_) {
        n += snap.board.bytes();
    }
    return n;
}

// The snapshots cannot be trusted (a state that could not be saved or put back): from now
// on every re-execution boots its own board from reset, as without them.
static void say_off(std::string& why, const std::string& what)
{
    why = what;
    std::fprintf(stderr, "f401emu: history snapshots off, re-running from the reset instead: %s\n", what.c_str());
}

Board& Timeline::history_board()
{
    if (!history_) {
        history_ = fresh_board_();
        InputFeed feed(log_.events());
        feed.apply_due(*history_);
        try {
            snaps_.emplace(history_->now(), Snap{history_->save(), feed.position()});
        } catch (const std::logic_error& e) {
            snapshots_on_ = false;
            say_off(snapshots_off_why_, e.what());
        }
    }
    return *history_;
}

std::unique_ptr<Timeline::Shadow> Timeline::start_before(Cycle at)
{
    ++reexecutions_;
    if (snapshots_on_) {
        Board& h = history_board();
        if (snapshots_on_ && !snaps_.empty()) {
            auto it = snaps_.upper_bound(at);
            if (it != snaps_.begin()) {
                --it;
            }
            h.cpu().debug().clear_all();
            try {
                h.restore(it->second.board);
                if (it->first > 0) {
                    ++from_snapshots_;
                }
                auto s = std::make_unique<Shadow>(h, log_.events());
                s->feed.seek(it->second.inputs_taken);
                s->feed.apply_due(h);
                return s;
            } catch (const std::logic_error& e) {
                // A restore that failed may have put back part of the state: that board is
                // done with (unless the debugger stands on it now).
                snapshots_on_ = false;
                snaps_.clear();
                say_off(snapshots_off_why_, e.what());
                if (!past_ || past_->board != history_.get()) {
                    history_.reset();
                }
            }
        }
    }
    auto s = std::make_unique<Shadow>(fresh_board_(), log_.events());
    s->feed.apply_due(*s->board);
    return s;
}

void Timeline::maybe_snapshot(Shadow& s)
{
    if (!snapshots_on_ || !s.pristine || s.owned || s.board != history_.get()) {
        return;
    }
    Board& b = *s.board;
    CpuDebug& d = b.cpu().debug();
    if (d.breakpoints() != 0 || d.watchpoints() != 0) {
        return;
    }
    const Cycle now = b.now();
    const auto after = snaps_.lower_bound(now);
    if (after != snaps_.end() && after->first - now < kSnapshotEvery) {
        return;
    }
    if (after != snaps_.begin() && now - std::prev(after)->first < kSnapshotEvery) {
        return;
    }
    try {
        snaps_.emplace(now, Snap{b.save(), s.feed.position()});
    } catch (const std::logic_error& e) {
        snapshots_on_ = false;
        snaps_.clear();
        say_off(snapshots_off_why_, e.what());
        return;
    }
    thin_snapshots();
}

// Keeps at most kMaxSnapshots besides the reset: the one dropped is where the snapshots stand
// densest for their age, so the recent past keeps its fine spacing and the older past
// thins out.
void Timeline::thin_snapshots()
{
    while (snaps_.size() > kMaxSnapshots + 1) {
        const Cycle newest = snaps_.rbegin()->first;
        auto victim = snaps_.end();
        double best = 0;
        for (auto it = std::next(snaps_.begin()); std::next(it) != snaps_.end(); ++it) {
            const Cycle gap = std::next(it)->first - std::prev(it)->first;
            const double score = static_cast<double>(gap) / static_cast<double>(newest - it->first + kSnapshotEvery);
            if (victim == snaps_.end() || score < best) {
                victim = it;
                best = score;
            }
        }
        snaps_.erase(victim);
    }
}

StopReason Timeline::run_to(Shadow& s, Cycle limit)
{
    Board& b = *s.board;
    for (;;) {
        s.feed.apply_due(b);
        maybe_snapshot(s);
        if (b.now() >= limit) {
            return StopReason::Deadline;
        }
        Cycle goal = limit;
        if (snapshots_on_ && s.pristine && !s.owned) {
            // Stop at each snapshot point on the way, where one may be taken.
            goal = std::min(goal, (b.now() / kSnapshotEvery + 1) * kSnapshotEvery);
        }
        const Cycle end = s.feed.prepare(b, goal);
        if (end <= b.now()) {
            continue;
        }
        const StopReason why = b.run_until(end);
        if (why != StopReason::Deadline) {
            s.pristine = false;
            return why;
        }
    }
}

DebugStop Timeline::step(Shadow& s)
{
    s.pristine = false;
    Board& b = *s.board;
    s.feed.prepare(b, b.now() + 64);  // bytes due during the step are on the wire
    const DebugStop stop = b.cpu().debug().step();
    s.feed.apply_due(b);
    return stop;
}

void Timeline::set_points(Shadow& s, const std::vector<gdb::DebugPoint>& points)
{
    CpuDebug& d = s.board->cpu().debug();
    d.clear_all();
    for (const gdb::DebugPoint& p : points) {
        if (p.watch) {
            d.add_watchpoint(p.addr, p.len, p.kind);
        } else {
            d.add_breakpoint(p.addr);
        }
    }
}

Timeline::Window Timeline::window_before(Cycle c)
{
    for (Cycle span = kWindow;; span *= 4) {
        Window w;
        w.base = c > span ? c - span : 0;
        auto s = start_before(w.base);
        run_to(*s, w.base);
        w.at.push_back(s->board->now());
        w.pc.push_back(s->board->cpu().pc());
        if (w.at[0] >= c && w.base > 0) {
            continue;  // the run overshot the point (a long idle stretch): start earlier
        }
        while (s->board->now() < c && w.at.size() < kMaxWindowSteps) {
            step(*s);
            w.at.push_back(s->board->now());
            w.pc.push_back(s->board->cpu().pc());
        }
        return w;
    }
}

bool Timeline::catch_up(Cycle budget)
{
    if (past_ || !snapshots_on_) {
        return false;
    }
    history_board();
    if (!snapshots_on_ || snaps_.empty()) {
        return false;
    }
    const Cycle target = present();
    const Cycle latest = snaps_.rbegin()->first;
    if (target < latest + kSnapshotEvery) {
        return false;
    }
    auto s = start_before(target);
    --reexecutions_;  // not a move through history
    if (s->owned || s->board->now() != latest) {
        return false;  // the restore failed and snapshots are off now
    }
    if (latest > 0) {
        --from_snapshots_;
    }
    run_to(*s, std::min(target, latest + budget));
    return snapshots_on_ && snaps_.rbegin()->first + kSnapshotEvery <= target;
}

// A run from reset to the first instruction boundary at or after `at`: the board gets
// there as the run it re-executes did (single steps take pending interrupts at slightly
// different instructions of an idle loop or an IT block than a run does).
std::unique_ptr<Timeline::Shadow> Timeline::reach(Cycle at)
{
    auto s = start_before(at);
    run_to(*s, at);
    return s;
}

// To the last instruction boundary before cycle c. The history's boundaries are where a run
// from reset stops when asked for a cycle: the cycle just before c when it is one (an idle
// loop, a one-cycle instruction); otherwise the window's steps say where the instruction
// that ends at c began.
gdb::HistoryStop Timeline::back_to(const Window& w, Cycle c, std::uint32_t pc_here)
{
    // One core cycle before c, at the core's clock there (read before any re-execution).
    const Cycle cycle = std::min(c, cycles_to_time(1, view().cpu().core_hz()));
    const auto found = [this](std::unique_ptr<Shadow> s) {
        past_ = std::move(s);
        gdb::HistoryStop h;
        h.stop.kind = DebugStop::Kind::Step;
        h.stop.pc = past_->board->cpu().pc();
        return h;
    };
    // Where the window's steps pass through c itself, they agree with the run here: the step
    // before c is the instruction that ends there, one run away. Not so in an idle loop,
    // where the run has a boundary at every cycle with the PC at the loop's head; there a
    // run to that step would land on the same PC, and one cycle before c is the point instead.
    const auto at_c = std::lower_bound(w.at.begin(), w.at.end(), c);
    if (at_c != w.at.end() && *at_c == c && at_c != w.at.begin()) {
        const std::size_t i = static_cast<std::size_t>(at_c - w.at.begin());
        if (w.pc[i] == pc_here && w.pc[i - 1] != pc_here) {
            auto s = reach(w.at[i - 1]);
            if (s->board->now() < c && s->board->cpu().pc() != pc_here) {
                return found(std::move(s));
            }
        }
    }
    if (c > 0) {
        auto s = reach(c - cycle);
        if (s->board->now() < c) {
            return found(std::move(s));
        }
    }
    auto it = std::lower_bound(w.at.begin(), w.at.end(), c - cycle);  // first at or after c - 1 cycle
    while (it != w.at.begin()) {
        --it;
        auto s = reach(*it);
        if (s->board->now() < c) {
            return found(std::move(s));
        }
    }
    return at_begin();
}

gdb::HistoryStop Timeline::at_begin()
{
    past_ = boot();  // at reset, before the first instruction
    gdb::HistoryStop h;
    h.history_begin = true;
    h.stop.kind = DebugStop::Kind::Step;
    h.stop.pc = past_->board->cpu().pc();
    return h;
}

void Timeline::to_present()
{
    past_.reset();
}

void Timeline::leave_past() { to_present(); }

gdb::HistoryStop Timeline::step_back(const std::vector<gdb::DebugPoint>&)
{
    const Cycle c = view().now();
    if (c == 0) {
        return at_begin();
    }
    // Read before any re-execution: the history board may be the one shown.
    const std::uint32_t pc_here = view().cpu().pc();
    if (!window_ || window_->at.empty() || window_->at.front() >= c || window_->at.back() < c) {
        window_ = window_before(c);
    }
    return back_to(*window_, c, pc_here);
}

gdb::HistoryStop Timeline::step_forward(const std::vector<gdb::DebugPoint>&)
{
    gdb::HistoryStop h;
    if (!past_) {
        h.stop = live_.cpu().debug().step();
        return h;
    }
    // The next boundary of the history itself: a run there, as the history's own run went
    // (a single step from here could take the next interrupt elsewhere in an idle loop).
    past_ = reach(past_->board->now() + 1);
    h.stop.kind = DebugStop::Kind::Step;
    if (past_->board->now() >= present()) {
        to_present();
    }
    h.stop.pc = view().cpu().pc();
    return h;
}

// Runs a fresh board from reset to cycle c with the points set, noting every hit before c
// (a breakpoint before its instruction, a watchpoint after the access); with `stop_at`, it
// stays at that hit instead. The same run both times, so the n-th hit is the same point.
std::unique_ptr<Timeline::Shadow> Timeline::scan(const std::vector<gdb::DebugPoint>& points, Cycle c,
                                                 std::vector<Hit>& hits, std::optional<std::size_t> stop_at)
{
    auto s = boot();
    set_points(*s, points);
    const auto noted = [&](Cycle when, const DebugStop& stop) {
        const bool before = stop.kind == DebugStop::Kind::Watchpoint ? when <= c : when < c;
        if (!before) {
            return false;
        }
        hits.push_back({when, stop});
        return stop_at && hits.size() == *stop_at + 1;
    };
    while (s->board->now() < c) {
        if (run_to(*s, c) != StopReason::Debug) {
            break;
        }
        const DebugStop stop = s->board->cpu().debug().last_stop();
        if (stop.kind == DebugStop::Kind::Fault) {
            continue;
        }
        if (noted(s->board->now(), stop)) {
            break;
        }
        if (stop.kind == DebugStop::Kind::Breakpoint) {
            // Over the breakpoint's instruction; it may itself touch a watched address.
            const DebugStop over = step(*s);
            if (over.kind == DebugStop::Kind::Watchpoint && noted(s->board->now(), over)) {
                break;
            }
        }
    }
    s->board->cpu().debug().clear_all();
    return s;
}

gdb::HistoryStop Timeline::continue_back(const std::vector<gdb::DebugPoint>& points)
{
    const Cycle c = view().now();
    std::vector<Hit> hits;
    scan(points, c, hits, std::nullopt);
    if (hits.empty()) {
        return at_begin();
    }
    // Again to the last hit. A watchpoint is shown after its access, as going forward: the
    // debugger steps back over the access itself.
    const std::size_t last = hits.size() - 1;
    const Hit hit = hits.back();
    hits.clear();
    past_ = scan(points, c, hits, last);
    gdb::HistoryStop h;
    h.stop = hit.stop;
    h.stop.pc = past_->board->cpu().pc();
    return h;
}

std::optional<gdb::HistoryStop> Timeline::continue_forward(const std::vector<gdb::DebugPoint>& points)
{
    if (!past_) {
        return std::nullopt;
    }
    set_points(*past_, points);
    const Cycle p = present();
    for (;;) {
        const StopReason why = run_to(*past_, p);
        if (why == StopReason::Debug) {
            const DebugStop stop = past_->board->cpu().debug().last_stop();
            if (stop.kind == DebugStop::Kind::Fault) {
                continue;
            }
            past_->board->cpu().debug().clear_all();
            gdb::HistoryStop h;
            h.stop = stop;
            h.stop.pc = past_->board->cpu().pc();
            return h;
        }
        break;
    }
    to_present();
    return std::nullopt;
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
                      log_.bytes_held(),
                      snaps_.size(), snapshot_bytes() / 1024, snaps_.empty() ? 0.0 : seconds(snaps_.rbegin()->first),
                      snapshots_on_ ? "" : ", off: ",
                      snapshots_on_ ? "" : snapshots_off_why_.c_str());
    } else {
        // Cycles are the core's (HCLK) count since reset.
        const Cycle c = past_->board->now();
        const std::uint64_t cc = past_->board->cpu().core_cycles();
        const std::uint64_t pc = live_.cpu().core_cycles();
        std::snprintf(text, sizeof text,
                      "in the past: %.6f s simulated (cycle %llu), %.6f s (%llu cycles) before the present at "
                      "%.6f s; nothing is sent on the serial line until the board is back in the present",
                      seconds(c), static_cast<unsigned long long>(cc), seconds(p - c),
                      static_cast<unsigned long long>(pc > cc ? pc - cc : 0), seconds(p));
    }
    return text;
}

}  // namespace f401emu
