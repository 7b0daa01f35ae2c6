#include "timing_run.h"

#include "exception_names.h"
#include "insight/callgrind.h"
#include "insight/recorder.h"
#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numbers>

namespace f401bench {
namespace {

constexpr unsigned kExceptionSlots = 16 + 85;

// PA0 sweeps the whole input range at a rate unrelated to the sampling, so the values, and with
// them the record lengths, spread over 0..4095.
double analog_input(Cycle t)
{
    const double s = f401emu::to_seconds(t);  // the board's time
    return 1.65 + 1.65 * std::sin(2.0 * std::numbers::pi * 7.3 * s);
}

struct Snapshot {
    Cycle at = 0;
    f401emu::CpuStats stats;
    TimelineFaults faults;
};

Snapshot snapshot(Session& s, const RecordTimeline& t)
{
    Snapshot out;
    out.at = s.now();
    out.stats = s.board().cpu().stats();
    out.faults = t.faults();
    return out;
}

TimelineFaults operator-(const TimelineFaults& a, const TimelineFaults& b)
{
    return {a.samples_overwritten - b.samples_overwritten, a.samples_while_sending - b.samples_while_sending,
            a.unsolicited_records - b.unsolicited_records, a.frame_mismatches - b.frame_mismatches};
}

}  // namespace

TimingRun run_timing(const std::string& image, Mode mode, unsigned rate, unsigned records, Progress& progress)
{
    TimingRun run;
    run.mode = mode;
    run.rate = rate;
    // The trigger timer counts whole milliseconds: 1000 / rate of them per sample.
    run.period = (1000 / rate) * kCyclesPerMs;

    RecordTimeline timeline;
    Session s(image,
              [&timeline](f401emu::TraceEvent ev, Cycle when, std::uint32_t arg) { timeline.on_event(ev, when, arg); });
    s.board().set_analog_source(analog_input);
    s.command("fvz=" + std::to_string(rate));
    s.command(mode_command(mode));

    // Steady state. The first record answers a sample that may have waited since start-up, so
    // it starts at once and the next samples fall due while it is on the line; the records catch
    // up a little every period. The window opens once a record's sample came after the end of
    // the record before it (or, if the stream never catches up, after 50 periods).
    const Cycle warm_start = s.now();
    const Cycle no_records_deadline = warm_start + 3 * run.period + 50 * kCyclesPerMs;
    const Cycle catch_up_deadline = warm_start + 50 * run.period;
    auto caught_up = [&] {
        if (timeline.completed() < 2) {
            return false;
        }
        const auto recs = timeline.records();
        const RecordTiming& last = recs.back();
        return last.sample_ready && *last.sample_ready >= recs[recs.size() - 2].last_frame_end;
    };
    while (!caught_up() && s.now() < catch_up_deadline) {
        if (timeline.completed() < 2 && s.now() >= no_records_deadline) {
            throw BenchError(std::string("no records in ") + mode_name(mode) + " at " + std::to_string(rate) +
                             "/s: " + std::to_string(timeline.completed()) + " complete within " +
                             std::to_string((s.now() - warm_start) / kCyclesPerMs) + " ms of switching on");
        }
        s.run_to(s.now() + std::min(run.period / 4, kCyclesPerMs));
    }

    const std::string what = std::string(mode_name(mode)) + " at " + std::to_string(rate) + " records/s, " +
                             std::to_string(records) + " records";
    const Snapshot before = snapshot(s, timeline);
    // The cost breakdown comes from the same execution profile as f401emu --profile.
    f401emu::insight::Recorder recorder(s.board().cpu(), s.board().cpu().core_cycles());
    s.board().cpu().set_observer(&recorder);
    const Cycle end = before.at + static_cast<Cycle>(records) * run.period;
    const Cycle slice = std::max<Cycle>(run.period, kCyclesPerSecond / 2);
    progress.begin(what, static_cast<double>(end - before.at) / kCyclesPerSecond);
    const auto wall_start = std::chrono::steady_clock::now();
    while (s.now() < end) {
        s.run_to(std::min(end, s.now() + slice));
        progress.update(static_cast<double>(s.now() - before.at) / kCyclesPerSecond);
    }
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    s.board().cpu().set_observer(nullptr);
    const Snapshot after = snapshot(s, timeline);
    recorder.finish(s.board().cpu().core_cycles());
    progress.end();

    // Let the last record of the window finish and the next sample fall due.
    s.run_to(after.at + run.period + 20 * kCyclesPerMs);

    run.window = after.at - before.at;
    run.faults = after.faults - before.faults;
    run.idle_cycles = after.stats.idle_cycles - before.stats.idle_cycles;
    run.instructions = after.stats.instructions - before.stats.instructions;
    run.msp_lowest = s.board().cpu().stats().msp_lowest;
    for (unsigned n = 1; n < kExceptionSlots; ++n) {
        const Cycle c = after.stats.exception_cycles[n] - before.stats.exception_cycles[n];
        const std::uint64_t e = after.stats.exception_entries[n] - before.stats.exception_entries[n];
        if (c != 0 || e != 0) {
            run.exceptions.push_back({n, exception_name(n), c, e});
        }
    }
    for (const auto& f : f401emu::insight::function_costs(recorder)) {
        run.profile.push_back({f.symbol.empty() ? f.name : f.symbol, f.instructions, f.cycles});
    }
    std::stable_sort(run.profile.begin(), run.profile.end(),
                     [](const FunctionShare& a, const FunctionShare& b) { return a.instructions > b.instructions; });

    for (Cycle t : timeline.sample_events()) {
        run.samples += t >= before.at && t < after.at ? 1 : 0;
    }
    for (auto& r : timeline.records()) {
        if (r.sample_ready && *r.sample_ready >= before.at && *r.sample_ready < after.at) {
            run.records.push_back(std::move(r));
        }
    }
    if (run.records.empty()) {
        throw BenchError(what + ": no record answered a sample in the measured window");
    }
    return run;
}

}  // namespace f401bench
