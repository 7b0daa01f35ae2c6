// Progress of the long runs on standard error: one line per run, updated in place on a
// terminal, so that the figures on standard output stay clean.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace f401bench {

class Progress {
public:
    explicit Progress(bool enabled);

    void begin(std::string what, double simulated_seconds);
    void update(double simulated_seconds_done);
    void end();

private:
    bool enabled_;
    bool tty_;
    std::string what_;
    double total_ = 0;
    int last_percent_ = -1;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace f401bench
