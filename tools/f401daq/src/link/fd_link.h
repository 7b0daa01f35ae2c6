// A link over one file descriptor, polled for reading and writing. Serial devices, ptys and
// sockets differ only in how they are opened and closed.
#pragma once

#include "link/link.h"

namespace f401daq {

class FdLink : public Link {
public:
    FdLink(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    std::size_t read(char* buf, std::size_t cap, std::chrono::milliseconds timeout) override;
    void write(std::string_view bytes) override;
    void drain(std::chrono::milliseconds timeout) override;

protected:
    // send() with MSG_NOSIGNAL for sockets, so that a dropped peer is an error, not SIGPIPE.
    virtual long write_some(const char* p, std::size_t n);
    int fd_;
    std::string name_;
};

}  // namespace f401daq
