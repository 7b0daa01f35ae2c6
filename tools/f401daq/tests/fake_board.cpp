#include "fake_board.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace f401daq::test {

namespace {

constexpr std::int64_t kWrap = 36000000;

double host_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool starts_with(const std::string& s, const char* key) { return s.rfind(key, 0) == 0; }

}  // namespace

FakeBoard::FakeBoard(FakeScript script) : s_(std::move(script))
{
    if (s_.pty) {
        char name[128];
        if (::openpty(&pty_master_, &pty_slave_keep_, name, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        pty_path_ = name;
        // Not inherited by the tool under test: a master it held itself would never hang up.
        ::fcntl(pty_master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(pty_slave_keep_, F_SETFD, FD_CLOEXEC);
        termios t{};
        ::tcgetattr(pty_slave_keep_, &t);
        ::cfmakeraw(&t);  // no echo of our records back to us before the tool opens it
        ::tcsetattr(pty_slave_keep_, TCSANOW, &t);
        ::fcntl(pty_master_, F_SETFL, O_NONBLOCK);
        connections_ = 1;
    } else {
        listen_on(0);
    }
    reset_board();
    if (s_.stream_on_connect == "adc") {
        state_ = State::Adc;
    } else if (s_.stream_on_connect == "start") {
        state_ = State::Table;
    }
    last_now_ = host_seconds();
    thread_ = std::thread([this] { run(); });
}

FakeBoard::~FakeBoard()
{
    quit_ = true;
    thread_.join();
    for (int fd : {listen_fd_, client_fd_, pty_master_, pty_slave_keep_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void FakeBoard::listen_on(std::uint16_t port)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
        throw std::runtime_error("fake board: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
}

std::string FakeBoard::port() const { return s_.pty ? pty_path_ : "tcp:127.0.0.1:" + std::to_string(port_); }

std::vector<std::pair<int, std::string>> FakeBoard::lines() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

std::vector<std::string> FakeBoard::lines_on(int connection) const
{
    std::vector<std::string> out;
    for (const auto& [c, l] : lines()) {
        if (c == connection) {
            out.push_back(l);
        }
    }
    return out;
}

void FakeBoard::reset_board()
{
    state_ = State::Off;
    started_once_ = false;
    count_ = s_.start_count / 10000.0;
    period_ = 1000;
    table_hz_ = 1;
    next_trigger_ = device_ + period_ / 10000.0;
}

void FakeBoard::command(const std::string& line)
{
    held_ = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.emplace_back(connections_.load(), line);
    }
    if (starts_with(line, "adc")) {
        state_ = State::Adc;
    } else if (starts_with(line, "tim_rst")) {
        count_ = 0;
    } else if (starts_with(line, "stop")) {
        state_ = State::Off;
    } else if (starts_with(line, "start")) {
        state_ = State::Table;
    } else if (starts_with(line, "fvz=")) {
        int n = std::atoi(line.c_str() + 4);
        if (n >= 1 && n <= 500) {
            period_ = (1000 / n) * 10;
            next_trigger_ = device_ + 0.0001;  // the count restarts: a trigger follows at once
        }
    } else if (starts_with(line, "fper=")) {
        int n = std::atoi(line.c_str() + 5);
        if (n >= 1 && n <= 10) {
            table_hz_ = n;
        }
    }
}

void FakeBoard::handle_bytes(const char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] == '\r' || p[i] == '\n') {
            if (s_.line_delay > 0) {
                delayed_.emplace_back(host_seconds() + s_.line_delay, partial_);
            } else {
                command(partial_);
            }
            partial_.clear();
        } else {
            partial_ += p[i];
        }
    }
}

void FakeBoard::send_raw(const std::string& bytes)
{
    int fd = s_.pty ? pty_master_ : client_fd_;
    if (fd < 0) {
        return;  // nobody connected: the bytes are lost, as on the emulator
    }
    std::size_t off = 0;
    auto end = host_seconds() + 1.0;
    while (off < bytes.size() && host_seconds() < end) {
        long w = s_.pty ? ::write(fd, bytes.data() + off, bytes.size() - off)
                        : ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (w > 0) {
            off += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        } else {
            ::usleep(200);
        }
    }
}

void FakeBoard::drop_client(double now)
{
    ::close(client_fd_);
    client_fd_ = -1;
    dropped_ = true;
    if (s_.down_for != 0) {
        ::close(listen_fd_);
        listen_fd_ = -1;
        down_until_ = s_.down_for < 0 ? 1e300 : now + s_.down_for;
    }
    if (s_.reset_on_drop) {
        reset_board();
    }
    held_ = s_.hold_clock_on_drop;
}

void FakeBoard::emit_due(double now)
{
    double step = (now - last_now_) * s_.speed;
    last_now_ = now;
    double target = device_ + step;
    while (next_trigger_ <= target) {
        double dt = next_trigger_ - device_;
        device_ = next_trigger_;
        next_trigger_ += period_ / 10000.0;
        if (state_ == State::Off || held_) {
            continue;
        }
        count_ += dt;
        std::int64_t c = static_cast<std::int64_t>(std::floor(count_ * 10000 + 1e-6)) % kWrap;
        int value = state_ == State::Adc
                        ? 2048 + record_index_ % 100
                        : static_cast<int>(std::lround(4095 * std::sin(2 * M_PI * table_hz_ * device_)));
        if (!s_.pty && client_fd_ < 0) {
            continue;  // nobody connected: the record is lost, and the script counts only delivered ones
        }
        int k = record_index_++;
        if (s_.silent || (k >= s_.skip_from && k < s_.skip_to)) {
            continue;
        }
        char rec[64];
        std::snprintf(rec, sizeof rec, "%4d.%04d, %d;\n", static_cast<int>(c / 10000), static_cast<int>(c % 10000),
                      value);
        send_raw(rec);
        ++sent_;
        for (const auto& [after, bytes] : s_.inject) {
            if (after == k) {
                send_raw(bytes);
            }
        }
        if (k == s_.drop_after && !dropped_ && !s_.pty) {
            drop_client(now);
            return;
        }
        if (k == s_.hang_up_after && s_.pty && !hung_up_) {
            // Both sides closed: the pty is gone, and its number is free for the next program.
            ::close(pty_master_);
            ::close(pty_slave_keep_);
            pty_master_ = pty_slave_keep_ = -1;
            hung_up_ = true;
            return;
        }
    }
    // Off: the count holds, device time goes on.
    if (state_ != State::Off && !held_) {
        count_ += target - device_;
    }
    device_ = target;
}

void FakeBoard::run()
{
    char buf[1024];
    while (!quit_) {
        double now = host_seconds();
        if (!s_.pty && listen_fd_ < 0 && now >= down_until_) {
            listen_on(port_);
        }
        pollfd p[2];
        int n = 0;
        int data_fd = s_.pty ? pty_master_ : client_fd_;
        if (s_.pty && pty_master_ < 0) {
            ::usleep(1000);
            continue;
        }
        if (data_fd >= 0) {
            p[n++] = {data_fd, POLLIN, 0};
        }
        if (!s_.pty && client_fd_ < 0 && listen_fd_ >= 0) {
            p[n++] = {listen_fd_, POLLIN, 0};
        }
        ::poll(p, static_cast<nfds_t>(n), 1);
        for (int i = 0; i < n; ++i) {
            if (p[i].revents == 0) {
                continue;
            }
            if (p[i].fd == listen_fd_) {
                client_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (client_fd_ >= 0) {
                    ++connections_;
                    partial_.clear();
                    send_raw(s_.greeting);
                }
                continue;
            }
            long r = ::read(p[i].fd, buf, sizeof buf);
            if (r > 0) {
                handle_bytes(buf, static_cast<std::size_t>(r));
            } else if (!s_.pty && (r == 0 || (errno != EAGAIN && errno != EINTR))) {
                ::close(client_fd_);  // the tool went away; keep listening
                client_fd_ = -1;
            } else if (s_.pty && r < 0 && errno == EIO) {
                ::usleep(1000);  // no one has the slave open at the moment
            }
        }
        while (!delayed_.empty() && delayed_.front().first <= host_seconds()) {
            emit_due(delayed_.front().first);  // the records up to the moment the line lands
            command(delayed_.front().second);
            delayed_.pop_front();
        }
        emit_due(host_seconds());
    }
}

}  // namespace f401daq::test
