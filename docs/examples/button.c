/* LD2 (PA5) toggles on each press of B1 (PC13), from the EXTI15_10 interrupt. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define RCC_AHB1ENR REG(0x40023830)
#define RCC_APB2ENR REG(0x40023844)
#define GPIOA_MODER REG(0x40020000)
#define GPIOA_ODR REG(0x40020014)
#define SYSCFG_EXTICR4 REG(0x40013814)
#define EXTI_IMR REG(0x40013C00)
#define EXTI_FTSR REG(0x40013C0C)
#define EXTI_PR REG(0x40013C14)
#define NVIC_ISER1 REG(0xE000E104)

void button_pressed(void)
{
    EXTI_PR = 1u << 13; /* write 1 to clear the pending bit */
    GPIOA_ODR ^= 1u << 5;
}

void reset(void)
{
    RCC_AHB1ENR |= (1u << 0) | (1u << 2);                   /* GPIOA, GPIOC */
    RCC_APB2ENR |= 1u << 14;                                /* SYSCFG */
    (void)RCC_APB2ENR;                                      /* the enables have landed */
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 10)) | (1u << 10); /* PA5 an output */
    SYSCFG_EXTICR4 = 2u << 4;                               /* EXTI line 13 from port C */
    EXTI_FTSR = 1u << 13;                                   /* the falling edge: a press */
    EXTI_IMR = 1u << 13;
    NVIC_ISER1 = 1u << (40 - 32); /* EXTI15_10 */
    for (;;) {
        __asm__ volatile("wfi");
    }
}

__attribute__((section(".vectors"), used)) void (*const vectors[16 + 41])(void) = {
    [0] = (void (*)(void))0x20018000,
    [1] = reset,
    [16 + 40] = button_pressed,
};
