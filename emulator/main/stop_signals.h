// SIGINT and SIGTERM end the run cleanly at the next slice; a second one ends the process.
#pragma once

namespace f401emu {

void install_stop_signals();
bool stop_requested();

}  // namespace f401emu
