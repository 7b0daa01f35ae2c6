// The byte link to the board: a serial device (USB virtual COM port, pty) or a TCP socket
// to the emulated board. Reads wait with a timeout; a link that goes away (unplugged board,
// closed pty, dropped connection) throws LinkLost so that the caller can wait for it.
#pragma once

#include "link/link_errors.h"
#include "link/port_address.h"
#include "link/port_identity.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace f401daq {

class Link {
public:
    virtual ~Link() = default;
    // Returns the bytes that arrived within `timeout` (0 when none did). Throws LinkLost.
    virtual std::size_t read(char* buf, std::size_t cap, std::chrono::milliseconds timeout) = 0;
    // Throws LinkLost.
    virtual void write(std::string_view bytes) = 0;
    // Waits, up to `timeout`, until the bytes written have left the host.
    virtual void drain(std::chrono::milliseconds timeout) = 0;
    // Ends the sending side and waits, up to `timeout`, for the board's side to have taken
    // everything; throws LinkLost when it is clear that nothing reached the board (the
    // emulated board's endpoint turned this client away). Nothing to wait for on a tty.
    virtual void finish_sending(std::chrono::milliseconds /*timeout*/) {}
    // The serial device this link was opened on; nothing for TCP.
    virtual std::optional<PortIdentity> identity() const { return std::nullopt; }
};

// Throws OpenError with a message that says what to do.
std::unique_ptr<Link> open_link(const PortSpec& spec);
std::unique_ptr<Link> open_serial_link(const std::string& path);
std::unique_ptr<Link> open_tcp_link(const std::string& host, std::uint16_t port, const std::string& text);

// Reads and drops what arrives until the line has been quiet for `quiet`, at most `limit`.
void discard_input(Link& link, std::chrono::milliseconds quiet, std::chrono::milliseconds limit);

}  // namespace f401daq
