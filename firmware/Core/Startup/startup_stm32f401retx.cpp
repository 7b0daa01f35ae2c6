// Reset entry and the exception vector table of the STM32F401xE.
#include <cstdint>

extern "C" {

// Layout symbols of the linker script.
extern std::uint32_t _estack;
extern std::uint32_t _sidata;
extern std::uint32_t _sdata;
extern std::uint32_t _edata;
extern std::uint32_t _sbss;
extern std::uint32_t _ebss;

void SystemInit(void);
void __libc_init_array(void);
int main(void);

// Interrupts the firmware never enables end here and spin at their own priority.
void Default_Handler(void)
{
    for (;;) {
    }
}

// The C library runs this between the .preinit_array and the .init_array entries. The image
// is linked without the toolchain's start files, so nothing else needs to happen here.
void _init(void) {}

// Copies the initialised data from flash and clears the zeroed data, word by word, then
// prepares the core and runs the C library's static initialisation.
void prepareMemory(void)
{
    const std::uint32_t* source = &_sidata;
    for (std::uint32_t* word = &_sdata;
         reinterpret_cast<std::uintptr_t>(word) < reinterpret_cast<std::uintptr_t>(&_edata); ++word, ++source) {
        *word = *source;
    }
    for (std::uint32_t* word = &_sbss;
         reinterpret_cast<std::uintptr_t>(word) < reinterpret_cast<std::uintptr_t>(&_ebss); ++word) {
        *word = 0U;
    }
    SystemInit();
    __libc_init_array();
}

// The stack pointer is set again here because a debugger may start the image at this
// address without reloading it from word 0.
__attribute__((naked, noreturn)) void Reset_Handler(void)
{
    __asm volatile(
        "ldr r0, =_estack\n\t"
        "mov sp, r0\n\t"
        "bl prepareMemory\n\t"
        "bl main\n\t"
        "1: b 1b\n\t"
        ".ltorg");
}

#define WEAK_DEFAULT __attribute__((weak, alias("Default_Handler")))
void NMI_Handler(void) WEAK_DEFAULT;
void HardFault_Handler(void) WEAK_DEFAULT;
void MemManage_Handler(void) WEAK_DEFAULT;
void BusFault_Handler(void) WEAK_DEFAULT;
void UsageFault_Handler(void) WEAK_DEFAULT;
void SVC_Handler(void) WEAK_DEFAULT;
void DebugMon_Handler(void) WEAK_DEFAULT;
void PendSV_Handler(void) WEAK_DEFAULT;
void SysTick_Handler(void) WEAK_DEFAULT;
void WWDG_IRQHandler(void) WEAK_DEFAULT;
void PVD_IRQHandler(void) WEAK_DEFAULT;
void TAMP_STAMP_IRQHandler(void) WEAK_DEFAULT;
void RTC_WKUP_IRQHandler(void) WEAK_DEFAULT;
void FLASH_IRQHandler(void) WEAK_DEFAULT;
void RCC_IRQHandler(void) WEAK_DEFAULT;
void EXTI0_IRQHandler(void) WEAK_DEFAULT;
void EXTI1_IRQHandler(void) WEAK_DEFAULT;
void EXTI2_IRQHandler(void) WEAK_DEFAULT;
void EXTI3_IRQHandler(void) WEAK_DEFAULT;
void EXTI4_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream0_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream1_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream2_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream3_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream4_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream5_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream6_IRQHandler(void) WEAK_DEFAULT;
void ADC_IRQHandler(void) WEAK_DEFAULT;
void EXTI9_5_IRQHandler(void) WEAK_DEFAULT;
void TIM1_BRK_TIM9_IRQHandler(void) WEAK_DEFAULT;
void TIM1_UP_TIM10_IRQHandler(void) WEAK_DEFAULT;
void TIM1_TRG_COM_TIM11_IRQHandler(void) WEAK_DEFAULT;
void TIM1_CC_IRQHandler(void) WEAK_DEFAULT;
void TIM2_IRQHandler(void) WEAK_DEFAULT;
void TIM3_IRQHandler(void) WEAK_DEFAULT;
void TIM4_IRQHandler(void) WEAK_DEFAULT;
void I2C1_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C1_ER_IRQHandler(void) WEAK_DEFAULT;
void I2C2_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C2_ER_IRQHandler(void) WEAK_DEFAULT;
void SPI1_IRQHandler(void) WEAK_DEFAULT;
void SPI2_IRQHandler(void) WEAK_DEFAULT;
void USART1_IRQHandler(void) WEAK_DEFAULT;
void USART2_IRQHandler(void) WEAK_DEFAULT;
void EXTI15_10_IRQHandler(void) WEAK_DEFAULT;
void RTC_Alarm_IRQHandler(void) WEAK_DEFAULT;
void OTG_FS_WKUP_IRQHandler(void) WEAK_DEFAULT;
void DMA1_Stream7_IRQHandler(void) WEAK_DEFAULT;
void SDIO_IRQHandler(void) WEAK_DEFAULT;
void TIM5_IRQHandler(void) WEAK_DEFAULT;
void SPI3_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream0_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream1_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream2_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream3_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream4_IRQHandler(void) WEAK_DEFAULT;
void OTG_FS_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream5_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream6_IRQHandler(void) WEAK_DEFAULT;
void DMA2_Stream7_IRQHandler(void) WEAK_DEFAULT;
void USART6_IRQHandler(void) WEAK_DEFAULT;
void I2C3_EV_IRQHandler(void) WEAK_DEFAULT;
void I2C3_ER_IRQHandler(void) WEAK_DEFAULT;
void FPU_IRQHandler(void) WEAK_DEFAULT;
void SPI4_IRQHandler(void) WEAK_DEFAULT;

// Word 0 is the initial stack pointer, every other word a handler address (the linker sets
// bit 0 for Thumb code) or 0 where the processor or the device reserves the position.
union VectorEntry {
    void (*handler)(void);
    const void* stackTop;
};

extern __attribute__((section(".isr_vector"), used)) constinit const VectorEntry g_pfnVectors[101] = {
    {.stackTop = &_estack},
    {Reset_Handler},
    {NMI_Handler},
    {HardFault_Handler},
    {MemManage_Handler},
    {BusFault_Handler},
    {UsageFault_Handler},
    {nullptr},
    {nullptr},
    {nullptr},
    {nullptr},
    {SVC_Handler},
    {DebugMon_Handler},
    {nullptr},
    {PendSV_Handler},
    {SysTick_Handler},
    // Device interrupts 0 to 84.
    {WWDG_IRQHandler},                // 0
    {PVD_IRQHandler},                 // 1
    {TAMP_STAMP_IRQHandler},          // 2
    {RTC_WKUP_IRQHandler},            // 3
    {FLASH_IRQHandler},               // 4
    {RCC_IRQHandler},                 // 5
    {EXTI0_IRQHandler},               // 6
    {EXTI1_IRQHandler},               // 7
    {EXTI2_IRQHandler},               // 8
    {EXTI3_IRQHandler},               // 9
    {EXTI4_IRQHandler},               // 10
    {DMA1_Stream0_IRQHandler},        // 11
    {DMA1_Stream1_IRQHandler},        // 12
    {DMA1_Stream2_IRQHandler},        // 13
    {DMA1_Stream3_IRQHandler},        // 14
    {DMA1_Stream4_IRQHandler},        // 15
    {DMA1_Stream5_IRQHandler},        // 16
    {DMA1_Stream6_IRQHandler},        // 17
    {ADC_IRQHandler},                 // 18
    {nullptr},                        // 19
    {nullptr},                        // 20
    {nullptr},                        // 21
    {nullptr},                        // 22
    {EXTI9_5_IRQHandler},             // 23
    {TIM1_BRK_TIM9_IRQHandler},       // 24
    {TIM1_UP_TIM10_IRQHandler},       // 25
    {TIM1_TRG_COM_TIM11_IRQHandler},  // 26
    {TIM1_CC_IRQHandler},             // 27
    {TIM2_IRQHandler},                // 28
    {TIM3_IRQHandler},                // 29
    {TIM4_IRQHandler},                // 30
    {I2C1_EV_IRQHandler},             // 31
    {I2C1_ER_IRQHandler},             // 32
    {I2C2_EV_IRQHandler},             // 33
    {I2C2_ER_IRQHandler},             // 34
    {SPI1_IRQHandler},                // 35
    {SPI2_IRQHandler},                // 36
    {USART1_IRQHandler},              // 37
    {USART2_IRQHandler},              // 38
    {nullptr},                        // 39
    {EXTI15_10_IRQHandler},           // 40
    {RTC_Alarm_IRQHandler},           // 41
    {OTG_FS_WKUP_IRQHandler},         // 42
    {nullptr},                        // 43
    {nullptr},                        // 44
    {nullptr},                        // 45
    {nullptr},                        // 46
    {DMA1_Stream7_IRQHandler},        // 47
    {nullptr},                        // 48
    {SDIO_IRQHandler},                // 49
    {TIM5_IRQHandler},                // 50
    {SPI3_IRQHandler},                // 51
    {nullptr},                        // 52
    {nullptr},                        // 53
    {nullptr},                        // 54
    {nullptr},                        // 55
    {DMA2_Stream0_IRQHandler},        // 56
    {DMA2_Stream1_IRQHandler},        // 57
    {DMA2_Stream2_IRQHandler},        // 58
    {DMA2_Stream3_IRQHandler},        // 59
    {DMA2_Stream4_IRQHandler},        // 60
    {nullptr},                        // 61
    {nullptr},                        // 62
    {nullptr},                        // 63
    {nullptr},                        // 64
    {nullptr},                        // 65
    {nullptr},                        // 66
    {OTG_FS_IRQHandler},              // 67
    {DMA2_Stream5_IRQHandler},        // 68
    {DMA2_Stream6_IRQHandler},        // 69
    {DMA2_Stream7_IRQHandler},        // 70
    {USART6_IRQHandler},              // 71
    {I2C3_EV_IRQHandler},             // 72
    {I2C3_ER_IRQHandler},             // 73
    {nullptr},                        // 74
    {nullptr},                        // 75
    {nullptr},                        // 76
    {nullptr},                        // 77
    {nullptr},                        // 78
    {nullptr},                        // 79
    {nullptr},                        // 80
    {FPU_IRQHandler},                 // 81
    {nullptr},                        // 82
    {nullptr},                        // 83
    {SPI4_IRQHandler},                // 84
};

static_assert(sizeof(g_pfnVectors) == 404, "16 system words and 85 device interrupt words");
}
