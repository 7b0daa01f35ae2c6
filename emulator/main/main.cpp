// f401emu: boots a Nucleo-F401RE firmware image on the emulated board.
#include "options.h"
#include "runner.h"

#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto parsed = f401emu::parse_command_line(args, std::cout, std::cerr);
    if (parsed.exit_code) {
        return *parsed.exit_code;
    }
    f401emu::install_stop_signals();
    return f401emu::run_board(parsed.options, std::cerr);
}
