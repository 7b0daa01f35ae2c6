@ SPI1 and I2C1 talking to devices described for the board, chosen by `scenario`; each sets
@ `done` to 1 at its end (or 2 when a wait gave up) and leaves its readings below.
@   0: I2C1 at 100 kHz: a register-map sensor at 0x48 (pointer write, repeated start, a 16-bit
@      register read; a write to a register with read-only bits; an absent address: AF)
@   1: SPI1 master, mode 0, PCLK2/8, chip select PA4: an SPI NOR flash's JEDEC ID, a sector
@      erase and a page program of 16 bytes at 0x000100, each polled on the status register,
@      then the page read back
@   2: SPI1: only the read of those 16 bytes (a second run on the same flash file)
@   3: I2C1: a 24xx EEPROM at 0x50: a 4-byte page write, its address not acknowledged during
@      the write cycle (polled until it is), then read back
@   4: SPI1 through DMA2 (SPI1_TX stream 3, SPI1_RX stream 2, channel 3): the JEDEC ID
@   5: I2C1: one address, 0x50, and SR1 after it
    .include "common.inc"

    .equ RCC_AHB1ENR, 0x40023830
    .equ RCC_APB1ENR, 0x40023840
    .equ RCC_APB2ENR, 0x40023844
    .equ GPIOA,       0x40020000
    .equ GPIO_MODER, 0x00
    .equ GPIO_AFRL, 0x20
    .equ GPIO_BSRR, 0x18
    .equ SPI1,        0x40013000
    .equ SPI_CR1, 0x00
    .equ SPI_CR2, 0x04
    .equ SPI_SR, 0x08
    .equ SPI_DR, 0x0C
    .equ I2C1,        0x40005400
    .equ I2C_CR1, 0x00
    .equ I2C_CR2, 0x04
    .equ I2C_DR, 0x10
    .equ I2C_SR1, 0x14
    .equ I2C_SR2, 0x18
    .equ I2C_CCR, 0x1C
    .equ I2C_TRISE, 0x20
    .equ DMA2,        0x40026400
    .equ D_LISR, 0x00
    .equ S2, 0x40
    .equ S3, 0x58

    .bss
    .align 2
    .global scenario, done, readings, sr1_absent, polls, spi_rx, spi_tx
scenario:   .space 4
done:       .space 4
readings:   .space 32
sr1_absent: .space 4
polls:      .space 4
spi_rx:     .space 8
spi_tx:     .space 8

    .section .rodata
pattern: .byte 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF
jedec_cmd: .byte 0x9F, 0, 0, 0

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #0
    beq sensor
    cmp r0, #3
    beq eeprom
    cmp r0, #5
    beq one_address
    b flash

one_address:
    bl i2c_setup
    movs r2, #(0x50 << 1)
    bl i2c_start_addr
    keep r0, sr1_absent
    bl i2c_stop
    b finish

@ ---- I2C helpers (r4 = I2C1); each waits with a bound, to `gave_up` past it ----------

    @ Waits for a bit of SR1 (mask in r1), or for AF; r0 = SR1 at the end.
    .thumb_func
i2c_wait:
    ldr r3, =200000
1:  ldr r0, [r4, #I2C_SR1]
    tst r0, r1
    bne 2f
    tst r0, #(1 << 10)              @ AF
    bne 2f
    subs r3, r3, #1
    bne 1b
    b gave_up
2:  bx lr

    @ START, wait SB, send the address byte in r2; r0 = SR1 after (ADDR or AF).
    .thumb_func
i2c_start_addr:
    push {lr}
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #(1 << 8)
    str r0, [r4, #I2C_CR1]
    movs r1, #1                     @ SB
    bl i2c_wait
    str r2, [r4, #I2C_DR]           @ the SR1 read in i2c_wait, then DR: SB clears
    movs r1, #2                     @ ADDR
    bl i2c_wait
    pop {pc}

    .thumb_func
i2c_clear_addr:
    ldr r0, [r4, #I2C_SR1]
    ldr r0, [r4, #I2C_SR2]
    bx lr

    @ Writes the byte in r2 once TxE is set.
    .thumb_func
i2c_write:
    push {lr}
    movs r1, #(1 << 7)
    bl i2c_wait
    str r2, [r4, #I2C_DR]
    pop {pc}

    .thumb_func
i2c_stop:
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #(1 << 9)
    str r0, [r4, #I2C_CR1]
    ldr r3, =200000
1:  ldr r0, [r4, #I2C_SR2]
    tst r0, #2                      @ BUSY
    beq 2f
    subs r3, r3, #1
    bne 1b
2:  bx lr

    .thumb_func
i2c_setup:
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 21)
    str r1, [r0]
    ldr r1, [r0]
    ldr r4, =I2C1
    movs r0, #16                    @ FREQ: PCLK1 16 MHz
    str r0, [r4, #I2C_CR2]
    movs r0, #80                    @ 100 kHz: 80 x 62.5 ns high and low
    str r0, [r4, #I2C_CCR]
    movs r0, #17
    str r0, [r4, #I2C_TRISE]
    movs r0, #1                     @ PE
    str r0, [r4, #I2C_CR1]
    bx lr

@ ---- 0: the sensor ---------------------------------------------------------------------
@ RM0368 18.3.3: master transmitter then receiver with a repeated start; the two-byte read
@ with POS (N = 2).

    @ The 16-bit register r7 of the device at 0x48 into r5.
    .thumb_func
read_register:
    push {lr}
    movs r2, #(0x48 << 1)           @ write: the register pointer
    bl i2c_start_addr
    bl i2c_clear_addr
    mov r2, r7
    bl i2c_write
    movs r1, #(1 << 2)              @ BTF
    bl i2c_wait
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #((1 << 11) | (1 << 10))   @ POS, ACK
    str r0, [r4, #I2C_CR1]
    movs r2, #(0x48 << 1) | 1       @ repeated start, read
    bl i2c_start_addr
    bl i2c_clear_addr
    ldr r0, [r4, #I2C_CR1]
    bic r0, r0, #(1 << 10)          @ ACK off: the second byte is NACKed
    str r0, [r4, #I2C_CR1]
    movs r1, #(1 << 2)              @ BTF: both bytes in
    bl i2c_wait
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #(1 << 9)           @ STOP
    str r0, [r4, #I2C_CR1]
    ldr r5, [r4, #I2C_DR]
    ldr r6, [r4, #I2C_DR]
    orr r5, r6, r5, lsl #8
    bl i2c_stop
    ldr r0, [r4, #I2C_CR1]
    bic r0, r0, #(1 << 11)          @ POS off
    str r0, [r4, #I2C_CR1]
    pop {pc}

sensor:
    bl i2c_setup
    movs r7, #0
    bl read_register
    keep r5, readings
    @ Register 1 written with 0xABCD: its low byte is read-only.
    movs r2, #(0x48 << 1)
    bl i2c_start_addr
    bl i2c_clear_addr
    movs r2, #0x01
    bl i2c_write
    movs r2, #0xAB
    bl i2c_write
    movs r2, #0xCD
    bl i2c_write
    movs r1, #(1 << 2)
    bl i2c_wait
    bl i2c_stop
    movs r7, #1
    bl read_register
    keep r5, readings + 4
    @ Nobody at 0x33: AF (RM0368 18.3.8 acknowledge failure).
    movs r2, #(0x33 << 1)
    bl i2c_start_addr
    keep r0, sr1_absent
    movs r0, #0
    str r0, [r4, #I2C_SR1]          @ AF cleared by writing 0
    bl i2c_stop
    b finish

@ ---- 3: the EEPROM --------------------------------------------------------------------
eeprom:
    bl i2c_setup
    movs r2, #(0x50 << 1)
    bl i2c_start_addr
    bl i2c_clear_addr
    movs r2, #0x00                  @ address 0x0010, high byte first
    bl i2c_write
    movs r2, #0x10
    bl i2c_write
    ldr r7, =pattern + 4
    movs r8, #4
1:  ldrb r2, [r7], #1
    bl i2c_write
    subs r8, r8, #1
    bne 1b
    movs r1, #(1 << 2)
    bl i2c_wait
    bl i2c_stop
    @ Acknowledge polling: the address is NACKed until the write cycle ends.
    movs r9, #0
2:  adds r9, r9, #1
    movs r2, #(0x50 << 1)
    bl i2c_start_addr
    tst r0, #(1 << 10)
    beq 3f
    movs r0, #0
    str r0, [r4, #I2C_SR1]
    bl i2c_stop
    b 2b
3:  keep r9, polls
    bl i2c_clear_addr
    movs r2, #0x00
    bl i2c_write
    movs r2, #0x10
    bl i2c_write
    movs r1, #(1 << 2)
    bl i2c_wait
    @ Four bytes back: ACK on, and off before the last-but-one is read (N > 2).
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #(1 << 10)
    str r0, [r4, #I2C_CR1]
    movs r2, #(0x50 << 1) | 1
    bl i2c_start_addr
    bl i2c_clear_addr
    movs r1, #(1 << 2)              @ BTF: bytes 1 and 2 in
    bl i2c_wait
    ldr r5, [r4, #I2C_DR]           @ byte 1; byte 3 comes in
    movs r1, #(1 << 2)
    bl i2c_wait
    ldr r0, [r4, #I2C_CR1]
    bic r0, r0, #(1 << 10)
    str r0, [r4, #I2C_CR1]
    ldr r6, [r4, #I2C_DR]           @ byte 2; byte 4 comes in, NACKed
    orr r5, r5, r6, lsl #8
    ldr r0, [r4, #I2C_CR1]
    orr r0, r0, #(1 << 9)
    str r0, [r4, #I2C_CR1]
    ldr r6, [r4, #I2C_DR]           @ byte 3
    orr r5, r5, r6, lsl #16
    movs r1, #(1 << 6)              @ RxNE
    bl i2c_wait
    ldr r6, [r4, #I2C_DR]
    orr r5, r5, r6, lsl #24
    keep r5, readings
    bl i2c_stop
    b finish

@ ---- SPI helpers (r4 = SPI1) ----------------------------------------------------------

    @ One byte out (r0), the byte in back in r0.
    .thumb_func
spi_xfer:
    str r0, [r4, #SPI_DR]
1:  ldr r0, [r4, #SPI_SR]
    tst r0, #1                      @ RXNE
    beq 1b
    ldr r0, [r4, #SPI_DR]
    bx lr

    .thumb_func
cs_low:
    ldr r0, =GPIOA
    ldr r1, =(1 << (4 + 16))
    str r1, [r0, #GPIO_BSRR]
    bx lr

    .thumb_func
cs_high:
    ldr r0, =GPIOA
    movs r1, #(1 << 4)
    str r1, [r0, #GPIO_BSRR]
    bx lr

    @ Polls the status register until BUSY clears; counts the polls into r9.
    .thumb_func
spi_wait_ready:
    push {lr}
1:  adds r9, r9, #1
    bl cs_low
    movs r0, #0x05
    bl spi_xfer
    movs r0, #0
    bl spi_xfer
    mov r8, r0
    bl cs_high
    tst r8, #1
    bne 1b
    pop {pc}

    .thumb_func
spi_command:                        @ r0: a one-byte command between chip selects
    push {r0, lr}
    bl cs_low
    pop {r0}
    bl spi_xfer
    bl cs_high
    pop {pc}

    @ Command r0 and the 24-bit address in r7.
    .thumb_func
spi_cmd_addr:
    push {lr}
    bl spi_xfer
    lsr r0, r7, #16
    bl spi_xfer
    lsr r0, r7, #8
    and r0, r0, #0xFF
    bl spi_xfer
    and r0, r7, #0xFF
    bl spi_xfer
    pop {pc}

@ ---- 1, 2, 4: the flash ---------------------------------------------------------------
@ RM0368 20.3.3 (master mode): BR = 010, PCLK2 / 8; CPOL = CPHA = 0; software NSS (SSM,
@ SSI) with the chip select on PA4.
flash:
    ldr r0, =RCC_AHB1ENR
    ldr r1, [r0]
    ldr r2, =(1 << 0) | (1 << 22)   @ GPIOA, DMA2
    orr r1, r1, r2
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 12)
    str r1, [r0]
    ldr r1, [r0]
    ldr r5, =GPIOA
    movs r1, #(1 << 4)
    str r1, [r5, #GPIO_BSRR]        @ PA4 high before it becomes an output
    ldr r1, [r5, #GPIO_MODER]
    ldr r2, =(1 << 8) | (2 << 10) | (2 << 12) | (2 << 14)   @ PA4 out, PA5-7 AF
    orr r1, r1, r2
    str r1, [r5, #GPIO_MODER]
    ldr r1, [r5, #GPIO_AFRL]
    ldr r2, =(5 << 20) | (5 << 24) | (5 << 28)
    orr r1, r1, r2
    str r1, [r5, #GPIO_AFRL]
    ldr r4, =SPI1
    ldr r0, =(1 << 9) | (1 << 8) | (2 << 3) | (1 << 2) | (1 << 6)   @ SSM, SSI, BR /8, MSTR, SPE
    str r0, [r4, #SPI_CR1]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq read_back
    cmp r0, #4
    beq jedec_by_dma
    @ JEDEC ID.
    bl cs_low
    movs r0, #0x9F
    bl spi_xfer
    movs r5, #0
    movs r6, #3
1:  movs r0, #0
    bl spi_xfer
    orr r5, r0, r5, lsl #8
    subs r6, r6, #1
    bne 1b
    bl cs_high
    keep r5, readings
    @ Sector 0 erased, then 16 bytes programmed at 0x100.
    movs r9, #0
    movs r0, #0x06
    bl spi_command
    bl cs_low
    movs r0, #0x20
    movs r7, #0
    bl spi_cmd_addr
    bl cs_high
    bl spi_wait_ready
    keep r9, polls
    movs r0, #0x06
    bl spi_command
    bl cs_low
    movs r0, #0x02
    movs r7, #0x100
    bl spi_cmd_addr
    ldr r5, =pattern
    movs r6, #16
2:  ldrb r0, [r5], #1
    bl spi_xfer
    subs r6, r6, #1
    bne 2b
    bl cs_high
    bl spi_wait_ready
read_back:
    bl cs_low
    movs r0, #0x03
    movs r7, #0x100
    bl spi_cmd_addr
    ldr r5, =readings + 4
    movs r6, #16
3:  movs r0, #0
    bl spi_xfer
    strb r0, [r5], #1
    subs r6, r6, #1
    bne 3b
    bl cs_high
    b finish

@ RM0368 20.3.9 and 9.3.3: the SPI's DMA requests, TX on stream 3 and RX on stream 2 of DMA2
@ (channel 3); the RX stream enabled first.
jedec_by_dma:
    ldr r0, =jedec_cmd
    ldr r1, =spi_tx
    ldr r2, [r0]
    str r2, [r1]
    ldr r5, =DMA2
    adds r1, r4, #SPI_DR
    str r1, [r5, #S2 + 0x08]
    ldr r1, =spi_rx
    str r1, [r5, #S2 + 0x0C]
    movs r1, #4
    str r1, [r5, #S2 + 0x04]
    ldr r1, =(3 << 25) | (1 << 10) | 1
    str r1, [r5, #S2]
    adds r1, r4, #SPI_DR
    str r1, [r5, #S3 + 0x08]
    ldr r1, =spi_tx
    str r1, [r5, #S3 + 0x0C]
    movs r1, #4
    str r1, [r5, #S3 + 0x04]
    ldr r1, =(3 << 25) | (1 << 10) | (1 << 6) | 1
    str r1, [r5, #S3]
    bl cs_low
    movs r0, #3                     @ RXDMAEN, TXDMAEN
    str r0, [r4, #SPI_CR2]
    ldr r0, =DMA2 + D_LISR
    ldr r2, =(1 << 21)              @ TCIF2
4:  ldr r1, [r0]
    tst r1, r2
    beq 4b
    bl cs_high
    b finish

gave_up:
    movs r1, #2
    keep r1, done
5:  b 5b

finish:
    movs r1, #1
    keep r1, done
6:  b 6b
