// What the live page may ask of f401daq view, checked before anything reaches the board: the
// board's own command keywords with a value that is a plain whole number in its range, and
// the address the page is served on.
#pragma once

#include "protocol/firmware_protocol.h"

#include <cstdint>
#include <optional>
#include <string>

namespace f401daq {

// One command from the page: "adc", "start", "stop", "tim_rst" (no value), "fvz" (1..500) or
// "fper" (1..10). `value` is the text as the page sent it.
struct CommandRequest {
    std::string command;
    std::optional<std::string> value;
};

struct CheckedCommand {
    std::string line;   // the line for the board ("fvz=100"); "" when refused
    std::string error;  // why it was refused, naming the allowed values
    bool ok() const { return error.empty(); }
};

// Refuses unknown keywords, a value where none belongs, a missing value, anything but
// decimal digits (no sign, space, fraction or unit: the board would read "50Hz" as 50, and
// the page must not send what the user did not mean), and values out of the board's range.
CheckedCommand check_command_request(const CommandRequest& req);

// --listen HOST:PORT, [V6]:PORT or PORT (on 127.0.0.1). HOST is a numeric address or
// "localhost"; PORT 0 picks a free port.
struct ListenAddress {
    std::string host;  // numeric, without brackets
    int port = 0;
    bool loopback = true;
    bool v6 = false;
};
// Throws std::invalid_argument naming the option and what is wrong.
ListenAddress parse_listen_address(const std::string& text);

// "http://127.0.0.1:8080/", "http://[::1]:8080/"; a wildcard address is shown as loopback.
std::string page_url(const ListenAddress& a, int bound_port);

}  // namespace f401daq
