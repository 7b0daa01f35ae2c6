#include "monitor.h"

#include "exit_codes.h"
#include "interrupt.h"
#include "line_splitter.h"
#include "link.h"
#include "port_address.h"
#include "record.h"
#include "status_line.h"
#include "timeline.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace f401daq {

void RecordStats::add(std::int64_t device_ticks, int value) {
    window_[count_ % kWindow] = device_ticks;
    min_ = count_ == 0 ? value : std::min(min_, value);
    max_ = count_ == 0 ? value : std::max(max_, value);
    sum_ += value;
    ++count_;
}

double RecordStats::rate() const {
    if (count_ < 2) {
        return 0;
    }
    std::int64_t n = std::min<std::int64_t>(count_, kWindow);
    std::int64_t newest = window_[(count_ - 1) % kWindow];
    std::int64_t oldest = window_[(count_ - n) % kWindow];
    if (newest <= oldest) {
        return 0;
    }
    return static_cast<double>(n - 1) * kTicksPerSecond / static_cast<double>(newest - oldest);
}

namespace {

std::string stats_text(const RecordStats& s, std::int64_t malformed) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "rate %.1f/s  min %d  max %d  mean %.1f  records %" PRId64 "  malformed %" PRId64,
                  s.rate(), s.min(), s.max(), s.mean(), s.count(), malformed);
    return buf;
}

}  // namespace

int run_monitor(const MonitorOptions& o) {
    PortSpec spec;
    try {
        spec = parse_port_spec(o.port);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq monitor: %s\n", e.what());
        return kExitUsage;
    }
    std::unique_ptr<Link> link;
    try {
        link = open_link(spec);
    } catch (const OpenError& e) {
        std::fprintf(stderr, "f401daq monitor: %s\n", e.what());
        return kExitFailure;
    }
    StatusLine status(StatusLine::stderr_is_terminal());
    LineSplitter splitter(64);
    // The period only matters for gaps, which the monitor does not report; the timeline is
    // here to unwrap the 3600 s wrap for the rate.
    Timeline timeline(sample_period_ticks(kRateMax));
    RecordStats stats;
    std::int64_t malformed = 0;
    int code = kExitOk;
    char buf[4096];
    while (!interrupted() && (o.records == 0 || stats.count() < o.records)) {
        std::size_t n = 0;
        try {
            n = link->read(buf, sizeof buf, std::chrono::milliseconds(100));
        } catch (const LinkLost& e) {
            status.clear();
            std::fprintf(stderr, "f401daq monitor: lost %s: %s\n", spec.text.c_str(), e.what());
            code = kExitFailure;
            break;
        }
        splitter.feed(std::string_view(buf, n), [&](std::string_view line, bool overlong) {
            auto rec = overlong ? std::nullopt : parse_record(line, ValueRange::Signed);
            if (!rec) {
                ++malformed;  // e.g. the partial first line when joining mid-stream
                return;
            }
            if (o.records > 0 && stats.count() >= o.records) {
                return;
            }
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fputc('\n', stdout);
            stats.add(timeline.push(rec->ticks).device_ticks, rec->value);
        });
        std::fflush(stdout);
        if (status.due()) {
            status.show(stats_text(stats, malformed));
        }
    }
    status.clear();
    std::fprintf(stderr, "%s\n", stats_text(stats, malformed).c_str());
    return code;
}

}  // namespace f401daq
