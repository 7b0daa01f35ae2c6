#include "serial_endpoint.h"

namespace f401emu {

std::unique_ptr<SerialEndpoint> open_serial_endpoint(const SerialSpec& spec, std::ostream& where, std::ostream& log)
{
    switch (spec.kind) {
    case SerialSpec::Kind::Pty: {
        std::string path;
        auto pty = open_pty_endpoint(path);
        where << "f401emu: serial on " << path << " (attach a serial program, e.g. picocom --imap lfcrlf --echo "
              << path << ")" << std::endl;
        return pty;
    }
    case SerialSpec::Kind::Tcp: {
        std::uint16_t port = 0;
        auto tcp = open_tcp_endpoint(spec.port, port, log);
        where << "f401emu: serial on tcp 127.0.0.1:" << port << " (one client at a time)" << std::endl;
        return tcp;
    }
    case SerialSpec::Kind::Stdio: break;
    }
    return open_stdio_endpoint(0, 1);
}

}  // namespace f401emu
