// The general-purpose timers: TIM2 to TIM5 (four channels, 16-bit TIM3/TIM4 or 32-bit
// TIM2/TIM5 counters, every counter mode, slave modes, encoder interface, ETR, trigger output)
// and TIM9 to TIM11 (TIM9: two channels and a slave-mode controller without ETR or encoder;
// TIM10 and TIM11: one channel, counting up only). Both share the engine in timer.h; these
// classes give each chapter's features and each instance's parameters.
#pragma once

#include "timer.h"

namespace f401emu {

// TIM2 to TIM5.
class GeneralPurposeTimer final : public Timer {
public:
    // option_mask: the writable bits of TIMx_OR (0 for a timer without one). The internal
    // trigger table follows from the name.
    GeneralPurposeTimer(const char* name, Width width, std::uint32_t option_mask, Scheduler& sched, ClockHz clock,
                        IrqLine irq);

    static Spec spec_of(const char* name, Width width, std::uint32_t option_mask);
};

// TIM9 (two channels) and TIM10/TIM11 (one channel).
class GeneralPurposeTimer9To11 final : public Timer {
public:
    GeneralPurposeTimer9To11(const char* name, unsigned channels, std::uint32_t option_mask, Scheduler& sched,
                             ClockHz clock, IrqLine irq);

    static Spec spec_of(const char* name, unsigned channels, std::uint32_t option_mask);
};

}  // namespace f401emu
