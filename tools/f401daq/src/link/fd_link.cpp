#include "link/fd_link.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

namespace f401daq {

std::size_t FdLink::read(char* buf, std::size_t cap, std::chrono::milliseconds timeout)
{
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0) {
        if (errno == EINTR) {
            return 0;  // a signal (Ctrl-C); the caller looks at its flag
        }
        throw LinkLost(name_ + ": " + std::strerror(errno));
    }
    if (r == 0) {
        return 0;
    }
    if ((p.revents & POLLIN) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        throw LinkLost(name_ + " hung up");
    }
    long n = ::read(fd_, buf, cap);
    if (n > 0) {
        return static_cast<std::size_t>(n);
    }
    if (n == 0) {
        throw LinkLost(name_ + " closed");
    }
    if (errno == EAGAIN || errno == EINTR) {
        return 0;
    }
    // EIO: a pty whose other side closed, a USB port that was unplugged.
    throw LinkLost(name_ + ": " + std::strerror(errno));
}

long FdLink::write_some(const char* p, std::size_t n) { return ::write(fd_, p, n); }

void FdLink::write(std::string_view bytes)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!bytes.empty()) {
        long n = write_some(bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            throw LinkLost(name_ + ": " + std::strerror(errno));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw LinkLost(name_ + " takes no more data (nobody reads the other end?)");
        }
        pollfd pfd{fd_, POLLOUT, 0};
        ::poll(&pfd, 1, 50);
    }
}

void FdLink::drain(std::chrono::milliseconds timeout)
{
    // TIOCOUTQ (SIOCOUTQ on a socket): bytes written but not yet sent by the port, or not yet
    // acknowledged by the peer. tcdrain() would wait for ever on a pty nobody reads.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int pending = 0;
    while (::ioctl(fd_, TIOCOUTQ, &pending) == 0 && pending > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void discard_input(Link& link, std::chrono::milliseconds quiet, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        if (link.read(buf, sizeof buf, quiet) == 0) {
            return;
        }
    }
}

}  // namespace f401daq
