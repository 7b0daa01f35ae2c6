// The serial line on a pseudo-terminal in raw mode (no echo, no line editing, no CR/LF
// mapping), so that picocom, minicom, screen or the daq tool can attach to its slave side.
//
// The master reports POLLHUP while no program holds the slave open. Bytes the board sends
// then are dropped, like bytes on a wire with nobody listening; otherwise the kernel would
// keep them and hand a stale backlog to the next program that opens the device.
#include "fd_queue.h"
#include "serial_endpoint.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string("cannot set up the pseudo-terminal: ") + what + ": " + std::strerror(errno));
}

class PtyEndpoint final : public SerialEndpoint {
public:
    PtyEndpoint()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0) {
            fail("posix_openpt");
        }
        if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            const int e = errno;
            ::close(master_);
            errno = e;
            fail("grantpt/unlockpt");
        }
        const char* name = ::ptsname(master_);
        if (name == nullptr) {
            fail("ptsname");
        }
        path_ = name;
        termios t{};
        if (::tcgetattr(master_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(master_, TCSANOW, &t);
        }
        // Until a slave has been opened once, the master does not report the hang-up: open
        // and close it now, so that "nobody attached" looks the same before and after a peer.
        const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave >= 0) {
            ::close(slave);
        }
    }

    ~PtyEndpoint() override { ::close(master_); }

    const std::string& path() const { return path_; }

    void send(std::string_view bytes) override
    {
        if (!connected_) {
            return;
        }
        out_.append(bytes);
        flush();
    }

    std::string exchange(std::chrono::milliseconds timeout, std::size_t max_receive) override
    {
        std::string received;
        // A hung-up master is always "ready"; sleep without it and look again afterwards.
        const short wanted = static_cast<short>((max_receive > 0 ? POLLIN : 0) | (out_.empty() ? 0 : POLLOUT));
        pollfd fd{connected_ && wanted != 0 ? master_ : -1, wanted, 0};
        ::poll(&fd, 1, static_cast<int>(timeout.count()));
        fd = {master_, POLLIN, 0};
        ::poll(&fd, 1, 0);
        if ((fd.revents & POLLIN) && max_receive > 0) {
            char buf[4096];
            while (received.size() < max_receive) {
                const ssize_t n = ::read(master_, buf, std::min(sizeof buf, max_receive - received.size()));
                if (n <= 0) {
                    break;  // EAGAIN, or EIO once the last writer closed the slave
                }
                received.append(buf, static_cast<std::size_t>(n));
            }
        }
        const bool attached = !(fd.revents & POLLHUP);
        if (attached && !connected_) {
            connected_ = true;
        } else if (!attached && connected_) {
            connected_ = false;
            out_.clear();
            discard_slave_input();
        }
        if (connected_ && !out_.empty()) {
            flush();
        }
        return received;
    }

    std::size_t unsent() const override { return out_.size(); }
    bool connected() const override { return connected_; }

private:
    void flush()
    {
        if (out_.flush(master_, false) == FdQueue::Result::Closed) {
            out_.clear();
        }
    }

    // Bytes already in the slave's input queue when its program left would greet the next one.
    void discard_slave_input()
    {
        const int slave = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (slave >= 0) {
            ::tcflush(slave, TCIFLUSH);
            ::close(slave);
        }
    }

    int master_ = -1;
    std::string path_;
    FdQueue out_;
    bool connected_ = false;
};

}  // namespace

std::unique_ptr<SerialEndpoint> open_pty_endpoint(std::string& path_out)
{
    auto pty = std::make_unique<PtyEndpoint>();
    path_out = pty->path();
    return pty;
}

}  // namespace f401emu
