@ Interrupts at the instruction boundary. Each scenario runs a straight line of one-cycle
@ `adds r0, #1` (a single translated block) with IRQ 0 enabled; the handlers record the r0
@ and the return address they find in the frame, so the test sees how many of the adds ran
@ before the exception was taken.
@   1: the test raises IRQ 0's line at a cycle of its choice
@   2: the code pends IRQ 0 itself through NVIC_ISPR0
@   3: the code pends SysTick through SCB_ICSR.PENDSTSET
@   4: IRQ 0 pended behind PRIMASK, then CPSIE in the middle of the line
    .include "common.inc"

    .bss
    .align 2
    .global scenario, seen_r0, seen_pc, entries
scenario: .space 4
seen_r0:  .space 4
seen_pc:  .space 4
entries:  .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq by_ispr
    cmp r0, #3
    beq by_icsr
    cmp r0, #4
    beq by_cpsie
    b line
    .ltorg

    .global line
line:
    movs r0, #0
    .rept 60
    adds r0, #1
    .endr
    b spin

by_ispr:
    ldr r1, =NVIC_ISPR0
    movs r2, #1
    movs r0, #0
    str r2, [r1]
    .global after_ispr
after_ispr:
    .rept 20
    adds r0, #1
    .endr
    b spin

by_icsr:
    ldr r1, =SCB_ICSR
    ldr r2, =(1 << 26)
    movs r0, #0
    str r2, [r1]
    .global after_icsr
after_icsr:
    .rept 20
    adds r0, #1
    .endr
    b spin

by_cpsie:
    cpsid i
    ldr r1, =NVIC_ISPR0
    movs r2, #1
    movs r0, #0
    str r2, [r1]
    adds r0, #1
    adds r0, #1
    adds r0, #1
    cpsie i
    .global after_cpsie
after_cpsie:
    .rept 20
    adds r0, #1
    .endr
    .global spin
spin:
    b spin
    .ltorg

    .thumb_func
record:
    ldr r0, [sp, #0]
    ldr r1, =seen_r0
    str r0, [r1]
    ldr r0, [sp, #24]
    ldr r1, =seen_pc
    str r0, [r1]
    ldr r1, =entries
    ldr r0, [r1]
    adds r0, #1
    str r0, [r1]
    bx lr

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    b record

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    b record
    .ltorg
