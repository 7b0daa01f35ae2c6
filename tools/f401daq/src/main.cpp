// f401daq: from "plugged in" to a CSV file and a plot in one command.
#include "capture/plot.h"
#include "cli/cli_options.h"
#include "common/exit_codes.h"
#include "common/interrupt.h"
#include "common/std_streams.h"
#include "link/port_list.h"
#include "view/view.h"

#include <cstdio>

using namespace f401daq;

int main(int argc, char** argv)
{
    guard_standard_streams();
    Command cmd;
    int code = parse_command_line(argc, argv, cmd);
    if (code >= 0) {
        return code;
    }
    install_interrupt_handlers();
    switch (cmd.which) {
    case Command::Which::Ports: std::fputs(format_ports(list_ports()).c_str(), stdout); return kExitOk;
    case Command::Which::Capture: return run_capture(cmd.capture);
    case Command::Which::Plot:
        try {
            plot_csv(cmd.plot.csv, cmd.plot.output);
            return kExitOk;
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "f401daq plot: %s\n", e.what());
            return kExitUsage;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "f401daq plot: %s\n", e.what());
            return kExitFailure;
        }
    case Command::Which::Send: return run_send(cmd.send);
    case Command::Which::Monitor: return run_monitor(cmd.monitor);
    case Command::Which::Check: return run_check(cmd.check);
    case Command::Which::View: return run_view(cmd.view);
    case Command::Which::None: break;
    }
    return kExitUsage;
}
