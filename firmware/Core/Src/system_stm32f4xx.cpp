// Core set-up before the C++ runtime starts.
#include "stm32f4xx_hal.h"

extern "C" {

// The device leaves reset on the 16 MHz HSI, and nothing recomputes this before HAL_Init
// derives the tick from it.
std::uint32_t SystemCoreClock = HSI_VALUE;

// Grants full access to the FPU coprocessors. The vector table stays at the start of flash.
void SystemInit(void) { SCB->CPACR = SCB->CPACR | SCB_CPACR_CP10_CP11_FULL; }
}
