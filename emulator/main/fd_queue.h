// Output waiting for a non-blocking file descriptor, written as the descriptor takes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace f401emu {

class FdQueue {
public:
    enum class Result { Done, WouldBlock, Closed };

    void append(std::string_view bytes) { pending_.append(bytes); }
    void clear() { pending_.clear(); }
    std::size_t size() const { return pending_.size(); }
    bool empty() const { return pending_.empty(); }

    // Writes as much as the descriptor takes now. Closed means the reader is gone (EPIPE,
    // a reset connection, EIO on a pty) and the rest should be dropped.
    Result flush(int fd, bool socket);

private:
    std::string pending_;
};

}  // namespace f401emu
