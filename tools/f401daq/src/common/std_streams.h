// A program started with standard input, output or error closed hands that descriptor number
// to the next file it opens: the serial port would then get the CSV rows, or the messages.
#pragma once

namespace f401daq {

// Puts /dev/null on each standard descriptor that is closed: read-only for output, so that a
// write to a closed standard output still fails (the CSV writer says it is closed).
void guard_standard_streams();

}  // namespace f401daq
