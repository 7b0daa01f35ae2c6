#include "server.h"

#include "board/board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f401emu::gdb {

namespace {

// A debugger that takes no reply for this long is dropped rather than let hold the board.
constexpr int kWriteTimeoutMs = 5000;

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Server::Server(Board& board, std::uint16_t port, bool wait, std::ostream& log) : target_(board), log_(log)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        throw std::runtime_error(std::string("--gdb: cannot open a socket: ") + std::strerror(errno));
    }
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 2) != 0) {
        const int e = errno;
        ::close(listen_fd_);
        throw std::runtime_error("--gdb: cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(e) +
                                 (e == EADDRINUSE ? " (pick another port, or 0 for a free one)" : ""));
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    set_nonblocking(listen_fd_);
    if (wait) {
        target_.halt();
    }
}

Server::~Server()
{
    if (client_ >= 0) {
        ::close(client_);
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
    }
}

void Server::poll(std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {client_, POLLIN, 0}};
    const nfds_t n = client_ >= 0 ? 2 : 1;
    if (::poll(fds, n, static_cast<int>(timeout.count())) <= 0) {
        return;
    }
    // The debugger's own bytes first: a debugger that closed and connects again at once has
    // its close and its new connection seen in the same poll, and the close must come first.
    if (n == 2 && client_ >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        read_client();
    }
    if (fds[0].revents & POLLIN) {
        accept_client();
    }
}

void Server::accept_client()
{
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (client_ >= 0) {
        // The one we have may have gone without its close being read yet.
        read_client();
    }
    if (client_ >= 0) {
        log_ << "f401emu: gdb: a second debugger tried to attach; one at a time (refused)\n";
        ::close(fd);
        return;
    }
    set_nonblocking(fd);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    client_ = fd;
    engaged_ = false;
    held_in_.clear();
    session_ = std::make_unique<Session>(target_);
    // Best effort, without dropping the connection from inside its own session: a failure
    // shows on the reply written after the work.
    session_->send_early([this](std::string_view bytes) {
        if (client_ >= 0) {
            (void)::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
    });
}

void Server::engage()
{
    // The debugger expects a stopped target: the board halts where it stands.
    engaged_ = true;
    halted_before_ = target_.halted();
    session_->set_initial_stop(target_.halted() ? halt_reply_ : "T05");
    target_.halt();
    target_.core().catch_faults(true);
    log_ << "f401emu: gdb: debugger attached; the board is halted\n";
}

void Server::drop_client(const char* why)
{
    ::close(client_);
    client_ = -1;
    const bool spoke = session_ && session_->packets() > 0;
    session_.reset();
    if (!engaged_) {
        return;  // it never sent a byte: nothing changed
    }
    engaged_ = false;
    if (target_.kill_requested()) {
        return;
    }
    if (!spoke) {
        // Bytes but never a packet: no debugger took the board over, so none releases it.
        target_.core().catch_faults(false);
        if (!halted_before_) {
            target_.resume();
        }
        log_ << "f401emu: gdb: a connection " << why << " without sending a packet; the board "
             << (halted_before_ ? "stays halted" : "runs on") << "\n";
        return;
    }
    target_.detach();
    halt_reply_ = target_.locked_up() ? "T0b" : "T05";
    log_ << "f401emu: gdb: debugger " << why << "; the board runs on\n";
}

void Server::set_history(ReverseExecution* history)
{
    target_.set_reverse(history);
    if (history != nullptr) {
        history->set_interrupt_check([this] { return interrupt_pending(); });
    }
}

// During a long move: what the debugger sent meanwhile is kept for its session, and a
// Ctrl-C among it interrupts the move.
bool Server::interrupt_pending()
{
    if (client_ < 0) {
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t got = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) {
            break;  // a close is seen by the next read
        }
        held_in_.append(buf, static_cast<std::size_t>(got));
    }
    const auto at = held_in_.find('\x03');
    if (at == std::string::npos) {
        return false;
    }
    held_in_.erase(at, 1);
    return true;
}

void Server::read_client()
{
    char buf[16384];
    for (;;) {
        std::string_view in;
        std::string held;
        if (!held_in_.empty()) {
            held.swap(held_in_);
            in = held;
        } else {
            const ssize_t got = ::recv(client_, buf, sizeof buf, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                drop_client("disconnected");
                return;
            }
            if (got < 0) {
                return;
            }
            in = std::string_view(buf, static_cast<std::size_t>(got));
        }
        if (!engaged_) {
            engage();
        }
        write_client(session_->receive(in));
        if (client_ < 0) {
            return;
        }
        if (session_->finished()) {
            drop_client(target_.kill_requested() ? "killed the run" : "detached");
            return;
        }
    }
}

void Server::write_client(const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size() && client_ >= 0) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(client_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{client_, POLLOUT, 0};
            // The limit applies to each wait, not to the whole reply: a slow debugger that keeps
            // reading is kept.
            if (::poll(&p, 1, kWriteTimeoutMs) > 0) {
                continue;
            }
        }
        drop_client("stopped reading");
        return;
    }
}

void Server::board_locked_up(const DebugStop& stop)
{
    target_.lock_up(stop);
    board_stopped(target_.lockup());
}

void Server::board_stopped(const DebugStop& stop)
{
    target_.halt();
    // Kept even while a debugger is connected; 0b is signal 11, the same code Session::stop_reply
    // gives for a fault.
    halt_reply_ = stop.kind == DebugStop::Kind::Fault ? "T0b" : "T05";
    if (session_) {
        write_client(session_->target_stopped(stop));
    } else if (!stop.message.empty()) {
        log_ << "f401emu: gdb: " << stop.message << "; the board is halted until a debugger attaches (port " << port_
             << ")\n";
    }
}

}  // namespace f401emu::gdb
