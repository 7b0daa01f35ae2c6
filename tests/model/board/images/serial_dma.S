@ USART1, USART2, USART6 and both DMA controllers, chosen by `scenario`; each sets `done`
@ to 1 at its end and leaves its readings in the words below.
@   0: USART2 in 8E1 (M = 1, PCE = 1) on PA2/PA3, transmitting "Hey\n" through DMA1 stream 6
@      channel 4 (USART2_TX) and receiving 4 bytes through DMA1 stream 5 channel 4 (USART2_RX)
@   1: DMA2 stream 0 copying 4,096 words memory to memory; SysTick counts the HCLK cycles
@   2: USART1 on PA9 (AF7) sending "U1" through DMA2 stream 7 channel 4 (USART1_TX), USART6 on
@      PA11 (AF8) sending "U6" by the CPU
@   3: USART6 in half-duplex (HDSEL) hearing its own frame, then a LIN break (LINEN, SBK)
@      heard as a break: LBD and FE with data 0
@   4: DMA1 stream 0 set up for memory to memory (DMA2 only)
    .include "common.inc"

    .equ RCC_AHB1ENR, 0x40023830
    .equ RCC_APB1ENR, 0x40023840
    .equ RCC_APB2ENR, 0x40023844
    .equ GPIOA_MODER, 0x40020000
    .equ GPIOA_AFRL,  0x40020020
    .equ GPIOA_AFRH,  0x40020024
    .equ USART2,      0x40004400
    .equ USART1,      0x40011000
    .equ USART6,      0x40011400
    .equ U_SR, 0x00
    .equ U_DR, 0x04
    .equ U_BRR, 0x08
    .equ U_CR1, 0x0C
    .equ U_CR2, 0x10
    .equ U_CR3, 0x14
    .equ DMA1,        0x40026000
    .equ DMA2,        0x40026400
    .equ D_LISR, 0x00
    .equ D_HISR, 0x04
    @ Stream n registers at 0x10 + 0x18 n.
    .equ S0, 0x10
    .equ S5, 0x88
    .equ S6, 0xA0
    .equ S7, 0xB8
    .equ S_CR, 0x00
    .equ S_NDTR, 0x04
    .equ S_PAR, 0x08
    .equ S_M0AR, 0x0C
    .equ S_FCR, 0x14

    .equ SRC, 0x20004000
    .equ DST, 0x20008000
    .equ WORDS, 4096

    .bss
    .align 2
    .global scenario, done, rxbuf, sr_after, ndtr_after, fcr_after, cr_after, elapsed, mismatches
    .global sr_echo, dr_echo, sr_break, dr_break
scenario:   .space 4
done:       .space 4
rxbuf:      .space 8
sr_after:   .space 4
ndtr_after: .space 4
fcr_after:  .space 4
cr_after:   .space 4
elapsed:    .space 4
mismatches: .space 4
sr_echo:    .space 4
dr_echo:    .space 4
sr_break:   .space 4
dr_break:   .space 4

    .section .rodata
txmsg: .ascii "Hey\n"
u1msg: .ascii "U1"

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm

    @ Sets bits in a register: r0 = address, r1 = bits (r2 used); reads it back.
    .macro setbits addr, bits
    ldr r0, =\addr
    ldr r1, =\bits
    ldr r2, [r0]
    orr r2, r2, r1
    str r2, [r0]
    ldr r2, [r0]
    .endm

    @ Waits until (word at \addr) & \mask is nonzero (r0, r1 used).
    .macro wait_set addr, mask
    ldr r0, =\addr
    ldr r2, =\mask
1:  ldr r1, [r0]
    tst r1, r2
    beq 1b
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq m2m
    cmp r0, #2
    beq usart1_usart6
    cmp r0, #3
    beq half_duplex
    cmp r0, #4
    beq dma1_m2m

    @ RM0368 19.3.7, 9.3.3 and Table 27: USART2_TX on DMA1 stream 6 channel 4, USART2_RX on
    @ stream 5 channel 4.
    setbits RCC_AHB1ENR, (1 << 0) | (1 << 21)          @ GPIOA, DMA1
    setbits RCC_APB1ENR, (1 << 17)                     @ USART2
    setbits GPIOA_MODER, (2 << 4) | (2 << 6)           @ PA2, PA3 alternate
    setbits GPIOA_AFRL, (7 << 8) | (7 << 12)           @ AF7
    ldr r4, =USART2
    movs r1, #139
    str r1, [r4, #U_BRR]
    ldr r1, =(1 << 12) | (1 << 10) | (1 << 3) | (1 << 2) | (1 << 13)   @ M, PCE, TE, RE, UE
    str r1, [r4, #U_CR1]
    movs r1, #(1 << 7) | (1 << 6)                      @ DMAT, DMAR
    str r1, [r4, #U_CR3]
    ldr r5, =DMA1
    @ Receive: 4 bytes from DR into rxbuf.
    adds r1, r4, #U_DR
    str r1, [r5, #S5 + S_PAR]
    ldr r1, =rxbuf
    str r1, [r5, #S5 + S_M0AR]
    movs r1, #4
    str r1, [r5, #S5 + S_NDTR]
    ldr r1, =(4 << 25) | (1 << 10) | 1                 @ CHSEL 4, MINC, EN (peripheral to memory)
    str r1, [r5, #S5 + S_CR]
    @ Transmit: txmsg to DR.
    adds r1, r4, #U_DR
    str r1, [r5, #S6 + S_PAR]
    ldr r1, =txmsg
    str r1, [r5, #S6 + S_M0AR]
    movs r1, #4
    str r1, [r5, #S6 + S_NDTR]
    ldr r1, =(4 << 25) | (1 << 10) | (1 << 6) | 1      @ CHSEL 4, MINC, memory to peripheral, EN
    str r1, [r5, #S6 + S_CR]
    wait_set DMA1 + D_HISR, (1 << 21)                  @ TCIF6
    wait_set USART2 + U_SR, (1 << 6)                   @ TC: the last frame has left
    wait_set DMA1 + D_HISR, (1 << 11)                  @ TCIF5: four bytes received
    ldr r1, [r4, #U_SR]
    keep r1, sr_after
    b finish

    @ RM0368 9.3.6: memory to memory on DMA2, 4,096 words; each word read and written by
    @ the bus. SysTick on the processor clock measures the copy.
m2m:
    ldr r0, =SRC
    ldr r1, =WORDS
    movs r2, #1
1:  str r2, [r0], #4
    adds r2, r2, #3
    subs r1, r1, #1
    bne 1b
    setbits RCC_AHB1ENR, (1 << 22)                     @ DMA2
    ldr r4, =DMA2
    ldr r1, =SRC
    str r1, [r4, #S0 + S_PAR]
    ldr r1, =DST
    str r1, [r4, #S0 + S_M0AR]
    ldr r1, =WORDS
    str r1, [r4, #S0 + S_NDTR]
    movs r1, #3                                        @ FIFO threshold full; DMDIS left 0
    str r1, [r4, #S0 + S_FCR]
    ldr r0, =SYST_RVR
    ldr r1, =0x00FFFFFF
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #5                                        @ processor clock, enabled
    str r1, [r0]
    ldr r0, =SYST_CVR
    ldr r6, [r0]
    ldr r1, =(2 << 13) | (2 << 11) | (1 << 10) | (1 << 9) | (2 << 6) | 1   @ words, MINC, PINC, M2M, EN
    str r1, [r4, #S0 + S_CR]
    ldr r1, [r4, #S0 + S_NDTR]
    keep r1, ndtr_after
    ldr r1, [r4, #S0 + S_FCR]
    keep r1, fcr_after
    wait_set DMA2 + D_LISR, (1 << 5)                   @ TCIF0
    ldr r0, =SYST_CVR
    ldr r7, [r0]
    subs r6, r6, r7
    keep r6, elapsed
    ldr r1, [r4, #S0 + S_CR]
    keep r1, cr_after
    @ Compare the copy.
    ldr r0, =SRC
    ldr r1, =DST
    ldr r2, =WORDS
    movs r3, #0
2:  ldr r5, [r0], #4
    ldr r6, [r1], #4
    cmp r5, r6
    it ne
    addne r3, r3, #1
    subs r2, r2, #1
    bne 2b
    keep r3, mismatches
    b finish

    @ USART1 on PA9 AF7 through DMA2 stream 7 channel 4 (Table 28); USART6 on PA11 AF8.
usart1_usart6:
    setbits RCC_AHB1ENR, (1 << 0) | (1 << 22)          @ GPIOA, DMA2
    setbits RCC_APB2ENR, (1 << 4) | (1 << 5)           @ USART1, USART6
    setbits GPIOA_MODER, (2 << 18) | (2 << 22)         @ PA9, PA11 alternate
    setbits GPIOA_AFRH, (7 << 4) | (8 << 12)           @ PA9 AF7, PA11 AF8
    ldr r4, =USART1
    movs r1, #139
    str r1, [r4, #U_BRR]
    movs r1, #(1 << 7)                                 @ DMAT
    str r1, [r4, #U_CR3]
    ldr r1, =(1 << 3) | (1 << 13)                      @ TE, UE
    str r1, [r4, #U_CR1]
    ldr r5, =DMA2
    adds r1, r4, #U_DR
    str r1, [r5, #S7 + S_PAR]
    ldr r1, =u1msg
    str r1, [r5, #S7 + S_M0AR]
    movs r1, #2
    str r1, [r5, #S7 + S_NDTR]
    ldr r1, =(4 << 25) | (1 << 10) | (1 << 6) | 1
    str r1, [r5, #S7 + S_CR]
    ldr r4, =USART6
    movs r1, #139
    str r1, [r4, #U_BRR]
    ldr r1, =(1 << 3) | (1 << 13)
    str r1, [r4, #U_CR1]
    movs r1, #'U'
    str r1, [r4, #U_DR]
    wait_set USART6 + U_SR, (1 << 7)                   @ TXE
    movs r1, #'6'
    str r1, [r4, #U_DR]
    wait_set USART6 + U_SR, (1 << 6)
    wait_set DMA2 + D_HISR, (1 << 27)                  @ TCIF7
    wait_set USART1 + U_SR, (1 << 6)
    b finish

    @ RM0368 19.3.10 (half-duplex) and 19.3.11 (LIN): TX and RX are one wire.
half_duplex:
    setbits RCC_APB2ENR, (1 << 5)
    ldr r4, =USART6
    movs r1, #139
    str r1, [r4, #U_BRR]
    movs r1, #(1 << 3)                                 @ HDSEL
    str r1, [r4, #U_CR3]
    ldr r1, =(1 << 3) | (1 << 2) | (1 << 13)           @ TE, RE, UE
    str r1, [r4, #U_CR1]
    movs r1, #'h'
    str r1, [r4, #U_DR]
    wait_set USART6 + U_SR, (1 << 5)                   @ RXNE
    ldr r1, [r4, #U_SR]
    keep r1, sr_echo
    ldr r1, [r4, #U_DR]
    keep r1, dr_echo
    movs r1, #(1 << 14)                                @ LINEN
    str r1, [r4, #U_CR2]
    ldr r1, [r4, #U_CR1]
    orr r1, r1, #1                                     @ SBK
    str r1, [r4, #U_CR1]
    wait_set USART6 + U_SR, (1 << 8)                   @ LBD
    ldr r1, [r4, #U_SR]
    keep r1, sr_break
    ldr r1, [r4, #U_DR]
    keep r1, dr_break
    b finish

dma1_m2m:
    setbits RCC_AHB1ENR, (1 << 21)
    ldr r4, =DMA1
    ldr r1, =SRC
    str r1, [r4, #S0 + S_PAR]
    ldr r1, =DST
    str r1, [r4, #S0 + S_M0AR]
    movs r1, #4
    str r1, [r4, #S0 + S_NDTR]
    .global probe
probe:
    ldr r1, =(2 << 6) | 1
    str r1, [r4, #S0 + S_CR]
    b finish

finish:
    movs r1, #1
    keep r1, done
3:  b 3b
