/* What the bus examples share: register access, USART2 on PA2 at 115 200 baud (16 MHz HSI)
   for their output, and a small print. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define RCC_AHB1ENR REG(0x40023830)
#define RCC_APB1ENR REG(0x40023840)
#define RCC_APB2ENR REG(0x40023844)
#define GPIOA_MODER REG(0x40020000)
#define GPIOA_BSRR REG(0x40020018)
#define GPIOA_AFRL REG(0x40020020)
#define GPIOB_MODER REG(0x40020400)
#define GPIOB_OTYPER REG(0x40020404)
#define GPIOB_AFRL REG(0x40020420)
#define USART2_SR REG(0x40004400)
#define USART2_DR REG(0x40004404)
#define USART2_BRR REG(0x40004408)
#define USART2_CR1 REG(0x4000440C)

static void uart_init(void)
{
    RCC_AHB1ENR |= 1u << 0;  /* GPIOA */
    RCC_APB1ENR |= 1u << 17; /* USART2 */
    (void)RCC_APB1ENR;
    GPIOA_MODER = (GPIOA_MODER & ~(3u << 4)) | (2u << 4); /* PA2 alternate */
    GPIOA_AFRL = (GPIOA_AFRL & ~(15u << 8)) | (7u << 8);  /* AF7: USART2_TX */
    USART2_BRR = 139;                                     /* 16 MHz / 139 */
    USART2_CR1 = (1u << 13) | (1u << 3);                  /* UE, TE */
}

static void put(char c)
{
    while ((USART2_SR & (1u << 7)) == 0) { /* TXE */
    }
    USART2_DR = (uint8_t)c;
}

static void print(const char* s)
{
    while (*s != 0) {
        put(*s++);
    }
}

static void print_hex(uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        put("0123456789abcdef"[(v >> (4 * i)) & 15u]);
    }
}

static void done(void)
{
    while ((USART2_SR & (1u << 6)) == 0) { /* TC: the last byte is out */
    }
    for (;;) {
        __asm__ volatile("wfi");
    }
}
