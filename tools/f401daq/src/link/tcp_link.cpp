// The emulated board's TCP endpoint: one client at a time, plain bytes both ways.
#include "link/fd_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

namespace f401daq {

namespace {

constexpr std::string_view kBusyPrefix = "f401emu: busy: ";

class TcpLink : public FdLink {
public:
    using FdLink::FdLink;
    ~TcpLink() override
    {
        if (!finished_) {
            wind_down(std::chrono::milliseconds(200));
        }
        ::close(fd_);
    }

    void finish_sending(std::chrono::milliseconds timeout) override
    {
        finished_ = true;
        if (wind_down(timeout).rfind(kBusyPrefix, 0) == 0) {
            // Let in late, told to go: the board never saw a byte of ours.
            throw LinkLost(name_ +
                           " is in use: the board's endpoint turned this client away (one client at a time); "
                           "nothing reached the board");
        }
    }

protected:
    long write_some(const char* p, std::size_t n) override { return ::send(fd_, p, n, MSG_NOSIGNAL); }

private:
    // Half-closes and reads what is still coming until the other side closes, so that the
    // close does not reset the connection while the board's side has yet to read our last
    // command. Returns the first bytes that came.
    std::string wind_down(std::chrono::milliseconds timeout)
    {
        ::shutdown(fd_, SHUT_WR);
        std::string first;
        char buf[4096];
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                break;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                break;
            }
            if (first.size() < 256) {
                first.append(buf, static_cast<std::size_t>(std::min<ssize_t>(n, 256)));
            }
        }
        return first;
    }

    bool finished_ = false;
};

// Connects without blocking for longer than `timeout`; returns 0 or an errno value.
int connect_within(int fd, const sockaddr* addr, socklen_t len, int timeout_ms)
{
    if (::connect(fd, addr, len) == 0) {
        return 0;
    }
    if (errno != EINPROGRESS) {
        return errno;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r == 0) {
        return ETIMEDOUT;
    }
    int err = 0;
    socklen_t elen = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
    return err;
}

// The board's endpoint takes one client at a time: a second one is told "f401emu: busy: ..."
// and closed. The connection itself succeeds either way, so the first moments decide: the
// endpoint looks at new connections every few tens of milliseconds, even while the board is
// halted. Whatever else arrives (records of a board that streams) stays for the reader.
constexpr int kBusyProbeMs = 250;

void refuse_if_busy(int fd, const std::string& where)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyProbeMs);
    std::string seen;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return;
        }
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return;
        }
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_PEEK);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n > 0) {
            seen.assign(buf, static_cast<std::size_t>(n));
            std::size_t common = std::min(seen.size(), kBusyPrefix.size());
            if (seen.compare(0, common, kBusyPrefix.substr(0, common)) != 0) {
                return;  // the board's own bytes
            }
            std::size_t eol = seen.find_first_of("\r\n");
            if (seen.size() >= kBusyPrefix.size() && eol != std::string::npos) {
                std::string why = seen.substr(kBusyPrefix.size(), eol - kBusyPrefix.size());
                throw OpenError(OpenError::Kind::Busy, where + " is in use: " + why +
                                                           "; close that client (f401daq view, a terminal such as "
                                                           "nc or telnet, another f401daq) first");
            }
            if (seen.size() == sizeof buf) {
                return;
            }
            // A part of the line so far: wait for the rest.
            ::poll(&p, 1, 10);
            continue;
        }
        // Closed (or reset) before a byte came: another client holds the line.
        throw OpenError(
            OpenError::Kind::Busy,
            where +
                " is in use: it closed the connection at once, as the board's endpoint does while "
                "another client (f401daq view, a terminal, another f401daq) holds it (one client at a time); "
                "close that one first");
    }
}

}  // namespace

std::unique_ptr<Link> open_tcp_link(const std::string& host, std::uint16_t port, const std::string& text)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        throw OpenError(OpenError::Kind::NotFound,
                        "--port " + text + ": cannot find host '" + host + "' (" + ::gai_strerror(gai) + ")");
    }
    int last_err = ECONNREFUSED;
    bool only_ipv6 = true;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        only_ipv6 = only_ipv6 && a->ai_family == AF_INET6;
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last_err = errno;
            continue;
        }
        last_err = connect_within(fd, a->ai_addr, a->ai_addrlen, 2000);
        if (last_err == 0) {
            ::freeaddrinfo(found);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            try {
                refuse_if_busy(fd, text);
            } catch (...) {
                ::close(fd);
                throw;
            }
            return std::make_unique<TcpLink>(fd, text);
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    std::string where = host.find(':') != std::string::npos ? "[" + host + "]:" + service : host + ":" + service;
    if (only_ipv6 && (last_err == ECONNREFUSED || last_err == EAFNOSUPPORT || last_err == EADDRNOTAVAIL)) {
        // The emulated board's endpoint is IPv4 only.
        throw OpenError(OpenError::Kind::Refused,
                        "nothing listens on " + where + " (" + std::strerror(last_err) +
                            "): the board's TCP endpoint (f401emu --serial tcp:" + service +
                            ") listens on 127.0.0.1 only, not on IPv6; use tcp:127.0.0.1:" + service);
    }
    if (last_err == ECONNREFUSED) {
        throw OpenError(OpenError::Kind::Refused,
                        "connection refused by " + where + ": is f401emu running with --serial tcp:" + service + "?");
    }
    throw OpenError(OpenError::Kind::Other, "cannot connect to " + where + ": " + std::strerror(last_err));
}

}  // namespace f401daq
