// Processor fault and system exception handlers. MemManage, BusFault and UsageFault are
// never enabled on their own, so every fault escalates to HardFault; each stops the core
// here without a sign, above every configurable priority.
#include "stm32f4xx_it.h"

#include "stm32f4xx_hal.h"

extern "C" {

void NMI_Handler(void)
{
    for (;;) {
    }
}

void HardFault_Handler(void)
{
    for (;;) {
    }
}

void MemManage_Handler(void)
{
    for (;;) {
    }
}

void BusFault_Handler(void)
{
    for (;;) {
    }
}

void UsageFault_Handler(void)
{
    for (;;) {
    }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) { HAL_IncTick(); }
}
