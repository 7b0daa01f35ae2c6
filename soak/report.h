#pragma once
// The figures of a run as a table on standard output.
#include <cstdint>
#include <string>
#include <vector>

#include "stream_checker.h"

namespace soak {

struct RunFigures {
    Figures stream;
    double simulatedSeconds = 0;
    double wallSeconds = 0;
    std::uint64_t unclaimed = 0;
    std::uint64_t storesOutside = 0;
    std::uint32_t stackUsed = 0;
    std::uint32_t stackReserve = 0;
    bool stackBeyondReserve = false;
    std::string stopped;           // why the run ended early, or the trap it ended in
    std::size_t linesPlanned = 0;  // back-to-back only
    std::size_t linesNotShown = 0;

    std::uint64_t failures() const
    {
        return stream.failures() + unclaimed + storesOutside + (stackBeyondReserve ? 1 : 0) +
               (stopped.empty() ? 0 : 1) + linesNotShown;
    }
};

void printFigures(const RunFigures& f, const std::string& title);
void printProblems(const std::vector<std::string>& problems, const char* heading);

}  // namespace soak
