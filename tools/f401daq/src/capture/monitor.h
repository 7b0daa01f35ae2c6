// f401daq monitor: the records to standard output as they come, unchanged, with a live
// line of rate, minimum, maximum and mean on standard error. It sends nothing to the board.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace f401daq {

struct MonitorOptions {
    std::string port;
    std::int64_t records = 0;  // stop after this many; 0: until Ctrl-C
};

int run_monitor(const MonitorOptions& o);

// Running figures over the records seen; the rate from the board's own timestamps over the
// latest two seconds of them, so it shows the sample rate however fast the host receives them.
class RecordStats {
public:
    void add(std::int64_t device_ticks, int value);
    std::int64_t count() const { return count_; }
    int min() const { return min_; }
    int max() const { return max_; }
    double mean() const { return count_ == 0 ? 0.0 : sum_ / static_cast<double>(count_); }
    // Once the records span a second of device time: a rate over less says little.
    bool rate_known() const;
    double rate() const;  // records per second of device time; 0 while not known

private:
    std::deque<std::int64_t> window_;  // device ticks of the latest records
    std::int64_t first_ = 0;
    std::int64_t count_ = 0;
    int min_ = 0;
    int max_ = 0;
    double sum_ = 0;
};

}  // namespace f401daq
