// Names of the Cortex-M4 exceptions and the device interrupts the image may take.
#pragma once

#include <string>

namespace f401bench {

// 15 is SysTick, 16 + n device interrupt n (USART2 is 38).
std::string exception_name(unsigned number);

}  // namespace f401bench
