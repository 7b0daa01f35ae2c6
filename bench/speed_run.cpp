#include "speed_run.h"

#include "session.h"
#include "mode.h"

#include <chrono>

namespace f401bench {

namespace {

SpeedRun run_once(const std::string& image, unsigned rate, double seconds, Progress& progress, bool debug_image)
{
    SpeedRun run;
    run.rate = rate;
    run.debug_image = debug_image;
    run.what = rate == 0 ? "idle (no command)" : "ADC mode at " + std::to_string(rate) + " records/s";
    if (debug_image) {
        run.what += ", debug image";
    }
    Session s(image);
    if (rate != 0) {
        s.command("fvz=" + std::to_string(rate));
        s.command(mode_command(Mode::Adc));
    }
    const std::uint64_t sent_before = s.board().bytes_sent();
    const f401emu::CpuStats before = s.board().cpu().stats();
    const Cycle start = s.now();
    const Cycle end = start + static_cast<Cycle>(seconds * kCyclesPerSecond);
    // Slices long enough that the loop around the board costs nothing beside it.
    const Cycle slice = kCyclesPerSecond;
    progress.begin("emulator speed, " + run.what, seconds);
    const auto wall_start = std::chrono::steady_clock::now();
    while (s.now() < end) {
        s.run_to(std::min(end, s.now() + slice));
        progress.update(static_cast<double>(s.now() - start) / kCyclesPerSecond);
    }
    run.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    progress.end();
    run.simulated_seconds = static_cast<double>(s.now() - start) / kCyclesPerSecond;
    run.bytes_sent = s.board().bytes_sent() - sent_before;
    const f401emu::CpuStats& after = s.board().cpu().stats();
    run.msp_lowest = after.msp_lowest;
    run.instructions = after.instructions - before.instructions;
    run.blocks = after.blocks - before.blocks;
    run.blocks_cut = after.blocks_cut - before.blocks_cut;
    run.engine_runs = after.engine_runs - before.engine_runs;
    for (std::size_t i = 0; i < std::size(after.exception_entries); ++i) {
        run.exceptions += after.exception_entries[i] - before.exception_entries[i];
    }

    // A streaming run that streams nothing measures the idle loop instead.
    const double expected = rate * run.simulated_seconds * 14.0;
    if (rate != 0 && static_cast<double>(run.bytes_sent) < 0.9 * expected) {
        throw BenchError(run.what + ": only " + std::to_string(run.bytes_sent) + " bytes sent in " +
                         std::to_string(run.simulated_seconds) + " s simulated, expected at least " +
                         std::to_string(static_cast<std::uint64_t>(expected)));
    }
    if (rate == 0 && run.bytes_sent != 0) {
        throw BenchError(run.what + ": the idle image sent " + std::to_string(run.bytes_sent) + " bytes");
    }
    return run;
}

}  // namespace

SpeedRun run_speed(const std::string& image, unsigned rate, double seconds, Progress& progress, bool debug_image,
                   unsigned repeats)
{
    SpeedRun best = run_once(image, rate, seconds, progress, debug_image);
    for (unsigned i = 1; i < repeats; ++i) {
        SpeedRun r = run_once(image, rate, seconds, progress, debug_image);
        if (r.ratio() > best.ratio()) {
            best = r;
        }
    }
    return best;
}

}  // namespace f401bench
