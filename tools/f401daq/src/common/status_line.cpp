#include "common/status_line.h"

#include <unistd.h>

namespace f401daq {

StatusLine::StatusLine(bool enabled) : enabled_(enabled), shares_stdout_(enabled && ::isatty(STDOUT_FILENO) == 1) {}

bool StatusLine::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

bool StatusLine::due()
{
    auto now = std::chrono::steady_clock::now();
    if (!enabled_ || now < next_) {
        return false;
    }
    next_ = now + std::chrono::milliseconds(250);
    return true;
}

void StatusLine::show(const std::string& text)
{
    if (!enabled_) {
        return;
    }
    // CR, the text, then erase to the end of the line (the previous text may be longer).
    std::fprintf(stderr, "\r%s\033[K", text.c_str());
    std::fflush(stderr);
    shown_ = true;
    hidden_ = false;
    text_ = text;
}

void StatusLine::hide()
{
    if (shown_ && shares_stdout_) {
        clear();
        hidden_ = true;
    }
}

void StatusLine::restore()
{
    if (hidden_) {
        show(text_);
    }
}

void StatusLine::note(const std::string& text)
{
    bool was_shown = shown_;
    clear();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (was_shown) {
        show(text_);
    }
}

void StatusLine::clear()
{
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        shown_ = false;
    }
}

}  // namespace f401daq
