// One run of the emulated board as the command line asked for it: the image booted, the
// serial endpoint attached, the script and the analogue source applied, time paced or not,
// until --stop-after, a signal or a failure; then the report.
#pragma once

#include "options.h"

#include <ostream>

namespace f401emu {

// Returns the exit status. Diagnostics go to `err`.
int run_board(const Options& options, std::ostream& err);

// SIGINT and SIGTERM end the run cleanly at the next slice; a second one ends the process.
void install_stop_signals();
bool stop_requested();

}  // namespace f401emu
