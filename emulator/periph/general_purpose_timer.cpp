#include "general_purpose_timer.h"

#include <cstring>

namespace f401emu {

// What each timer's ITR0..ITR3 carry on this chip (the trigger outputs of the other timers);
// nullptr where the source is a block the chip does not have.
Timer::Spec GeneralPurposeTimer::spec_of(const char* name, Width width, std::uint32_t option_mask)
{
    Spec s;
    s.width = width;
    s.option_mask = option_mask;
    if (std::strcmp(name, "TIM2") == 0) {
        s.itr = {"TIM1", nullptr, "TIM3", "TIM4"};
    } else if (std::strcmp(name, "TIM3") == 0) {
        s.itr = {"TIM1", "TIM2", "TIM5", "TIM4"};
    } else if (std::strcmp(name, "TIM4") == 0) {
        s.itr = {"TIM1", "TIM2", "TIM3", nullptr};
    } else if (std::strcmp(name, "TIM5") == 0) {
        s.itr = {"TIM2", "TIM3", "TIM4", nullptr};
    }
    return s;
}

GeneralPurposeTimer::GeneralPurposeTimer(const char* name, Width width, std::uint32_t option_mask, Scheduler& sched,
                                         ClockHz clock, IrqLine irq)
    : Timer(name, spec_of(name, width, option_mask), sched, std::move(clock), Irqs::one(irq))
{
}

Timer::Spec GeneralPurposeTimer9To11::spec_of(const char* name, unsigned channels, std::uint32_t option_mask)
{
    Spec s;
    s.width = Width::Bits16;
    s.channels = channels;
    s.counter_modes = false;
    s.master = false;
    s.slave = channels == 2;  // TIM9
    s.external_trigger = false;
    s.dma = false;
    s.option_mask = option_mask;
    if (std::strcmp(name, "TIM9") == 0) {
        s.itr = {"TIM2", "TIM3", "TIM10", "TIM11"};
    }
    return s;
}

GeneralPurposeTimer9To11::GeneralPurposeTimer9To11(const char* name, unsigned channels, std::uint32_t option_mask,
                                                   Scheduler& sched, ClockHz clock, IrqLine irq)
    : Timer(name, spec_of(name, channels, option_mask), sched, std::move(clock), Irqs::one(irq))
{
}

}  // namespace f401emu
