// Cuts the byte stream from the board into lines at each line feed. A line that grows past
// the longest record without a line feed is garbage: it is reported once, as overlong, and
// dropped up to the next line feed, so noise on the line cannot make the buffer grow.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace f401daq {

class LineSplitter {
public:
    explicit LineSplitter(std::size_t max_line = 64) : max_line_(max_line) {}

    // Calls on_line(std::string_view line, bool overlong) for each completed line, without its
    // line feed. For an overlong line, `line` holds only its first max_line bytes.
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line)
    {
        for (char c : bytes) {
            if (c == '\n') {
                on_line(std::string_view(pending_), overlong_);
                pending_.clear();
                overlong_ = false;
            } else if (pending_.size() < max_line_) {
                pending_.push_back(c);
            } else {
                overlong_ = true;
            }
        }
    }

    // Drops the unfinished line, e.g. after a reconnect: its start was lost with the link.
    void reset()
    {
        pending_.clear();
        overlong_ = false;
    }
    bool has_partial() const { return !pending_.empty() || overlong_; }

private:
    std::size_t max_line_;
    std::string pending_;
    bool overlong_ = false;
};

}  // namespace f401daq
