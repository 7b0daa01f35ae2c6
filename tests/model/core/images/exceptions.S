@ SysTick every 1000 cycles over a thread loop holding known registers; the handler records
@ what the processor stacked and what it saw on entry.
    .include "common.inc"

    .bss
    .align 3
    .global ticks, seen_sp, seen_lr, seen_ipsr, seen_frame, scenario
    .type ticks, %object
    .size ticks, 4
ticks:      .space 4
seen_sp:    .space 4
seen_lr:    .space 4
seen_ipsr:  .space 4
seen_frame: .space 32
scenario:   .space 4        @ 1: thread loop with the stack pointer 4 off 8-byte alignment

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SYST_RVR
    ldr r1, =999
    str r1, [r0]
    ldr r0, =SYST_CVR
    movs r1, #0
    str r1, [r0]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    bne 1f
    sub sp, #4
1:
    ldr r0, =FAKE_BASE
    str r0, [r0]            @ marker: SysTick starts 3 cycles after this store
    ldr r0, =SYST_CSR
    movs r1, #7             @ ENABLE | TICKINT | CLKSOURCE
    str r1, [r0]
    ldr r0, =0x10101010
    ldr r1, =0x11111111
    ldr r2, =0x12121212
    ldr r3, =0x13131313
    ldr r12, =0x1C1C1C1C
    ldr lr, =0x1E1E1E1E
    ldr r4, =0x000A0000
    msr APSR_g, r4          @ GE = 0b1010, as SEL would see it
    cmp r0, r0              @ Z and C set
    .global thread_loop
thread_loop:
    b thread_loop

    .thumb_func
    .global SysTick_Handler
    .type SysTick_Handler, %function
SysTick_Handler:
    bump_word ticks
    ldr r0, =seen_sp
    mov r1, sp
    str r1, [r0]
    ldr r0, =seen_lr
    str lr, [r0]
    ldr r0, =seen_ipsr
    mrs r1, ipsr
    str r1, [r0]
    ldr r0, =seen_frame
    mov r1, sp
    ldm r1!, {r2, r3, r12}
    stm r0!, {r2, r3, r12}
    ldm r1!, {r2, r3, r12}
    stm r0!, {r2, r3, r12}
    ldm r1!, {r2, r3}
    stm r0!, {r2, r3}
    movs r0, #0             @ clobber what the frame must restore, flags and GE too
    msr APSR_g, r0
    movs r1, #0
    movs r2, #0
    movs r3, #0
    mov r12, r0
    bx lr
    .size SysTick_Handler, . - SysTick_Handler
    .ltorg
