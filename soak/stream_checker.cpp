#include "stream_checker.h"

#include <cstdio>

namespace soak {

namespace {

std::string printable(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

std::string at(Cycle t)
{
    char text[40];
    std::snprintf(text, sizeof text, "at %.6f s", static_cast<double>(t) / f401emu::kHsiHz);
    return text;
}

// Circular distance forward from a to b on the 3600 s dial.
std::uint32_t ahead(std::uint32_t a, std::uint32_t b) { return (b + kCountWrap - a) % kCountWrap; }

constexpr std::uint32_t kCountSlack = 2;

}  // namespace

StreamChecker::StreamChecker() : schedule_(expect_.samplePeriodMs())
{
    for (std::uint32_t i = 0; i < 1024; ++i) {
        sineValues_.insert(fuzz::sineEntry(i));
    }
}

void StreamChecker::problem(std::uint64_t& counter, Cycle when, const std::string& what)
{
    ++counter;
    if (problems_.size() < 12) {
        problems_.push_back(at(when) + ": " + what);
    }
}

void StreamChecker::received(Cycle when, std::uint8_t byte)
{
    ++figures_.bytesReceived;
    const std::optional<Effect> e = expect_.received(when, byte);
    if (!e || e->kind == Command::Empty) {
        return;
    }
    ++figures_.commandLines;
    figures_.modeLines += e->kind == Command::Adc || e->kind == Command::Start || e->kind == Command::Stop ? 1 : 0;
    figures_.rateLines += e->restartsSampling ? 1 : 0;
    if (e->restartsSampling) {
        schedule_.restart(when, e->samplePeriodMs);
        lastRestart_ = when;
    }
    if (e->switchesOn) {
        lastSwitchOn_ = when;
    }
    if (keepLog_) {
        effects_.push_back(*e);
    }
}

void StreamChecker::countSet(Cycle when, std::uint32_t count) { expect_.countSet(when, count); }

void StreamChecker::sampleReady(Cycle when, std::uint32_t value)
{
    ++figures_.samples;
    conversions_[conversionCount_++ % conversions_.size()] = {when, value};
    if (!schedule_.sample(when)) {
        problem(figures_.offSchedule, when,
                "a sample-ready event off the schedule of " + std::to_string(expect_.samplePeriodMs()) + " ms");
    }
    pending_.push_back({when, expect_.current().mode != fuzz::Mode::Off});
    if (keepLog_) {
        sampleLog_.push_back(when);
    }
}

void StreamChecker::dataWritten(Cycle when)
{
    // One byte per transmission-complete event: the data register never queues a second one.
    if (!writes_.empty()) {
        problem(figures_.queuedBytes, when, "a byte written to USART2->DR while a frame is still on the line");
    }
    writes_.push_back(when);
    if (!recordOpen_) {
        recordStarted(when);
    }
}

// The main loop starts a record only when the last one has ended. It takes the sample-ready
// flag, which stands for every event since it was last taken. A record that starts as the
// last one ends, or as acquisition goes on, is for the flag as it stood then: an event in the
// last moments before its first byte may have set the flag again after the loop cleared it.
// Any other record follows its event at once, and every older event waiting with it is lost.
void StreamChecker::recordStarted(Cycle when)
{
    recordOpen_ = true;
    recordSample_ = 0;
    const bool delayed = when < lastRecordEnd_ + kClearToWrite || when < lastSwitchOn_ + kClearToWrite;
    std::size_t taken = pending_.size();
    if (delayed) {
        taken = 0;
        while (taken < pending_.size() && pending_[taken].when + kClearToWrite <= when) {
            ++taken;
        }
        if (taken == 0 && !pending_.empty()) {
            taken = 1;
        }
    }
    std::size_t whileOn = 0;
    for (std::size_t i = 0; i < taken; ++i) {
        whileOn += pending_[i].whileOn && !pending_[i].maybeTaken ? 1 : 0;
        recordSample_ = pending_[i].when;
    }
    if (whileOn == 0 && taken > 0 && pending_[taken - 1].whileOn) {
        whileOn = 1;
    }
    if (whileOn > 1) {
        const Cycle first = pending_[0].when;
        if (lastRestart_ != 0 && lastRestart_ + 4 * kCyclesPerMs >= first && lastRestart_ <= when) {
            figures_.mergedAfterRestart += whileOn - 1;
        } else {
            for (std::size_t i = 1; i < whileOn; ++i) {
                problem(figures_.lostSamples, when, "sample-ready events from " + at(first) + " on became one record");
            }
        }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
    for (Sample& p : pending_) {
        p.maybeTaken = true;
    }
}

void StreamChecker::overrun(Cycle when) { problem(figures_.overruns, when, "USART2 receiver overrun"); }

void StreamChecker::frameSent(Cycle when, std::uint8_t byte)
{
    Cycle written = when;
    if (!writes_.empty()) {
        written = writes_.front();
        writes_.pop_front();
    }
    if (line_.empty()) {
        lineWritten_ = written;
    }
    line_.push_back(static_cast<char>(byte));
    if (byte == '\n' || line_.size() > 64) {
        lineEnded(line_, lineWritten_);
        line_.clear();
        recordOpen_ = false;
        lastRecordEnd_ = when;
    }
}

void StreamChecker::lineEnded(const std::string& text, Cycle written)
{
    const std::optional<RecordLine> r = parseRecordLine(text);
    if (!r) {
        if (looksMixed(text)) {
            problem(figures_.mixed, written, "records run into each other: \"" + printable(text) + "\"");
        } else {
            problem(figures_.malformed, written, "a line that is no record: \"" + printable(text) + "\"");
        }
        return;
    }
    ++figures_.records;
    checkRecord(*r, written, text, recordSample_);
}

bool StreamChecker::valueFits(fuzz::Mode mode, int value, Cycle written) const
{
    if (mode == fuzz::Mode::Table) {
        return sineValues_.count(value) != 0;
    }
    const std::size_t n = std::min(conversionCount_, conversions_.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Conversion& c = conversions_[i];
        if (c.when <= written && static_cast<int>(c.value) == value) {
            return true;
        }
    }
    return false;
}

void StreamChecker::checkRecord(const RecordLine& r, Cycle written, const std::string& text, Cycle sample)
{
    if (sample == 0) {
        problem(figures_.unsampledRecords, written,
                "a record without a sample-ready event: \"" + printable(text) + "\"");
    }

    bool anyOn = false;
    bool valueOk = false;
    bool ok = false;
    std::string due;
    fuzz::Mode source = fuzz::Mode::Off;
    for (const Acquisition& a : expect_.candidates(written, kLookback)) {
        if (a.mode == fuzz::Mode::Off) {
            continue;
        }
        anyOn = true;
        if (!valueFits(a.mode, r.value, written)) {
            continue;
        }
        valueOk = true;
        // The count was read somewhere between the state's start and the first byte's write;
        // the prescaler's phase after a zeroing and the command's latency put it up to a
        // count or two either way.
        const std::uint32_t lo = (a.countAt(a.since) + kCountWrap - kCountSlack) % kCountWrap;
        const std::uint32_t hi = (a.countAt(written) + kCountSlack) % kCountWrap;
        if (ahead(lo, r.count) <= ahead(lo, hi)) {
            ok = true;
            source = a.mode;
            break;
        }
        due += (due.empty() ? "" : " or ") + std::to_string(lo) + ".." + std::to_string(hi);
    }
    if (!anyOn) {
        problem(figures_.whileStopped, written, "a record while acquisition is off: \"" + printable(text) + "\"");
    } else if (!valueOk) {
        problem(figures_.outOfRange, written, "a value that the source cannot give: \"" + printable(text) + "\"");
    } else if (!ok) {
        problem(figures_.offClock, written, "a timestamp off the clock (due " + due + "): \"" + printable(text) + "\"");
    }

    figures_.adcRecords += ok && source == fuzz::Mode::Adc ? 1 : 0;
    if (previous_ && r.count < previous_->fields.count) {
        if (previous_->fields.count - r.count >= kCountWrap / 2) {
            ++figures_.countWraps;
        } else if (expect_.countResetBetween(previous_->written - kLookback, written)) {
            ++figures_.countDrops;
        } else {
            problem(figures_.backwards, written,
                    "the timestamp runs back from " + std::to_string(previous_->fields.count) + " to " +
                        std::to_string(r.count));
        }
    }
    previous_ = RecordSeen{written, sample, r};
    if (keepLog_) {
        recordLog_.push_back(*previous_);
    }
}

}  // namespace soak
