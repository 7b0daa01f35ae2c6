/*
 * Reports a run's progress on standard error in one of three ways: nothing when disabled, a start
 * and an end line when the stream is not a terminal, or a percentage redrawn in place on one.
 * begin must come first, as it sets the name, total and start time that update and end use.
 */
#include "progress.h"

#include <unistd.h>

namespace f401bench {

Progress::Progress(bool enabled) : enabled_(enabled), tty_(enabled && isatty(STDERR_FILENO) != 0) {}

void Progress::begin(std::string what, double simulated_seconds)
{
    what_ = std::move(what);
    total_ = simulated_seconds;
    // No percentage equals -1, so the first update is drawn even at 0 %.
    last_percent_ = -1;
    start_ = std::chrono::steady_clock::now();
    if (enabled_ && !tty_) {
        std::fprintf(stderr, "f401bench: %s (%.1f s simulated) ...\n", what_.c_str(), total_);
    }
    update(0);
}

void Progress::update(double done)
{
    if (!tty_ || total_ <= 0) {
        return;
    }
    // Truncated to whole percents: 30.5 of 60 s gives 50, and calls until 51 draw nothing.
    const int percent = static_cast<int>(100.0 * done / total_);
    if (percent == last_percent_) {
        return;
    }
    last_percent_ = percent;
    std::fprintf(stderr, "\rf401bench: %s: %3d %% of %.1f s simulated", what_.c_str(), percent, total_);
    std::fflush(stderr);
}

void Progress::end()
{
    if (!enabled_) {
        return;
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    if (tty_) {
        std::fprintf(stderr, "\r\033[K");
    }
    std::fprintf(stderr, "f401bench: %s done in %.2f s\n", what_.c_str(), wall);
}

}  // namespace f401bench
