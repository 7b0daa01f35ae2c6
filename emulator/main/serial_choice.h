// Where the board's USART2 goes: "stdio", "pty" or "tcp:PORT".
#pragma once

#include <cstdint>
#include <string_view>

namespace f401emu {

struct SerialSpec {
    enum class Kind { Stdio, Pty, Tcp } kind = Kind::Stdio;
    std::uint16_t port = 0;  // tcp: 0 picks a free port
};

// Throws std::invalid_argument saying what is accepted.
SerialSpec parse_serial_spec(std::string_view text);

}  // namespace f401emu
