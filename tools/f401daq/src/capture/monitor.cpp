#include "capture/monitor.h"

#include "common/exit_codes.h"
#include "common/interrupt.h"
#include "common/status_line.h"
#include "link/link.h"
#include "link/port_address.h"
#include "protocol/line_splitter.h"
#include "protocol/record.h"
#include "protocol/timeline.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace f401daq {

namespace {

constexpr std::int64_t kRateWindowTicks = 2 * kTicksPerSecond;
constexpr std::size_t kRateWindowMax = 4096;

}  // namespace

void RecordStats::add(std::int64_t device_ticks, int value)
{
    if (count_ == 0) {
        first_ = device_ticks;
    }
    window_.push_back(device_ticks);
    while (window_.size() > kRateWindowMax ||
           (window_.size() > 2 && device_ticks - window_.front() > kRateWindowTicks)) {
        window_.pop_front();
    }
    min_ = count_ == 0 ? value : std::min(min_, value);
    max_ = count_ == 0 ? value : std::max(max_, value);
    sum_ += value;
    ++count_;
}

bool RecordStats::rate_known() const
{
    return window_.size() >= 2 && window_.back() - first_ >= kTicksPerSecond && window_.back() > window_.front();
}

double RecordStats::rate() const
{
    if (!rate_known()) {
        return 0;
    }
    return static_cast<double>(window_.size() - 1) * kTicksPerSecond /
           static_cast<double>(window_.back() - window_.front());
}

namespace {

std::string stats_text(const RecordStats& s, std::int64_t malformed)
{
    char rate[32] = "--";
    if (s.rate_known()) {
        std::snprintf(rate, sizeof rate, "%.1f", s.rate());
    }
    char buf[200];
    std::snprintf(buf, sizeof buf, "rate %s/s  min %d  max %d  mean %.1f  records %" PRId64 "  malformed %" PRId64,
                  rate, s.min(), s.max(), s.mean(), s.count(), malformed);
    return buf;
}

std::string waiting_text(const PortSpec& spec, std::int64_t malformed, bool ended)
{
    std::string head = ended ? "no records from " : "waiting for records from ";
    std::string text = head + spec.text + ": the board streams only after \"adc\" or \"start\" (f401daq send --port " +
                       spec.text + " adc)";
    return malformed > 0 ? text + "; " + std::to_string(malformed) + " malformed lines so far" : text;
}

}  // namespace

int run_monitor(const MonitorOptions& o)
{
    PortSpec spec;
    try {
        spec = parse_port_spec(o.port);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq monitor: %s\n", e.what());
        return kExitUsage;
    }
    int out_flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    if (out_flags < 0 || (out_flags & O_ACCMODE) == O_RDONLY) {
        std::fprintf(stderr, "f401daq monitor: standard output is closed; the records have nowhere to go\n");
        return kExitFailure;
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
    std::string out;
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
        out.clear();
        splitter.feed(std::string_view(buf, n), [&](std::string_view line, bool overlong) {
            auto rec = overlong ? std::nullopt : parse_record(line, ValueRange::Signed);
            if (!rec) {
                ++malformed;  // e.g. the partial first line when joining mid-stream
                return;
            }
            if (o.records > 0 && stats.count() >= o.records) {
                return;
            }
            out.append(line);
            out.push_back('\n');
            auto arrived = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count() /
                           100;
            auto step = timeline.push(rec->ticks, arrived);
            if (!step.out_of_order) {
                stats.add(step.device_ticks, rec->value);  // a stray timestamp would make up a rate
            }
        });
        if (!out.empty()) {
            status.hide();
            errno = 0;
            bool ok = std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
            ok = std::fflush(stdout) == 0 && ok;
            if (!ok) {
                int err = errno;
                status.clear();
                std::fprintf(stderr, "f401daq monitor: writing standard output failed: %s; stopped\n",
                             std::strerror(err != 0 ? err : EIO));
                code = kExitFailure;
                break;
            }
            status.restore();
        }
        if (status.due()) {
            status.show(stats.count() == 0 ? waiting_text(spec, malformed, false) : stats_text(stats, malformed));
        }
    }
    status.clear();
    std::fprintf(stderr, "%s\n",
                 (stats.count() == 0 ? waiting_text(spec, malformed, true) : stats_text(stats, malformed)).c_str());
    return code;
}

}  // namespace f401daq
