// The serial line on a TCP port of the loopback interface, one client at a time. The board
// runs on while no client is connected; what it sends then is dropped, as on a wire with
// nobody listening. A client that connects while another one is attached is closed at once,
// unless the attached one has sent more than the line takes (a flood, or a client that left
// with its bytes still in flight): then the new client takes the line.
#include "fd_queue.h"
#include "serial_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace {

std::string peer_name(const sockaddr_in& a)
{
    char ip[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

class TcpEndpoint final : public SerialEndpoint {
public:
    TcpEndpoint(std::uint16_t port, std::ostream& log) : log_(log)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener_ < 0) {
            fail("socket", port);
        }
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from other hosts
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            fail("bind", port);
        }
        if (::listen(listener_, 4) != 0) {
            fail("listen", port);
        }
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }

    ~TcpEndpoint() override
    {
        drop_client();
        ::close(listener_);
    }

    std::uint16_t port() const { return port_; }

    void send(std::string_view bytes) override
    {
        if (client_ < 0) {
            return;
        }
        out_.append(bytes);
        flush();
    }

    std::string exchange(std::chrono::milliseconds timeout, std::size_t max_receive) override
    {
        std::string received;
        // While the board takes nothing, the client's bytes stay in the socket; its leaving
        // still shows as POLLRDHUP.
        pollfd fds[2] = {{listener_, POLLIN, 0},
                         {client_, static_cast<short>(max_receive > 0 ? POLLIN : POLLRDHUP), 0}};
        if (client_ >= 0 && !out_.empty()) {
            fds[1].events |= POLLOUT;
        }
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
            return received;
        }
        // The client first: a client that left and came straight back must find its old
        // connection already gone, not be turned away as a second client.
        if (client_ >= 0 && max_receive == 0) {
            held_back_ = true;
        }
        if (client_ >= 0 && (fds[1].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) {
            read_client(received, max_receive);
            if (client_ >= 0 && (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                // The client has left: what it sent beyond the room on the wire goes with it,
                // so that a client that flooded the line does not keep the next one waiting.
                // Its last command (a "stop" before closing) fits and still reaches the board.
                log_ << "f401emu: client " << client_name_ << " disconnected; waiting for the next one\n";
                drop_client();
            }
        }
        if (client_ >= 0 && (fds[1].revents & POLLOUT)) {
            flush();
        }
        if (fds[0].revents & POLLIN) {
            accept_clients();
        }
        return received;
    }

    std::size_t unsent() const override { return out_.size(); }
    bool connected() const override { return client_ >= 0; }

private:
    [[noreturn]] void fail(const char* what, std::uint16_t port)
    {
        const std::string why = std::strerror(errno);
        if (listener_ >= 0) {
            ::close(listener_);
        }
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + what + ": " + why +
                                 "); pick another port, or tcp:0 for a free one");
    }

    void read_client(std::string& received, std::size_t max_receive)
    {
        char buf[4096];
        for (;;) {
            if (received.size() >= max_receive) {
                return;  // more may wait in the socket: still held back
            }
            const ssize_t n = ::recv(client_, buf, std::min(sizeof buf, max_receive - received.size()), 0);
            if (n > 0) {
                received.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                held_back_ = false;  // everything the client sent has been taken
                return;
            }
            log_ << "f401emu: client " << client_name_ << " disconnected; waiting for the next one\n";
            drop_client();
            return;
        }
    }

    void accept_clients()
    {
        for (;;) {
            sockaddr_in addr{};
            socklen_t len = sizeof addr;
            const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            if (client_ >= 0 && held_back_) {
                // The client has sent more than the line takes; it may have left already, its
                // bytes still in flight behind its close. Such a flood does not keep the line:
                // the new client takes it, and the unread bytes are dropped.
                log_ << "f401emu: client " << client_name_ << " sent more than the line takes; it gives way to "
                     << peer_name(addr) << " and its unread bytes are dropped\n";
                drop_client();
            }
            if (client_ >= 0) {
                log_ << "f401emu: turned away " << peer_name(addr) << ": " << client_name_
                     << " is connected (one client at a time)\n";
                turn_away(fd);
                continue;
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // records go out as made
            client_ = fd;
            client_name_ = peer_name(addr);
            log_ << "f401emu: client " << client_name_ << " connected\n";
        }
    }

    void turn_away(int fd)
    {
        const std::string busy =
            "f401emu: busy: " + client_name_ + " is connected to the board's serial line (one client at a time)\r\n";
        (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(fd, SHUT_WR);
        // What it already sent is read away, so that the close does not reset the connection
        // before the client has read why.
        char sink[512];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }

    void flush()
    {
        if (out_.flush(client_, true) == FdQueue::Result::Closed) {
            log_ << "f401emu: client " << client_name_ << " went away; waiting for the next one\n";
            drop_client();
        }
    }

    void drop_client()
    {
        if (client_ >= 0) {
            ::close(client_);
        }
        client_ = -1;
        held_back_ = false;
        out_.clear();
    }

    std::ostream& log_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    int client_ = -1;
    bool held_back_ = false;  // the client has bytes waiting that the board could not take yet
    std::string client_name_;
    FdQueue out_;
};

}  // namespace

std::unique_ptr<SerialEndpoint> open_tcp_endpoint(std::uint16_t port, std::uint16_t& port_out, std::ostream& log)
{
    auto tcp = std::make_unique<TcpEndpoint>(port, log);
    port_out = tcp->port();
    return tcp;
}

}  // namespace f401emu
