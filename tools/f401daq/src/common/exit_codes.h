#pragma once

namespace f401daq {

// 0 success, 1 a failure at run time (port, board, file, gnuplot), 2 a wrong command line,
// 130 ended by Ctrl-C or SIGTERM during a capture (the rows received are kept).
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

}  // namespace f401daq
