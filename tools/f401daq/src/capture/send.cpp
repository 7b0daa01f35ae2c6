#include "capture/send.h"

#include "capture/configure.h"
#include "common/exit_codes.h"
#include "link/link.h"
#include "link/port_address.h"

#include <cstdio>

namespace f401daq {

int run_send(const SendOptions& o)
{
    PortSpec spec;
    try {
        spec = parse_port_spec(o.port);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq send: %s\n", e.what());
        return kExitUsage;
    }
    for (const auto& line : o.lines) {
        std::string why = unsendable_reason(line);
        if (!why.empty()) {
            std::fprintf(stderr, "f401daq send: the line '%s' %s; nothing was sent\n", line.c_str(), why.c_str());
            return kExitUsage;
        }
    }
    std::unique_ptr<Link> link;
    try {
        link = open_link(spec);
    } catch (const OpenError& e) {
        std::fprintf(stderr, "f401daq send: %s\n", e.what());
        return kExitFailure;
    }
    for (const auto& line : o.lines) {
        std::string warning = ignored_reason(line);
        if (!warning.empty()) {
            std::fprintf(stderr, "f401daq send: warning: %s\n", warning.c_str());
        }
        try {
            send_line(*link, line);
        } catch (const LinkLost& e) {
            std::fprintf(stderr, "f401daq send: lost %s while sending '%s': %s\n", spec.text.c_str(), line.c_str(),
                         e.what());
            return kExitFailure;
        }
    }
    try {
        link->finish_sending(std::chrono::milliseconds(500));
    } catch (const LinkLost& e) {
        std::fprintf(stderr, "f401daq send: %s\n", e.what());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace f401daq
