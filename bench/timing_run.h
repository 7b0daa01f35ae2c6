// One timing run: the image streaming records in one mode at one rate, measured over a
// window of whole sample periods in steady state (the first records after switching on are
// left out: the first one answers a sample that may have waited since start-up).
#pragma once

#include "mode.h"
#include "progress.h"
#include "record_timeline.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace f401bench {

struct ExceptionShare {
    unsigned number = 0;  // exception number: 15 SysTick, 16 + IRQ for device interrupts
    std::string name;
    Cycle cycles = 0;  // in the window, nested time excluded
    std::uint64_t entries = 0;
};

// One function's share of the window, from the board's execution profile.
struct FunctionShare {
    std::string name;  // the linker's symbol (or the address where none holds the code)
    std::uint64_t instructions = 0;
    std::uint64_t cycles = 0;  // exclusive: its own instructions, with idle time in its loops
};

struct TimingRun {
    Mode mode = Mode::Adc;
    unsigned rate = 0;                  // records per second
    Cycle period = 0;                   // cycles between samples
    Cycle window = 0;                   // cycles measured
    std::uint64_t samples = 0;          // sample-ready events in the window
    std::vector<RecordTiming> records;  // those answering a sample of the window
    TimelineFaults faults;              // in the window
    Cycle idle_cycles = 0;              // in the detected idle poll, in the window
    std::vector<ExceptionShare> exceptions;
    std::uint64_t instructions = 0;
    std::uint32_t msp_lowest = 0;        // over the whole run, start-up included
    std::vector<FunctionShare> profile;  // per function in the window, most instructions first
    double wall_seconds = 0;             // for the window, with tracing on
};

// `records` sample periods are measured. Throws BenchError when the run cannot be measured.
TimingRun run_timing(const std::string& image, Mode mode, unsigned rate, unsigned records, Progress& progress);

}  // namespace f401bench
