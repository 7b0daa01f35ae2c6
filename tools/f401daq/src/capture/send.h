// f401daq send: command lines to the board, each with its CR, paced so that none is lost.
#pragma once

#include <string>
#include <vector>

namespace f401daq {

struct SendOptions {
    std::string port;
    std::vector<std::string> lines;
};

int run_send(const SendOptions& o);

}  // namespace f401daq
