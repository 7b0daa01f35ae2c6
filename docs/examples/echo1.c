/* USART1 on PA9 (TX) and PA10 (RX), AF7, at 115 200 baud from the 16 MHz PCLK2: a greeting,
   then every byte received sent back in capitals. Run it with --usart1 ENDPOINT. */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))
#define RCC_AHB1ENR REG(0x40023830)
#define RCC_APB2ENR REG(0x40023844)
#define GPIOA_MODER REG(0x40020000)
#define GPIOA_AFRH REG(0x40020024)
#define USART1_SR REG(0x40011000)
#define USART1_DR REG(0x40011004)
#define USART1_BRR REG(0x40011008)
#define USART1_CR1 REG(0x4001100C)

static void put(char c)
{
    while ((USART1_SR & (1u << 7)) == 0) { /* TXE */
    }
    USART1_DR = (uint8_t)c;
}

void reset(void)
{
    RCC_AHB1ENR |= 1u << 0; /* GPIOA */
    RCC_APB2ENR |= 1u << 4; /* USART1 */
    (void)RCC_APB2ENR;
    GPIOA_MODER = (GPIOA_MODER & ~(15u << 18)) | (10u << 18); /* PA9, PA10 alternate */
    GPIOA_AFRH = (GPIOA_AFRH & ~(0xFFu << 4)) | (0x77u << 4); /* AF7 */
    USART1_BRR = 139;
    USART1_CR1 = (1u << 13) | (1u << 3) | (1u << 2); /* UE, TE, RE */
    for (const char* s = "USART1 ready\r\n"; *s != 0; ++s) {
        put(*s);
    }
    for (;;) {
        if ((USART1_SR & (1u << 5)) != 0) { /* RXNE */
            const char c = (char)USART1_DR;
            put(c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c);
        }
    }
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20018000,
    [1] = reset,
};
