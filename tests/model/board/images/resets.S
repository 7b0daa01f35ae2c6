@ The board's system reset, seen from the firmware: SRAM keeps what it holds, so each boot
@ counts itself in `boots` and keeps what it finds at entry in the words below (boot n in
@ slot n - 1); each boot enables GPIOA's clock before it reads GPIOA_MODER. Chosen by
@ `scenario`:
@   0: boot 1 clears the reset flags (RCC_CSR.RMVF), makes GPIOA5 an
@      output, starts SysTick, moves thread mode onto the process stack (CONTROL.SPSEL = 1),
@      writes `marker`, then writes AIRCR.SYSRESETREQ with VECTKEY; boot 2 keeps what it finds
@   1: boot 1 clears the reset flags and waits; the test presses the board's reset button
@   2: boot 1 clears the reset flags and requests the reset from PendSV's handler (an active
@      exception, PendSV pended again behind it)
@   3: AIRCR.SYSRESETREQ written without VECTKEY (0x05FA): ignored, `done` set after it
    .include "common.inc"

    .equ RCC_AHB1ENR,  0x40023830
    .equ RCC_CSR,      0x40023874
    .equ GPIOA_MODER,  0x40020000
    .equ RMVF,         1 << 24

    .bss
    .align 2
    .global scenario, done, boots, marker, csr, ahb1enr, moder, syst_csr, control, msp, ipsr, icsr, shcsr
scenario: .space 4
done:     .space 4
boots:    .space 4
marker:   .space 4
csr:      .space 4 * 2
ahb1enr:  .space 4 * 2
moder:    .space 4 * 2
syst_csr: .space 4 * 2
control:  .space 4 * 2
msp:      .space 4 * 2
ipsr:     .space 4 * 2
icsr:     .space 4 * 2
shcsr:    .space 4 * 2

    .text
    @ Stores \src_reg at \sym + 4 * (boot - 1); r11 holds 4 * (boot - 1).
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12, r11]
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    mov r10, sp               @ SP as the reset left it (word 0 of the vector table)
    ldr r0, =boots
    ldr r1, [r0]
    add r1, r1, #1
    str r1, [r0]
    cmp r1, #2
    bhi spin                  @ a third boot is not expected: keep what the first two left
    sub r11, r1, #1
    lsl r11, r11, #2
    keep r10, msp
    ldr r0, =RCC_CSR
    ldr r2, [r0]
    keep r2, csr
    ldr r0, =RCC_AHB1ENR
    ldr r2, [r0]
    keep r2, ahb1enr
    ldr r0, =RCC_AHB1ENR      @ GPIOAEN, then GPIOA_MODER as this boot finds it
    mov r2, #1
    str r2, [r0]
    dsb
    ldr r2, [r0]              @ a read of the RCC ends the enable's delay
    ldr r0, =GPIOA_MODER
    ldr r2, [r0]
    keep r2, moder
    ldr r0, =SYST_CSR
    ldr r2, [r0]
    keep r2, syst_csr
    mrs r2, control
    keep r2, control
    mrs r2, ipsr
    keep r2, ipsr
    ldr r0, =SCB_ICSR
    ldr r2, [r0]
    keep r2, icsr
    ldr r0, =SCB_SHCSR
    ldr r2, [r0]
    keep r2, shcsr
    cmp r1, #1
    bne finished

    ldr r0, =RCC_CSR          @ RMVF: every reset flag cleared
    ldr r2, [r0]
    orr r2, r2, #RMVF
    str r2, [r0]
    ldr r0, =scenario
    ldr r4, [r0]
    cmp r4, #1
    beq finished              @ the reset button comes from the test
    cmp r4, #2
    beq from_handler
    cmp r4, #3
    beq no_key

    ldr r0, =GPIOA_MODER      @ PA5 an output (MODER5 = 01)
    ldr r2, [r0]
    orr r2, r2, #(1 << 10)
    str r2, [r0]
    ldr r0, =SYST_RVR
    ldr r2, =15999
    str r2, [r0]
    ldr r0, =SYST_CSR         @ ENABLE, CLKSOURCE = processor clock, no interrupt
    mov r2, #5
    str r2, [r0]
    ldr r0, =0x2000F000       @ the process stack, then thread mode on it
    msr psp, r0
    mov r0, #2
    msr control, r0
    isb
    ldr r0, =marker
    ldr r2, =0xC0FFEE01
    str r2, [r0]
    .global request
request:
    ldr r0, =SCB_AIRCR        @ VECTKEY 0x05FA, SYSRESETREQ
    ldr r2, =0x05FA0004
    str r2, [r0]
    dsb
1:  b 1b                      @ the reset is taken here; nothing after it runs

from_handler:
    ldr r0, =SCB_ICSR         @ PENDSVSET
    mov r2, #(1 << 28)
    str r2, [r0]
    dsb
    isb
1:  b 1b

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr r0, =SCB_ICSR         @ pended again behind itself: a reset clears it
    mov r2, #(1 << 28)
    str r2, [r0]
    b request

no_key:
    ldr r0, =SCB_AIRCR        @ SYSRESETREQ without the key
    mov r2, #4
    str r2, [r0]
    dsb
    isb
finished:
    ldr r0, =done
    mov r2, #1
    str r2, [r0]
spin:
    b spin
