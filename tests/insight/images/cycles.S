@ Profile probe: a call made ten times into a function of known cost, and SysTick every
@ TICK_RELOAD + 1 cycles (4000 unless the build says otherwise) into a handler of known cost,
@ then an idle loop until the run stops. With a short period the interrupts fall everywhere in
@ the loop, also between a branch and where it goes.
#ifndef TICK_RELOAD
#define TICK_RELOAD 3999
#endif
    .syntax unified
    .cpu cortex-m4
    .thumb

    .equ SYST_CSR, 0xE000E010
    .equ SYST_RVR, 0xE000E014

    .section .vectors, "a"
    .word _estack
    .word Reset_Handler
    .rept 13
    .word Spin
    .endr
    .word SysTick_Handler

    .text
    .thumb_func
    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =TICK_RELOAD
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7             @ enable, interrupt, core clock
    str r1, [r0]
    movs r4, #10
again:
    bl work /* @call */
    subs r4, #1
    bne again /* @loop */
idle:
    b idle
    .size Reset_Handler, . - Reset_Handler

    .thumb_func
    .global work
    .type work, %function
work:
    movs r0, #1
    adds r0, #2
    adds r0, #3
    bx lr
    .size work, . - work

    .thumb_func
    .global SysTick_Handler
    .type SysTick_Handler, %function
SysTick_Handler:
    adds r5, #1
    bx lr
    .size SysTick_Handler, . - SysTick_Handler

    .thumb_func
    .type Spin, %function
Spin:
    b Spin
    .size Spin, . - Spin
    .ltorg
