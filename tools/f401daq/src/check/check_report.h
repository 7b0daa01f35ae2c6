// The acceptance run's JSON report: every check with its figures, the port, the host time and
// a place for the firmware's build identification, so that a run on a real board can go with
// a bug report.
#pragma once

#include "check/check_row.h"

#include <optional>
#include <string>
#include <vector>

namespace f401daq::check {

struct RunInfo {
    std::string port;
    bool quick = false;
    std::string started_utc;    // ISO 8601
    std::string started_local;  // ISO 8601 with the offset
    double host_seconds = 0;
    double board_seconds = 0;     // device time the checks used
    double streamed_seconds = 0;  // device time the board streamed in all
    double board_limit_seconds = 0;
    std::optional<double> adc_volts;
    std::optional<double> adc_tolerance;
    std::string error;  // why the run stopped early; "" when it ran to the end
};

std::string report_json(const RunInfo& info, const std::vector<CheckRow>& rows);

// Writes FILE.partial, then renames it to FILE. Throws std::runtime_error with the path.
void write_report(const std::string& path, const std::string& text);

// "" when the report can be written there, else what is wrong (the folder does not exist,
// the path is a folder).
std::string report_path_problem(const std::string& path);

}  // namespace f401daq::check
