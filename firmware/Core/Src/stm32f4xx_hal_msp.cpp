// The board-level part of HAL_Init: SYSCFG and PWR clocks on. Each read-back lets the
// enable reach the peripheral before anything accesses it.
#include "stm32f4xx_hal.h"

extern "C" void HAL_MspInit(void)
{
    RCC->APB2ENR = RCC->APB2ENR | RCC_APB2ENR_SYSCFGEN;
    [[maybe_unused]] const std::uint32_t syscfgClock = RCC->APB2ENR & RCC_APB2ENR_SYSCFGEN;
    RCC->APB1ENR = RCC->APB1ENR | RCC_APB1ENR_PWREN;
    [[maybe_unused]] const std::uint32_t pwrClock = RCC->APB1ENR & RCC_APB1ENR_PWREN;
}
