@ Speed benchmark image. A 1 kHz SysTick (16 MHz / 16000) counts milliseconds; the main loop,
@ chosen by `scenario`, either idles (1: polls a RAM flag through a function call, as a
@ firmware main loop does) or keeps the CPU busy (2: a checksum over a 256-byte buffer,
@ stored back, with a call per word).
    .include "common.inc"

    .bss
    .align 2
    .global scenario, ms, flag, sum, buffer
scenario: .space 4
ms:       .space 4
flag:     .space 4
sum:      .space 4
buffer:   .space 256

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_SHPR3
    ldr r1, =0xF0000000
    str r1, [r0]
    ldr r0, =SYST_RVR
    ldr r1, =15999
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq busy
idle:
    bl poll_flag
    cmp r0, #0
    beq idle
    b .

busy:
    ldr r4, =buffer
    movs r5, #0
1:  ldr r0, [r4, r5]
    bl mix
    str r0, [r4, r5]
    adds r5, #4
    and r5, r5, #0xFF
    b 1b

    .thumb_func
poll_flag:
    push {r4, lr}
    ldr r4, =flag
    ldr r0, [r4]
    pop {r4, pc}

    .thumb_func
mix:
    ldr r1, =sum
    ldr r2, [r1]
    adds r2, r0
    eor r2, r2, r2, ror #7
    str r2, [r1]
    adds r0, r2, #1
    bx lr

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    bump_word ms
    bx lr
    .ltorg
