// The command line: subcommands ports, capture, plot, send, monitor, check and view, their options and
// the checks that turn a wrong value into a message naming the option and its range.
#pragma once

#include "capture/capture.h"
#include "capture/monitor.h"
#include "capture/send.h"
#include "check/check.h"
#include "view/view_session.h"

#include <CLI/CLI.hpp>
#include <string>

namespace f401daq {

struct PlotArgs {
    std::string csv;
    std::string output;
};

struct Command {
    enum class Which { None, Ports, Capture, Plot, Send, Monitor, Check, View };
    Which which = Which::None;
    CaptureOptions capture;
    PlotArgs plot;
    SendOptions send;
    MonitorOptions monitor;
    CheckOptions check;
    ViewOptions view;
    std::string mode_text = "adc";  // --mode as typed, turned into capture.mode after the parse
};

void setup_cli(CLI::App& app, Command& out);
// Checks that span options: returns "" or the message. Call after a successful parse.
std::string check_command(const Command& c);

// Parses argv; on --help prints it and returns 0 with Which::None; on an error prints the
// message and returns 2. Returns -1 when a command is ready to run.
int parse_command_line(int argc, const char* const* argv, Command& out);

}  // namespace f401daq
