// f401daq capture: configure the board, read records until the duration or the count is
// reached, "stop", write the CSV and optionally the plot.
//
// --seconds counts device time (the span the records' timestamps cover), not the host's
// clock, so that a capture means the same on a real board and on an emulated board that runs
// faster than real time. Waiting for the first record, and for a lost port, is on the host's
// clock.
#pragma once

#include "protocol/firmware_protocol.h"

#include <cstdint>
#include <string>

namespace f401daq {

struct CaptureOptions {
    std::string port;
    Mode mode = Mode::Adc;
    int rate = kRateAfterReset;
    int table_hz = kTableHzAfterReset;
    bool reset_time = false;
    double seconds = 0;        // 0: not given
    std::int64_t records = 0;  // 0: not given
    std::string csv;           // "": standard output
    std::string plot;          // "": no plot
    double vref = 3.3;
    double reconnect_timeout = 30;
    double retry_interval = 0.5;  // seconds between tries to reopen a lost port
};

// Records that a capture should bring: the count, or the records that fill `seconds` of
// device time at the rate the board really produces.
std::int64_t expected_records(const CaptureOptions& o);

// Returns the exit code; messages and the summary go to standard error.
int run_capture(const CaptureOptions& o);

}  // namespace f401daq
