// Ctrl-C and SIGTERM end a capture or a monitor in an orderly way: the board is told "stop"
// and the rows received so far are kept. A broken pipe is an error on the write, not a kill.
#pragma once

namespace f401daq {

void install_interrupt_handlers();
bool interrupted();

}  // namespace f401daq
