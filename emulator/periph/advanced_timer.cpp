#include "advanced_timer.h"

namespace f401emu {

Timer::Spec AdvancedTimer::spec_of()
{
    Spec s;
    s.width = Width::Bits16;
    s.advanced = true;
    s.itr = {"TIM5", "TIM2", "TIM3", "TIM4"};
    return s;
}

AdvancedTimer::AdvancedTimer(const char* name, Scheduler& sched, ClockHz clock, Irqs irqs)
    : Timer(name, spec_of(), sched, std::move(clock), irqs)
{
}

}  // namespace f401emu
