// Emulator speed: simulated seconds per wall second with nothing but the board attached (no
// trace), idle (booted, no command: the firmware stays in STATE_OFF) and streaming; and
// streaming with a debugger attached to the board's GDB server, set no breakpoint or
// watchpoint, and the board continued, the server polled between slices as f401emu does.
#pragma once

#include "progress.h"

#include <cstdint>
#include <string>
#include <vector>

namespace f401bench {

struct SpeedRun {
    std::string what;
    unsigned rate = 0;  // records per second, 0 for idle
    double simulated_seconds = 0;
    double wall_seconds = 0;
    std::uint64_t bytes_sent = 0;  // during the measured time
    std::uint32_t msp_lowest = 0;
    bool debugger = false;     // a debugger attached through the GDB server
    bool debug_image = false;  // the -O0 build of the same sources
    bool public_api = false;   // f401emu --engine-patches off, timed as a whole process
    // What the core did in the measured time: the costs behind the ratio.
    std::uint64_t instructions = 0;
    std::uint64_t blocks = 0;
    std::uint64_t blocks_cut = 0;
    std::uint64_t engine_runs = 0;
    std::uint64_t exceptions = 0;

    double ratio() const { return wall_seconds > 0 ? simulated_seconds / wall_seconds : 0; }
};

struct SpeedCase {
    std::string image;
    unsigned rate = 0;
    bool debugger = false;
    bool debug_image = false;
};
struct SpeedOutcome {
    bool measured = false;
    SpeedRun best;      // when measured
    std::string error;  // when not: why its first failing run could not be measured
};
// Every case `repeats` times, the cases in turn (A B C, A B C, ...): a spell of load on the
// shared machine then slows one run of each case rather than every run of one. Each figure
// is its case's best run (the machine's load only ever slows a run down). A run that cannot
// be measured (or, streaming, sends far too little) fails its case, which is not run again.
std::vector<SpeedOutcome> run_speed_cases(const std::vector<SpeedCase>& cases, double seconds, Progress& progress,
                                          unsigned repeats);

// The stream at `rate` records/s on the engine's public API alone: the engine's mode is the
// process's, so `f401emu` (the program beside this one) runs it with --engine-patches off,
// flat out, and its whole run is timed; the best of `repeats`.
SpeedOutcome run_public_api_stream(const std::string& f401emu, const std::string& image, unsigned rate, double seconds,
                                   unsigned repeats);

}  // namespace f401bench
