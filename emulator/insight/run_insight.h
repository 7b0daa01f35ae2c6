// Coverage and profile of one board run, as the command-line program and the tests ask for
// them: a tracefile and/or a callgrind file written when the run ends.
#pragma once

#include "lcov.h"
#include "recorder.h"
#include "source_map.h"

#include <memory>
#include <string>

namespace f401emu::insight {

struct InsightFiles {
    std::string coverage;      // lcov tracefile, none when empty
    std::string profile;       // callgrind file, none when empty
    std::string test_name;     // the tracefile's TN:
    std::string command;       // the profile's cmd:
    bool all_sources = false;  // the tracefile with sources not on this machine too
    // The tracefile is the test suite's ($F401_COVERAGE_DIR), not asked for by the user: a
    // failure to write it is kept for suite_error(), and fails nothing.
    bool coverage_for_suite = false;
};

class RunInsight {
public:
    // Reads the image's debug information and starts following the CPU at cycle `now`.
    // Throws std::runtime_error naming the image when its DWARF cannot be read.
    RunInsight(Cpu& cpu, const std::string& image, InsightFiles files, Cycle now);
    ~RunInsight();
    RunInsight(const RunInsight&) = delete;
    RunInsight& operator=(const RunInsight&) = delete;

    // Stops following the CPU at cycle `end` and writes the files, each whether or not the
    // other could be. Throws std::runtime_error naming each file asked for that cannot be
    // written. Returns the coverage totals (zero without --coverage).
    CoverageTotals finish(Cycle end);
    // Why the suite's tracefile could not be written (empty when it was, or is none).
    const std::string& suite_error() const { return suite_error_; }
    // While the board re-executes its past for the debugger: what runs then is not counted
    // (the present is put back as it was, and the counting goes on from there).
    void pause(bool on);

    const Recorder& recorder() const { return *recorder_; }
    const SourceMap& source_map() const { return map_; }

private:
    Cpu& cpu_;
    InsightFiles files_;
    SourceMap map_;
    std::unique_ptr<Recorder> recorder_;
    bool attached_ = false;
    std::string suite_error_;
};

}  // namespace f401emu::insight
