#include "link/port_address.h"

#include <stdexcept>

namespace f401daq {

namespace {

std::uint16_t parse_tcp_port(const std::string& s, const std::string& text)
{
    bool digits = !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string::npos;
    long v = digits ? std::stol(s) : 0;
    if (v < 1 || v > 65535) {
        throw std::invalid_argument("--port " + text + ": '" + s +
                                    "' is not a TCP port number (1 to 65535); write tcp:HOST:PORT, e.g. "
                                    "tcp:127.0.0.1:5555");
    }
    return static_cast<std::uint16_t>(v);
}

}  // namespace

PortSpec parse_port_spec(const std::string& text)
{
    PortSpec spec;
    spec.text = text;
    if (text.empty()) {
        throw std::invalid_argument("--port is empty; give a device such as /dev/ttyACM0 or tcp:HOST:PORT");
    }
    if (text.rfind("tcp:", 0) != 0) {
        spec.kind = PortSpec::Kind::Device;
        spec.path = text;
        return spec;
    }
    spec.kind = PortSpec::Kind::Tcp;
    std::string rest = text.substr(4);
    std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        spec.host = "127.0.0.1";
        spec.tcp_port = parse_tcp_port(rest, text);
        return spec;
    }
    spec.host = rest.substr(0, colon);
    if (spec.host.size() >= 2 && spec.host.front() == '[' && spec.host.back() == ']') {
        spec.host = spec.host.substr(1, spec.host.size() - 2);  // [::1]
    }
    if (spec.host.empty()) {
        throw std::invalid_argument("--port " + text + " has no host before the port; write tcp:HOST:PORT");
    }
    spec.tcp_port = parse_tcp_port(rest.substr(colon + 1), text);
    return spec;
}

}  // namespace f401daq
