// The cycle profile in the callgrind format (callgrind_annotate, KCachegrind): per function
// and source line the cycles and instructions spent there (exclusive), and the calls with
// their counts and inclusive costs. An interrupt entry is a call from the function it
// interrupted, at the instruction it came before, into the handler; its entry and return
// cycles belong to the handler. The costs add up to the recorded span of simulated time:
// busy, idle and asleep.
#pragma once

#include "recorder.h"
#include "source_map.h"

#include <ostream>
#include <string>

namespace f401emu::insight {

void write_callgrind(const Recorder& rec, const SourceMap& map, const std::string& command, std::ostream& out);

// Per function: exclusive cycles and instructions, most cycles first (what f401bench shows).
struct FunctionCost {
    std::string name;
    std::string symbol;
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
};
std::vector<FunctionCost> function_costs(const Recorder& rec);

}  // namespace f401emu::insight
