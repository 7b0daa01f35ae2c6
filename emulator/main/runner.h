// One run of the emulated board as the command line asked for it: the image booted, the
// serial endpoint attached, the script and the analogue source applied, time paced or not,
// until --stop-after, a signal or a failure; then the report.
#pragma once

#include "options.h"
#include "stop_signals.h"

#include <ostream>

namespace f401emu {

// Returns the exit status. Diagnostics go to `err`.
int run_board(const Options& options, std::ostream& err);

}  // namespace f401emu
