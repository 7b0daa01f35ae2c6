// The command line of f401bench.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace f401bench {

struct Options {
    std::string image;
    unsigned records = 1000;    // measured per mode and rate
    double speed_seconds = 60;  // simulated, per emulator-speed run
    std::string json;           // empty: no JSON file
    unsigned top = 10;          // functions in each profile
    bool progress = true;
    std::string debug_image;     // the same sources built with -O0: speed runs only
    unsigned speed_repeats = 5;  // each speed figure is the best of this many runs
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitNotMeasured = 1;
inline constexpr int kExitUsage = 2;

struct ParsedOptions {
    Options options;
    std::optional<int> exit_code;  // set when the program should end now (help or a usage error)
};

// Help goes to `out`, errors to `err`.
ParsedOptions parse_options(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace f401bench
