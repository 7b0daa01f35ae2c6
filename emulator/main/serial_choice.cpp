#include "serial_choice.h"

#include "number.h"

#include <stdexcept>
#include <string>

namespace f401emu {

SerialSpec parse_serial_spec(std::string_view text)
{
    if (text == "stdio") {
        return {SerialSpec::Kind::Stdio, 0};
    }
    if (text == "pty") {
        return {SerialSpec::Kind::Pty, 0};
    }
    if (text.starts_with("tcp:")) {
        const auto port = parse_unsigned(text.substr(4));
        if (!port || *port > 65535) {
            throw std::invalid_argument("'" + std::string(text) +
                                        "': the TCP port must be a number from 0 to 65535 (0 picks a free one)");
        }
        return {SerialSpec::Kind::Tcp, static_cast<std::uint16_t>(*port)};
    }
    throw std::invalid_argument("'" + std::string(text) + "' is not a serial endpoint (stdio, pty or tcp:PORT)");
}

}  // namespace f401emu
