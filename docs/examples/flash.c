/* An SPI NOR flash on SPI1 (PA5 SCK, PA6 MISO, PA7 MOSI, AF5; chip select PA4) at PCLK2 / 8:
   its JEDEC ID; if the first page is erased, a write enable and a page program, polled on the
   status register's BUSY bit; then the page read back. The flash (flash.json) keeps its
   contents in flash.bin, so a second run finds the text already there. */
#include "bus_common.h"

#define SPI1_CR1 REG(0x40013000)
#define SPI1_SR REG(0x40013008)
#define SPI1_DR REG(0x4001300C)

static uint8_t xfer(uint8_t out)
{
    SPI1_DR = out;
    while ((SPI1_SR & 1u) == 0) { /* RXNE */
    }
    return (uint8_t)SPI1_DR;
}

static void select(int on) { GPIOA_BSRR = on ? 1u << (4 + 16) : 1u << 4; }

static void command(uint8_t cmd, uint32_t addr)
{
    xfer(cmd);
    xfer((uint8_t)(addr >> 16));
    xfer((uint8_t)(addr >> 8));
    xfer((uint8_t)addr);
}

static void wait_ready(void)
{
    uint8_t status;
    do {
        select(1);
        xfer(0x05); /* read status */
        status = xfer(0);
        select(0);
    } while ((status & 1u) != 0); /* BUSY */
}

void reset(void)
{
    static const char text[] = "hello, flash";
    uart_init();
    RCC_APB2ENR |= 1u << 12; /* SPI1 */
    (void)RCC_APB2ENR;
    GPIOA_BSRR = 1u << 4;                                       /* chip select high before it is an output */
    GPIOA_MODER = (GPIOA_MODER & ~(0xFFu << 8)) | (0xA9u << 8); /* PA4 out, PA5-7 alternate */
    GPIOA_AFRL = (GPIOA_AFRL & ~(0xFFFu << 20)) | (0x555u << 20);
    SPI1_CR1 = (1u << 9) | (1u << 8) | (2u << 3) | (1u << 2) | (1u << 6); /* SSM SSI, /8, master, SPE */

    select(1);
    xfer(0x9F);
    uint32_t id = 0;
    for (int i = 0; i < 3; ++i) {
        id = id << 8 | xfer(0);
    }
    select(0);
    print("jedec ");
    print_hex(id, 6);
    print("\r\n");

    select(1);
    command(0x03, 0);
    const uint8_t first = xfer(0);
    select(0);
    if (first == 0xFF) {
        print("erased: programming\r\n");
        select(1);
        xfer(0x06); /* write enable */
        select(0);
        select(1);
        command(0x02, 0); /* page program at 0 */
        for (unsigned i = 0; i < sizeof text; ++i) {
            xfer((uint8_t)text[i]);
        }
        select(0); /* the program starts as the chip select rises */
        wait_ready();
    }
    print("read: ");
    select(1);
    command(0x03, 0);
    for (char c = (char)xfer(0); c != 0 && c != (char)0xFF; c = (char)xfer(0)) {
        put(c);
    }
    select(0);
    print("\r\n");
    done();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20018000,
    [1] = reset,
};
