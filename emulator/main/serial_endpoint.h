// The far end of the board's serial line: this process's standard input and output, a
// pseudo-terminal, or a TCP client on 127.0.0.1. The run loop hands over what the board sent
// after each slice and asks for what arrived; nothing here knows about the board.
#pragma once

#include "serial_choice.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace f401emu {

class SerialEndpoint {
public:
    virtual ~SerialEndpoint() = default;

    // Bytes the board transmitted. Kept until the peer takes them; dropped when no peer is
    // attached (an idle wire), as a pty with no program on it or a TCP port with no client.
    virtual void send(std::string_view bytes) = 0;

    // Waits up to `timeout` for input (a signal ends the wait early), writes what the peer
    // will take, accepts or notices peers coming and going, and returns the bytes received:
    // at most `max_receive` of them. With 0 nothing is read, so what the peer sends waits in
    // the kernel's buffer and a writing peer is held back, as a USB serial adapter whose
    // buffer is full holds back the program writing to it.
    virtual std::string exchange(std::chrono::milliseconds timeout, std::size_t max_receive = kUnlimited) = 0;

    static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

    // Bytes given to send() that the peer has not taken yet.
    virtual std::size_t unsent() const = 0;

    // True once the output can never be written again (standard output closed by its reader).
    virtual bool output_closed() const { return false; }

    // A peer is attached (always true for standard I/O).
    virtual bool connected() const = 0;

    // True once no input can ever come again (standard input at its end).
    virtual bool input_ended() const { return false; }
};

// Opens the endpoint and says on `where` where it is ("serial on /dev/pts/3"); peers coming
// and going are told on `log`. Throws std::runtime_error when the endpoint cannot be opened
// (a port in use, no ptys).
std::unique_ptr<SerialEndpoint> open_serial_endpoint(const SerialSpec& spec, std::ostream& where, std::ostream& log);

std::unique_ptr<SerialEndpoint> open_stdio_endpoint(int in_fd, int out_fd);
// `path_out` receives the slave's path.
std::unique_ptr<SerialEndpoint> open_pty_endpoint(std::string& path_out);
// `port_out` receives the port listened on (useful with port 0).
std::unique_ptr<SerialEndpoint> open_tcp_endpoint(std::uint16_t port, std::uint16_t& port_out, std::ostream& log);

}  // namespace f401emu
