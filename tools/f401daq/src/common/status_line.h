// The live line on standard error: shown only when standard error is a terminal, redrawn in
// place at most four times per second. Notes (a lost port, a reconnect) go above it, and
// records written to the same terminal step in front of it (hide, write, restore).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace f401daq {

class StatusLine {
public:
    explicit StatusLine(bool enabled);
    static bool stderr_is_terminal();

    bool enabled() const { return enabled_; }
    // True when a redraw is due (first call, then every 250 ms).
    bool due();
    void show(const std::string& text);
    // Prints a message on a line of its own, whether or not the status line is enabled.
    void note(const std::string& text);
    void clear();
    // Around a write to standard output when that is the same terminal: the line is erased
    // first, so that the output does not run into it, and drawn again after.
    void hide();
    void restore();

private:
    bool enabled_;
    bool shares_stdout_;
    bool shown_ = false;
    bool hidden_ = false;
    std::string text_;
    std::chrono::steady_clock::time_point next_{};
};

}  // namespace f401daq
