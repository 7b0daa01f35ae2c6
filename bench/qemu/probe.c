/* Probe images for the side-by-side benchmark against QEMU's Cortex-M4 board (netduinoplus2,
 * an STM32F405). One source for both boards; the only differences are which USART is the
 * console, the clock the timers count and how a run ends. Each workload prints the same bytes
 * on both boards, so the benchmark can check that both ran the same program to the end.
 *
 *   WORKLOAD_STREAM   a timer interrupt at 500 Hz; the main loop sleeps (WFI) and prints one
 *                     short record per tick, STREAM_RECORDS of them
 *   WORKLOAD_COMPUTE  a bitwise CRC-32 over a 1 KiB buffer, COMPUTE_PASSES times
 *   WORKLOAD_TICKING  the same compute loop under a 1 kHz SysTick interrupt
 */
#include <stdint.h>

#define REG(addr) (*(volatile uint32_t*)(addr))

#if defined(BOARD_QEMU)
/* STM32F405 on QEMU: the first serial port is USART1; the core and SysTick run at the
 * board's 168 MHz, and its timers count at 1 GHz whatever the RCC says (measured against
 * SysTick: 500 updates with PSC 167, ARR 1999 take 167 ms). */
#define CONSOLE 0x40011000u
#define TIMER_HZ 1000000000u
#define CORE_HZ 168000000u
#else
/* STM32F401RE on its 16 MHz HSI: the ST-LINK's virtual COM port is USART2. */
#define CONSOLE 0x40004400u
#define TIMER_HZ 16000000u
#define CORE_HZ 16000000u
#endif

#define USART_SR (CONSOLE + 0x00u)
#define USART_DR (CONSOLE + 0x04u)
#define USART_BRR (CONSOLE + 0x08u)
#define USART_CR1 (CONSOLE + 0x0Cu)
#define USART_SR_TXE (1u << 7)
#define USART_SR_TC (1u << 6)
#define USART_CR1_UE (1u << 13)
#define USART_CR1_TE (1u << 3)

#define RCC_AHB1ENR 0x40023830u
#define RCC_APB1ENR 0x40023840u
#define RCC_AHB1ENR_GPIOAEN (1u << 0)
#define RCC_APB1ENR_TIM2EN (1u << 0)
#define GPIOA_MODER 0x40020000u
#define GPIOA_AFRL 0x40020020u
#define RCC_APB1ENR_USART2EN (1u << 17)

#define TIM2 0x40000000u
#define TIM_CR1 (TIM2 + 0x00u)
#define TIM_DIER (TIM2 + 0x0Cu)
#define TIM_SR (TIM2 + 0x10u)
#define TIM_EGR (TIM2 + 0x14u)
#define TIM_PSC (TIM2 + 0x28u)
#define TIM_ARR (TIM2 + 0x2Cu)
#define TIM2_IRQ 28u

#define NVIC_ISER0 0xE000E100u
#define NVIC_ICER0 0xE000E180u
#define SYST_CSR 0xE000E010u
#define SYST_RVR 0xE000E014u
#define SYST_CVR 0xE000E018u

#ifndef STREAM_RECORDS
#define STREAM_RECORDS 30000u
#endif
#ifndef COMPUTE_PASSES
#define COMPUTE_PASSES 2400u
#endif

static volatile uint32_t ticks;
static volatile uint32_t ms;
static uint8_t buffer[1024];

static void put(char c)
{
    while ((REG(USART_SR) & USART_SR_TXE) == 0) {
    }
    REG(USART_DR) = (uint8_t)c;
}

static void put_hex(uint32_t v, int digits)
{
    for (int i = digits - 1; i >= 0; --i) {
        put("0123456789abcdef"[(v >> (4 * i)) & 0xFu]);
    }
}

static void put_text(const char* s)
{
    while (*s != '\0') {
        put(*s++);
    }
}

static uint32_t crc32_bitwise(const uint8_t* p, unsigned n, uint32_t crc)
{
    crc = ~crc;
    while (n-- != 0) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

static void console_init(void)
{
#if !defined(BOARD_QEMU)
    /* USART2_TX is PA2's alternate function 7. */
    REG(RCC_AHB1ENR) |= RCC_AHB1ENR_GPIOAEN;
    REG(RCC_APB1ENR) |= RCC_APB1ENR_USART2EN | RCC_APB1ENR_TIM2EN;
    (void)REG(RCC_APB1ENR);
    REG(GPIOA_MODER) = (REG(GPIOA_MODER) & ~(3u << 4)) | (2u << 4);
    REG(GPIOA_AFRL) = (REG(GPIOA_AFRL) & ~(0xFu << 8)) | (7u << 8);
#endif
    REG(USART_BRR) = CORE_HZ / 115200u;
    REG(USART_CR1) = USART_CR1_UE | USART_CR1_TE;
}

/* The end of a run: on QEMU a semihosting exit; here every interrupt source off and the core
 * asleep for good once the last byte has left, which the board's idle fast-forward skips. */
static void finish(void)
{
    while ((REG(USART_SR) & USART_SR_TC) == 0) {
    }
    REG(SYST_CSR) = 0;
    REG(TIM_CR1) = 0;
    REG(NVIC_ICER0) = 1u << TIM2_IRQ;
#if defined(BOARD_QEMU)
    register uint32_t op __asm__("r0") = 0x18u;     /* SYS_EXIT */
    register uint32_t arg __asm__("r1") = 0x20026u; /* ADP_Stopped_ApplicationExit */
    __asm__ volatile("bkpt 0xab" : : "r"(op), "r"(arg) : "memory");
#endif
    for (;;) {
        __asm__ volatile("wfi");
    }
}

void TIM2_IRQHandler(void)
{
    REG(TIM_SR) = 0;
    ticks = ticks + 1u;
}

void SysTick_Handler(void) { ms = ms + 1u; }

static void fill_buffer(void)
{
    uint32_t x = 12345u;
    for (unsigned i = 0; i < sizeof buffer; ++i) {
        x = x * 1103515245u + 12345u;
        buffer[i] = (uint8_t)(x >> 16);
    }
}

static void compute(void)
{
    uint32_t crc = 0;
    for (unsigned pass = 0; pass < COMPUTE_PASSES; ++pass) {
        crc = crc32_bitwise(buffer, sizeof buffer, crc);
        if ((pass & 0xFFu) == 0xFFu) {
            put_hex(pass + 1u, 5);
            put(' ');
            put_hex(crc, 8);
            put('\n');
        }
    }
    put_text("crc ");
    put_hex(crc, 8);
    put('\n');
}

int main(void)
{
    console_init();
    fill_buffer();
#if defined(WORKLOAD_STREAM)
    /* 500 updates a second: (PSC + 1) * (ARR + 1) timer clocks per update. */
    REG(TIM_PSC) = TIMER_HZ / 1000000u - 1u;
    REG(TIM_ARR) = 1000000u / 500u - 1u;
    REG(TIM_EGR) = 1u;
    REG(TIM_SR) = 0;
    REG(TIM_DIER) = 1u;
    REG(NVIC_ISER0) = 1u << TIM2_IRQ;
    REG(TIM_CR1) = 1u;
    uint32_t sent = 0;
    while (sent < STREAM_RECORDS) {
        __asm__ volatile("wfi");
        while (sent < ticks && sent < STREAM_RECORDS) {
            ++sent;
            put('r');
            put_hex(sent, 5);
            put(' ');
            put_hex(crc32_bitwise((const uint8_t*)&sent, 4, 0) & 0xFFFFu, 4);
            put('\n');
        }
    }
#elif defined(WORKLOAD_TICKING)
    REG(SYST_RVR) = CORE_HZ / 1000u - 1u;
    REG(SYST_CVR) = 0;
    REG(SYST_CSR) = 7u; /* processor clock, interrupt, enable */
    compute();
#else
    compute();
#endif
    finish();
    return 0;
}

/* Start-up: .data from flash, .bss cleared, then main. */
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
void Reset_Handler(void)
{
    uint32_t* src = &_sidata;
    for (uint32_t* dst = &_sdata; dst < &_edata;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &_sbss; dst < &_ebss;) {
        *dst++ = 0;
    }
    main();
    finish();
}

static void Default_Handler(void)
{
    for (;;) {
    }
}

__attribute__((section(".vectors"), used)) static void (*const vectors[16 + 32])(void) = {
    [0] = (void (*)(void))(&_estack),
    [1] = Reset_Handler,
    [2] = Default_Handler,
    [3] = Default_Handler,
    [4] = Default_Handler,
    [5] = Default_Handler,
    [6] = Default_Handler,
    [11] = Default_Handler,
    [14] = Default_Handler,
    [15] = SysTick_Handler,
    [16 + TIM2_IRQ] = TIM2_IRQHandler,
};
