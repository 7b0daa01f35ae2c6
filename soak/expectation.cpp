/*
 * Turns the received byte stream into a timeline of acquisition states. Each byte goes through the
 * line model, and a completed line that changes the mode, the counting or the count appends a
 * state to a history; moments at which the count was zeroed or set are logged as well. The queries
 * then look back over a span of that timeline. Times must arrive in ascending order, since both
 * the pruning and the span search rely on it.
 */
#include "expectation.h"

#include "record_line.h"

namespace soak {

namespace {

// States older than this are never asked for again: records are checked as they leave.
constexpr Cycle kHistory = 2 * f401emu::kHsiHz;

}  // namespace

// While counting, adds the cycles since tBase; when halted, or at a moment not after tBase, gives
// the held value. With baseCycles 3,200 and t 1,700 cycles past tBase it gives 4,900, which
// countAt turns into count 3.
std::uint64_t Acquisition::cyclesAt(Cycle t) const
{
    const std::uint64_t period = std::uint64_t{kCountWrap} * kCyclesPerCount;
    return (!counting || t <= tBase ? baseCycles : baseCycles + (t - tBase)) % period;
}

std::uint32_t Acquisition::countAt(Cycle t) const { return static_cast<std::uint32_t>(cyclesAt(t) / kCyclesPerCount); }

Command classify(const std::string& line)
{
    // A matching prefix is enough: "adc1" is Adc, while a leading space makes the line Other.
    auto starts = [&line](const char* keyword) { return line.rfind(keyword, 0) == 0; };
    if (line.empty()) {
        return Command::Empty;
    }
    if (starts("adc")) {
        return Command::Adc;
    }
    if (starts("tim_rst")) {
        return Command::TimRst;
    }
    if (starts("stop")) {
        return Command::Stop;
    }
    if (starts("start")) {
        return Command::Start;
    }
    if (starts("fvz=")) {
        return Command::Fvz;
    }
    if (starts("fper=")) {
        return Command::Fper;
    }
    return Command::Other;
}

// current() reads the back of the history, so one state must exist from the start.
Expectation::Expectation() { history_.push_back(Acquisition{}); }

void Expectation::push(Acquisition next)
{
    history_.push_back(next);
    // The oldest state lasts until the second begins, so it goes only when that second start has
    // fallen out of the window.
    while (history_.size() > 2 && history_[1].since + kHistory < next.since) {
        history_.pop_front();
    }
    while (!countResets_.empty() && countResets_.front() + kHistory < next.since) {
        countResets_.pop_front();
    }
}

std::optional<Effect> Expectation::received(Cycle when, std::uint8_t byte)
{
    model_.receive(static_cast<char>(byte));
    fuzz::LineModel::LineStep step = model_.lineStep();
    if (!step.handled) {
        return std::nullopt;
    }
    // interpret() changes the model in place, so the old mode has to be read first.
    const fuzz::Mode modeBefore = model_.mode;
    model_.interpret(step);
    model_.finishLine(step);

    Effect e;
    e.when = when;
    e.line = step.line;
    e.kind = classify(step.line);
    e.restartsSampling = step.restartSample;
    e.samplePeriodMs = model_.sampleArr + 1U;
    e.zeroesCount = step.zeroCount;
    e.switchesOn = modeBefore == fuzz::Mode::Off && model_.mode != fuzz::Mode::Off;

    const Acquisition& was = current();
    Acquisition next = was;
    next.since = when;
    // A halt freezes the exact value reached, a start carries the held value on, and a zeroing
    // begins again from 0.
    if (model_.counting != was.counting || step.zeroCount) {
        next.baseCycles = step.zeroCount ? 0U : was.cyclesAt(when);
        next.tBase = when;
        next.counting = model_.counting;
    }
    next.mode = model_.mode;
    if (step.zeroCount) {
        countResets_.push_back(when);
    }
    if (next.mode != modeBefore || next.counting != was.counting || step.zeroCount) {
        push(next);
    }
    return e;
}

void Expectation::countSet(Cycle when, std::uint32_t count)
{
    Acquisition next = current();
    next.baseCycles = std::uint64_t{count} * kCyclesPerCount;
    next.tBase = when;
    next.since = when;
    countResets_.push_back(when);
    push(next);
}

std::vector<Acquisition> Expectation::candidates(Cycle when, Cycle lookback) const
{
    const Cycle from = when > lookback ? when - lookback : 0;
    std::vector<Acquisition> out;
    for (std::size_t i = 0; i < history_.size(); ++i) {
        const Acquisition& a = history_[i];
        const Cycle ends = i + 1 < history_.size() ? history_[i + 1].since : ~Cycle{0};
        // With `when` 1,000 and a lookback of 300, a state that ended at 700 is left out and one
        // that began at 1,000 is kept.
        if (a.since > when || ends <= from) {
            continue;
        }
        Acquisition c = a;
        if (c.since < from) {
            c.since = from;
        }
        out.push_back(c);
    }
    return out;
}

bool Expectation::countResetBetween(Cycle from, Cycle to) const
{
    for (Cycle t : countResets_) {
        if (t > from && t <= to) {
            return true;
        }
    }
    return false;
}

}  // namespace soak
