// Why the chip was reset, as the reset flags of RCC_CSR tell it afterwards: the reset
// controller's sources (power on, brown-out, the NRST pin, a software request through
// AIRCR.SYSRESETREQ, the two watchdogs, and entering Standby or Stop where the option
// bytes say so).
#pragma once

namespace f401emu {

enum class ResetCause {
    PowerOn,              // POR/PDR: every domain from scratch
    Brownout,             // the supply fell below the BOR threshold
    Pin,                  // NRST pulled low (the board's reset button, a debugger's reset)
    Software,             // AIRCR.SYSRESETREQ
    IndependentWatchdog,  // IWDG counter reached 0
    WindowWatchdog,       // WWDG T6 cleared, or reloaded outside its window
    LowPower,             // Standby or Stop entered with nRST_STDBY / nRST_STOP programmed 0
};

inline const char* reset_cause_name(ResetCause c)
{
    switch (c) {
    case ResetCause::PowerOn: return "power-on reset";
    case ResetCause::Brownout: return "brown-out reset";
    case ResetCause::Pin: return "NRST pin reset";
    case ResetCause::Software: return "software reset";
    case ResetCause::IndependentWatchdog: return "independent watchdog reset";
    case ResetCause::WindowWatchdog: return "window watchdog reset";
    case ResetCause::LowPower: return "low-power reset";
    }
    return "reset";
}

}  // namespace f401emu
