#pragma once
// Cortex-M4 instructions that C++ has no expression for.

extern "C" {

// Sets PRIMASK: every exception of configurable priority is held off.
static inline void __disable_irq(void) { __asm volatile("cpsid i" ::: "memory"); }

// Clears PRIMASK again.
static inline void __enable_irq(void) { __asm volatile("cpsie i" ::: "memory"); }
}
