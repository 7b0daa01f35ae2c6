#pragma once
// The Cortex-M4 system blocks the firmware programs: NVIC, SCB and SysTick.
#include <cstddef>
#include <cstdint>

#include "core_intrinsics.h"
#include "platform_register.h"

struct NVIC_Type {
    RegisterWord ISER[8];  // write 1: enable interrupt
    std::uint32_t RESERVED0[24];
    RegisterWord ICER[8];  // write 1: disable interrupt
    std::uint32_t RESERVED1[24];
    RegisterWord ISPR[8];
    std::uint32_t RESERVED2[24];
    RegisterWord ICPR[8];
    std::uint32_t RESERVED3[24];
    RegisterWord IABR[8];
    std::uint32_t RESERVED4[56];
    RegisterByte IP[240];  // one priority byte per device interrupt, upper bits used
};
static_assert(offsetof(NVIC_Type, ISER) == 0x000);
static_assert(offsetof(NVIC_Type, ICER) == 0x080);
static_assert(offsetof(NVIC_Type, ISPR) == 0x100);
static_assert(offsetof(NVIC_Type, ICPR) == 0x180);
static_assert(offsetof(NVIC_Type, IABR) == 0x200);
static_assert(offsetof(NVIC_Type, IP) == 0x300);
static_assert(sizeof(NVIC_Type) == 0x3F0);

struct SCB_Type {
    RegisterWord CPUID;
    RegisterWord ICSR;
    RegisterWord VTOR;
    RegisterWord AIRCR;
    RegisterWord SCR;
    RegisterWord CCR;
    RegisterByte SHP[12];  // system handler priorities, exceptions 4 to 15
    RegisterWord SHCSR;
    RegisterWord CFSR;
    RegisterWord HFSR;
    RegisterWord DFSR;
    RegisterWord MMFAR;
    RegisterWord BFAR;
    RegisterWord AFSR;
    RegisterWord PFR[2];
    RegisterWord DFR;
    RegisterWord ADR;
    RegisterWord MMFR[4];
    RegisterWord ISAR[5];
    std::uint32_t RESERVED0[5];
    RegisterWord CPACR;
};
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C);
static_assert(offsetof(SCB_Type, SHP) == 0x18);
static_assert(offsetof(SCB_Type, SHCSR) == 0x24);
static_assert(offsetof(SCB_Type, CFSR) == 0x28);
static_assert(offsetof(SCB_Type, PFR) == 0x40);
static_assert(offsetof(SCB_Type, MMFR) == 0x50);
static_assert(offsetof(SCB_Type, ISAR) == 0x60);
static_assert(offsetof(SCB_Type, CPACR) == 0x88);
static_assert(sizeof(SCB_Type) == 0x8C);

struct SysTick_Type {
    RegisterWord CTRL;
    RegisterWord LOAD;
    RegisterWord VAL;
    RegisterWord CALIB;
};
static_assert(offsetof(SysTick_Type, CTRL) == 0x0);
static_assert(offsetof(SysTick_Type, LOAD) == 0x4);
static_assert(offsetof(SysTick_Type, VAL) == 0x8);
static_assert(offsetof(SysTick_Type, CALIB) == 0xC);
static_assert(sizeof(SysTick_Type) == 0x10);

// The blocks are objects whose addresses the image's linker script fixes (0xE000E100,
// 0xE000ED00, 0xE000E010); a host build defines them as ordinary memory.
extern "C" NVIC_Type NVIC_regs;
extern "C" SCB_Type SCB_regs;
extern "C" SysTick_Type SysTick_regs;
#define NVIC (&NVIC_regs)
#define SCB (&SCB_regs)
#define SysTick (&SysTick_regs)

#define __NVIC_PRIO_BITS 4U

typedef enum {
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn = -13,
    MemoryManagement_IRQn = -12,
    BusFault_IRQn = -11,
    UsageFault_IRQn = -10,
    SVCall_IRQn = -5,
    DebugMonitor_IRQn = -4,
    PendSV_IRQn = -2,
    SysTick_IRQn = -1,
    ADC_IRQn = 18,
    TIM2_IRQn = 28,
    TIM4_IRQn = 30,
    USART2_IRQn = 38,
    TIM5_IRQn = 50,
    DMA2_Stream0_IRQn = 56,
} IRQn_Type;

#define SCB_AIRCR_VECTKEY_Pos 16U
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFU << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY_VALUE 0x05FAU  // writes to AIRCR are ignored without this key
#define SCB_AIRCR_PRIGROUP_Pos 8U
#define SCB_AIRCR_PRIGROUP_Msk (7U << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_CPACR_CP10_CP11_FULL (0xFU << 20)  // CP10 and CP11: the FPU, full access

#define SysTick_CTRL_ENABLE_Msk (1U << 0)
#define SysTick_CTRL_TICKINT_Msk (1U << 1)
#define SysTick_CTRL_CLKSOURCE_Msk (1U << 2)  // 1: the processor clock
#define SysTick_CTRL_COUNTFLAG_Msk (1U << 16)
#define SysTick_LOAD_RELOAD_Msk 0xFFFFFFU

extern "C" {

// ISER is write-1-to-set: a plain store enables one line and leaves the others alone.
static inline void __NVIC_EnableIRQ(IRQn_Type IRQn)
{
    if (static_cast<std::int32_t>(IRQn) >= 0) {
        const std::uint32_t n = static_cast<std::uint32_t>(IRQn);
        NVIC->ISER[n >> 5] = 1U << (n & 0x1FU);
    }
}
}
