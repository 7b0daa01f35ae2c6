// The advanced-control timer TIM1: the general-purpose engine (timer.h) with a repetition
// counter, complementary outputs CH1N to CH3N behind a dead-time generator, the break input
// BKIN with the main output enable (MOE, AOE, OSSR, OSSI, idle levels), the commutation event
// and the register lock, on four interrupt lines.
#pragma once

#include "timer.h"

namespace f401emu {

class AdvancedTimer final : public Timer {
public:
    AdvancedTimer(const char* name, Scheduler& sched, ClockHz clock, Irqs irqs);

    static Spec spec_of();
};

}  // namespace f401emu
