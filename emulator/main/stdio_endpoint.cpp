// The serial line on this process's standard input and output. The descriptors stay in
// blocking mode: they are shared with the shell, and a blocked write to a slow reader simply
// holds the board back. A signal interrupts such a write.
#include "fd_queue.h"
#include "serial_endpoint.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace f401emu {

namespace {

class StdioEndpoint final : public SerialEndpoint {
public:
    StdioEndpoint(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}

    void send(std::string_view bytes) override
    {
        if (closed_) {
            return;
        }
        out_.append(bytes);
        flush();
    }

    std::string exchange(std::chrono::milliseconds timeout, std::size_t max_receive) override
    {
        pollfd fds[2] = {{in_fd_, POLLIN, 0}, {out_fd_, POLLOUT, 0}};
        fds[0].fd = in_fd_ >= 0 && max_receive > 0 ? in_fd_ : -1;
        fds[1].fd = !out_.empty() && !closed_ ? out_fd_ : -1;
        std::string received;
        if (fds[0].fd < 0 && fds[1].fd < 0) {
            // Nothing to wait on (input at its end, nothing to write): just let the time pass.
            ::poll(nullptr, 0, static_cast<int>(timeout.count()));
            return received;
        }
        if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
            return received;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
            char buf[4096];
            const ssize_t n = ::read(in_fd_, buf, std::min(sizeof buf, max_receive));
            if (n > 0) {
                received.assign(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                in_fd_ = -1;  // end of input: the board runs on without it
            }
        }
        if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) {
            flush();
        }
        return received;
    }

    std::size_t unsent() const override { return out_.size(); }
    bool output_closed() const override { return closed_; }
    bool connected() const override { return true; }
    bool input_ended() const override { return in_fd_ < 0; }

private:
    void flush()
    {
        if (out_.flush(out_fd_, false) == FdQueue::Result::Closed) {
            closed_ = true;
        }
    }

    int in_fd_;
    int out_fd_;
    FdQueue out_;
    bool closed_ = false;
};

}  // namespace

std::unique_ptr<SerialEndpoint> open_stdio_endpoint(int in_fd, int out_fd)
{
    return std::make_unique<StdioEndpoint>(in_fd, out_fd);
}

}  // namespace f401emu
