#pragma once
// Command line of f401soak.
#include <cstdint>
#include <optional>
#include <string>

namespace soak {

struct Options {
    double seconds = 600;  // simulated
    std::uint64_t seed = 1;
    std::uint32_t rate = 500;    // the "fvz=" argument of the stream
    std::size_t backToBack = 0;  // lines; 0 runs the soak
    std::string elf;
    std::string traceFile;  // every serial and sample event with its time, or empty
    bool quiet = false;
};

// Parses argv; on a bad option prints what was wrong and the usage to stderr and returns
// nothing (`exitCode` 2), on --help prints the usage to stdout (`exitCode` 0).
std::optional<Options> parseOptions(int argc, char** argv, const std::string& defaultElf, int& exitCode);

}  // namespace soak
