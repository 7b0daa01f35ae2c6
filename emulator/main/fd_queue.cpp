#include "fd_queue.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace f401emu {

FdQueue::Result FdQueue::flush(int fd, bool socket)
{
    // Standard output may be a blocking pipe: writing at most one pipe buffer after poll()
    // said it is writable does not block for long.
    constexpr std::size_t kChunk = 4096;
    std::size_t done = 0;
    Result result = Result::Done;
    while (done < pending_.size()) {
        const std::size_t n = std::min(kChunk, pending_.size() - done);
        const ssize_t w =
            socket ? ::send(fd, pending_.data() + done, n, MSG_NOSIGNAL) : ::write(fd, pending_.data() + done, n);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) {
            result = Result::WouldBlock;  // let the caller look at the stop flag
            break;
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            result = Result::WouldBlock;
            break;
        }
        result = Result::Closed;
        break;
    }
    pending_.erase(0, done);
    if (result == Result::Closed) {
        pending_.clear();
    }
    return result;
}

}  // namespace f401emu
