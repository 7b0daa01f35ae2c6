// The --port argument: a device path (/dev/ttyACM0, a pty such as /dev/pts/3) or
// tcp:HOST:PORT for the emulated board's TCP endpoint (tcp:PORT means 127.0.0.1).
#pragma once

#include <cstdint>
#include <string>

namespace f401daq {

struct PortSpec {
    enum class Kind { Device, Tcp };
    Kind kind = Kind::Device;
    std::string text;  // as the user wrote it, for messages
    std::string path;  // Device
    std::string host;  // Tcp
    std::uint16_t tcp_port = 0;
};

// Throws std::invalid_argument with a message naming what is wrong.
PortSpec parse_port_spec(const std::string& text);

}  // namespace f401daq
