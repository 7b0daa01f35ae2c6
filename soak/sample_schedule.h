#pragma once
// When the sample-ready events must come: TIM4 gives a trigger every ARR + 1 ms, and
// "fvz=" restarts its count, so the first trigger after it follows within 1 ms and the
// later ones at the new period. Each event comes one conversion (492 ADC clocks at 8 MHz)
// after its trigger.
#include <cstdint>
#include <optional>

#include "sim/scheduler.h"

namespace soak {

using f401emu::Cycle;

class SampleSchedule {
public:
    static constexpr Cycle kConversion = 984;        // 61.5 us of 16 MHz cycles
    static constexpr Cycle kCommandLatency = 1'600;  // terminator received to TIM4 written
    // Room for the conversion's trigger synchronisation and the DMA transfer.
    static constexpr Cycle kJitter = 64;

    explicit SampleSchedule(std::uint32_t periodMs) : periodMs_(periodMs) {}

    // A valid "fvz=" was received at `when`.
    void restart(Cycle when, std::uint32_t periodMs)
    {
        restartAt_ = when;
        periodMs_ = periodMs;
        anchor_.reset();
        uncertain_.reset();
    }

    // A sample-ready event; false when it is off the schedule.
    bool sample(Cycle when)
    {
        // Until the first rate command the timer is in its start-up: its prescaler comes into
        // force only at its first update, so the first periods are short.
        if (!restartAt_) {
            return true;
        }
        const Cycle trigger = when > kConversion ? when - kConversion : 0;
        if (trigger < *restartAt_ + kCommandLatency) {
            // Triggered before TIM4 was written, or so close to it that either period may
            // have made it: it neither follows nor breaks the new schedule by itself.
            if (trigger + kJitter > *restartAt_) {
                uncertain_ = trigger;
            }
            return true;
        }
        bool ok = true;
        if (!anchor_) {
            const bool followsUncertain = uncertain_ && near(trigger, *uncertain_ + period());
            ok = followsUncertain || trigger - *restartAt_ <= kMs + kCommandLatency + kJitter;
        } else {
            ok = near(trigger, *anchor_ + period());
        }
        anchor_ = trigger;
        return ok;
    }

private:
    static constexpr Cycle kMs = 16'000;
    Cycle period() const { return periodMs_ * kMs; }
    static bool near(Cycle t, Cycle expected) { return t + kJitter >= expected && t <= expected + kJitter; }

    std::uint32_t periodMs_;
    std::optional<Cycle> uncertain_;
    std::optional<Cycle> restartAt_;
    std::optional<Cycle> anchor_;
};

}  // namespace soak
