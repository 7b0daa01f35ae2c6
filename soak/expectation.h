#pragma once
// What the firmware must be doing at each moment, worked out from the bytes its receiver
// took and when: the command lines (through the same independent line model the fuzz target
// checks the firmware against), the acquisition state, the timestamp clock and the sample
// rate. The line step runs within microseconds of a terminator's arrival, so a line takes
// effect when its terminator is received.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "line_model.h"
#include "sim/scheduler.h"

namespace soak {

using f401emu::Cycle;

inline constexpr Cycle kCyclesPerMs = 16'000;
inline constexpr Cycle kCyclesPerCount = 1'600;  // TIM5 counts 0.1 ms

enum class Command { Empty, Adc, Start, Stop, TimRst, Fvz, Fper, Other };

// The acquisition state and the timestamp clock.
struct Acquisition {
    fuzz::Mode mode = fuzz::Mode::Off;
    bool counting = false;
    // The count in 16 MHz cycles at tBase, or held while halted: the prescaler keeps its
    // part of a count across a halt, so the fraction is kept too.
    std::uint64_t baseCycles = 0;
    Cycle tBase = 0;
    Cycle since = 0;  // when this state began

    std::uint64_t cyclesAt(Cycle t) const;
    std::uint32_t countAt(Cycle t) const;
};

struct Effect {
    Cycle when = 0;  // its terminator was received
    std::string line;
    Command kind = Command::Empty;
    bool restartsSampling = false;  // a valid "fvz=": TIM4 starts a new period
    std::uint32_t samplePeriodMs = 0;
    bool zeroesCount = false;
    bool switchesOn = false;  // acquisition goes on from off
};

Command classify(const std::string& line);

class Expectation {
public:
    Expectation();

    // A byte went into USART2->DR at `when`; returns the line it completes, if any.
    std::optional<Effect> received(Cycle when, std::uint8_t byte);
    // A debugger write of TIM5->CNT.
    void countSet(Cycle when, std::uint32_t count);

    const Acquisition& current() const { return history_.back(); }
    std::uint32_t samplePeriodMs() const { return model_.sampleArr + 1U; }

    // Every state in force at some moment of [when - lookback, when], each with `since`
    // moved up to the start of that span where it began earlier.
    std::vector<Acquisition> candidates(Cycle when, Cycle lookback) const;
    // True when the count was zeroed or set between the two moments.
    bool countResetBetween(Cycle from, Cycle to) const;

private:
    void push(Acquisition next);

    fuzz::LineModel model_;
    std::deque<Acquisition> history_;
    std::deque<Cycle> countResets_;
};

}  // namespace soak
