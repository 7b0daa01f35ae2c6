#include "check/check_session.h"

#include "capture/configure.h"
#include "common/interrupt.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace f401daq::check {

namespace {
using std::chrono::milliseconds;
constexpr std::size_t kExamples = 3;
}  // namespace

CheckStream::CheckStream(Link& link, Clock::time_point t0) : link_(link), t0_(t0) {}

double CheckStream::host_seconds(Clock::time_point t) const { return std::chrono::duration<double>(t - t0_).count(); }

void CheckStream::send(std::string_view line) { send_line(link_, line); }

void CheckStream::send_burst(std::string_view bytes)
{
    link_.write(bytes);
    link_.drain(milliseconds(500));
    std::this_thread::sleep_for(milliseconds(10));
}

void CheckStream::judge_as(std::optional<ValueRange> range) { range_ = range; }

void CheckStream::on_line(std::string_view line, bool overlong, double host_s)
{
    std::optional<Record> loose;
    if (!overlong) {
        loose = read_record_loosely(line);
    }
    if (range_) {
        ++grammar_.lines;
        bool bad = false;
        if (overlong) {
            ++grammar_.malformed;
            bad = true;
        } else if (auto strict = parse_record(line, ValueRange::Signed)) {
            if (*range_ == ValueRange::Adc && strict->value < 0) {
                ++grammar_.out_of_range;
                bad = true;
            }
        } else if (loose && std::abs(loose->value) > 4095) {
            ++grammar_.out_of_range;
            bad = true;
        } else {
            ++grammar_.malformed;
            bad = true;
        }
        if (bad && grammar_.examples.size() < kExamples) {
            grammar_.examples.push_back(printable(std::string(line)) + (overlong ? "..." : ""));
        }
        if (!loose) {
            ++unreadable_;
        }
    }
    if (loose) {
        pending_.push_back(Sample{loose->ticks, loose->value, host_s});
    }
}

std::size_t CheckStream::read_once(milliseconds wait)
{
    if (interrupted()) {
        throw Interrupted();
    }
    char buf[4096];
    std::size_t n = link_.read(buf, sizeof buf, wait);
    if (n > 0) {
        double at = now_s();
        splitter_.feed(std::string_view(buf, n),
                       [&](std::string_view line, bool overlong) { on_line(line, overlong, at); });
    }
    return n;
}

void CheckStream::take_pending(std::vector<Sample>& out)
{
    out.insert(out.end(), pending_.begin(), pending_.end());
    pending_.clear();
}

bool CheckStream::collect(std::vector<Sample>& out, const Done& done, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    auto next_progress = Clock::now();
    for (;;) {
        while (!pending_.empty()) {
            if (done(out)) {
                return true;
            }
            out.push_back(pending_.front());
            pending_.pop_front();
        }
        if (done(out)) {
            return true;
        }
        auto now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        if (on_progress && now >= next_progress) {
            on_progress(out.size());
            next_progress = now + milliseconds(250);
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        read_once(std::clamp(left, milliseconds(1), milliseconds(100)));
    }
}

bool CheckStream::drain_until_quiet(std::vector<Sample>* out, Clock::duration quiet, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    auto last_byte = Clock::now();
    for (;;) {
        if (out != nullptr) {
            take_pending(*out);
        } else {
            pending_.clear();
        }
        auto now = Clock::now();
        if (now - last_byte >= quiet) {
            return true;
        }
        if (now >= deadline) {
            return false;
        }
        auto wait = std::chrono::duration_cast<milliseconds>(std::min(quiet - (now - last_byte), deadline - now));
        if (read_once(std::max(wait, milliseconds(1))) > 0) {
            last_byte = Clock::now();
        }
    }
}

std::size_t CheckStream::bytes_within(Clock::duration window, std::vector<Sample>* out)
{
    const auto end = Clock::now() + window;
    std::size_t bytes = 0;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
        bytes += read_once(std::max(std::chrono::duration_cast<milliseconds>(end - now), milliseconds(1)));
    }
    if (out != nullptr) {
        take_pending(*out);
    } else {
        pending_.clear();
    }
    return bytes;
}

}  // namespace f401daq::check
