// Line and branch coverage of the image in the lcov tracefile format (geninfo's), which
// `lcov -a` merges and genhtml renders.
//
// A line's count is how often it ran: in each copy of the line's code (the function, and
// every place it was inlined) the count of its instruction that ran most, summed over the
// copies. Each conditional branch of the code gives two branch entries on its source line:
// taken (0) and not taken (1), "-" when the branch never ran; the n-th branch of a line in
// one copy and the n-th in another are the same branch of the source and are summed.
#pragma once

#include "recorder.h"
#include "source_map.h"

#include <cstdint>
#include <ostream>
#include <string>

namespace f401emu::insight {

struct CoverageTotals {
    std::uint64_t lines = 0, lines_hit = 0;
    std::uint64_t branches = 0, branches_hit = 0;
    std::uint64_t functions = 0, functions_hit = 0;
};

// `test` names the run in the tracefile (TN:); characters other than letters, digits and
// '_' become '_'. Only the source files found on this machine are in it (the image's own:
// the C library's are named by the paths of the machine it was built on, which genhtml
// cannot read), unless `all_sources`.
CoverageTotals write_lcov(const Recorder& rec, const SourceMap& map, const std::string& test, std::ostream& out,
                          bool all_sources = false);

}  // namespace f401emu::insight
