// Sending command lines, and the configuration sequence that starts a capture.
#pragma once

#include "link/link.h"
#include "protocol/firmware_protocol.h"

#include <string_view>

namespace f401daq {

struct BoardConfig {
    Mode mode = Mode::Adc;
    int rate = kRateAfterReset;
    int table_hz = kTableHzAfterReset;
    bool reset_time = false;
};

// Writes the line and its CR, waits for it to leave and then a little more: bytes that reach
// the board while it handles a completed line are dropped with that line, so a command sent
// directly behind another could lose its first characters.
void send_line(Link& link, std::string_view line);

// "stop"; what was still streaming is dropped; "fvz=N", "fper=N", "tim_rst" (with
// reset_time), input dropped again; then "adc" or "start". The records that follow belong to
// the new configuration. Returns when the start line was written: the zero of host time.
std::chrono::steady_clock::time_point configure_board(Link& link, const BoardConfig& config);

}  // namespace f401daq
