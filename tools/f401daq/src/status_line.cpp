#include "status_line.h"

#include <unistd.h>

namespace f401daq {

StatusLine::StatusLine(bool enabled) : enabled_(enabled) {}

bool StatusLine::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StatusLine::due() {
    auto now = std::chrono::steady_clock::now();
    if (!enabled_ || now < next_) {
        return false;
    }
    next_ = now + std::chrono::milliseconds(250);
    return true;
}

void StatusLine::show(const std::string& text) {
    if (!enabled_) {
        return;
    }
    // CR, the text, then erase to the end of the line (the previous text may be longer).
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
}

void StatusLine::note(const std::string& text) {
    clear();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

void StatusLine::clear() {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }
}

}  // namespace f401daq
