/*
 * Maps a Cortex-M exception number to a display name; numbers from 16 up without a name of their
 * own become device interrupts, so 21 gives "IRQ 5".
 */
#include "exception_names.h"

namespace f401bench {

std::string exception_name(unsigned number)
{
    switch (number) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemManage";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    case 16 + 38: return "USART2";
    default: return number >= 16 ? "IRQ " + std::to_string(number - 16) : "exception " + std::to_string(number);
    }
}

}  // namespace f401bench
