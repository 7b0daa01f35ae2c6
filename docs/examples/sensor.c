/* A temperature sensor read over I2C1 (PB6 SCL, PB7 SDA, AF4) at 100 kHz: the register
   pointer written, then two bytes read after a repeated start, as RM0368's two-byte
   procedure does it (POS). The device is described in sensor.json. */
#include "bus_common.h"

#define I2C1_CR1 REG(0x40005400)
#define I2C1_CR2 REG(0x40005404)
#define I2C1_DR REG(0x40005410)
#define I2C1_SR1 REG(0x40005414)
#define I2C1_SR2 REG(0x40005418)
#define I2C1_CCR REG(0x4000541C)
#define I2C1_TRISE REG(0x40005420)

enum { SB = 1u << 0, ADDR = 1u << 1, BTF = 1u << 2, AF = 1u << 10 };
enum { START = 1u << 8, STOP = 1u << 9, ACK = 1u << 10, POS = 1u << 11 };

static int wait(uint32_t flag)
{
    for (;;) {
        const uint32_t sr1 = I2C1_SR1;
        if ((sr1 & AF) != 0) {
            I2C1_SR1 = ~AF; /* not acknowledged */
            I2C1_CR1 |= STOP;
            return 0;
        }
        if ((sr1 & flag) != 0) {
            return 1;
        }
    }
}

static int address(uint8_t byte)
{
    I2C1_CR1 |= START;
    wait(SB);
    I2C1_DR = byte; /* SR1 read, then DR: SB clears */
    if (!wait(ADDR)) {
        return 0;
    }
    (void)I2C1_SR2; /* SR1 then SR2: ADDR clears */
    return 1;
}

/* Register `reg` (16 bits, high byte first) of the device at `dev`; -1 when it does not answer. */
static int32_t read16(uint8_t dev, uint8_t reg)
{
    if (!address((uint8_t)(dev << 1))) {
        return -1;
    }
    I2C1_DR = reg;
    wait(BTF);
    I2C1_CR1 |= POS | ACK;
    address((uint8_t)(dev << 1 | 1)); /* repeated start, read */
    I2C1_CR1 &= ~ACK;                 /* the second byte is NACKed */
    wait(BTF);
    I2C1_CR1 |= STOP;
    const uint32_t hi = I2C1_DR;
    const uint32_t lo = I2C1_DR;
    I2C1_CR1 &= ~POS;
    while ((I2C1_SR2 & 2u) != 0) { /* BUSY until the stop is out */
    }
    return (int32_t)(hi << 8 | lo);
}

void reset(void)
{
    uart_init();
    RCC_AHB1ENR |= 1u << 1;  /* GPIOB */
    RCC_APB1ENR |= 1u << 21; /* I2C1 */
    (void)RCC_APB1ENR;
    GPIOB_MODER = (GPIOB_MODER & ~(15u << 12)) | (10u << 12);   /* PB6, PB7 alternate */
    GPIOB_OTYPER |= 3u << 6;                                    /* open drain */
    GPIOB_AFRL = (GPIOB_AFRL & ~(0xFFu << 24)) | (0x44u << 24); /* AF4: I2C1 */
    I2C1_CR2 = 16;                                              /* PCLK1 16 MHz */
    I2C1_CCR = 80;                                              /* 100 kHz */
    I2C1_TRISE = 17;
    I2C1_CR1 = 1; /* PE */

    for (int i = 0; i < 3; ++i) {
        const int32_t t = read16(0x48, 0x00); /* hundredths of a degree */
        print("sensor 0x48: ");
        print_hex((uint32_t)t, 4);
        put(' ');
        put((char)('0' + t / 1000 % 10));
        put((char)('0' + t / 100 % 10));
        put('.');
        put((char)('0' + t / 10 % 10));
        put((char)('0' + t % 10));
        print(" C\r\n");
    }
    print(read16(0x49, 0x00) < 0 ? "no device at 0x49\r\n" : "0x49 answered\r\n");
    done();
}

__attribute__((section(".vectors"), used)) void (*const vectors[16])(void) = {
    [0] = (void (*)(void))0x20018000,
    [1] = reset,
};
