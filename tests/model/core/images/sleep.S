@ Sleep, chosen by `scenario`; SysTick_Handler counts `ticks`, IRQ0_Handler `irqs`.
@ 1: SEV then WFE: the event register is set, WFE completes at once and the next
@    instruction runs.
@ 2: WFE with no event sleeps until SysTick; the handler's return sets the event register,
@    so the next WFE completes at once and the one after sleeps until the next tick.
@ 3: SCR.SEVONPEND: a disabled interrupt becoming pending wakes WFE (no handler runs).
@ 4: the same without SEVONPEND: WFE sleeps on.
@ 5: WFI with PRIMASK set: a pending interrupt wakes it without being taken; CPSIE I then
@    takes it before the next instruction.
@ 6: SCR.SLEEPONEXIT: after each SysTick handler the processor sleeps again, the thread
@    never runs past its WFI.
@ 7, 8: a WFE loop and a WFI loop over SysTick (the cost of each sleep).
@ 9: FAULTMASK (CPSID F) holds off a pended IRQ0; CPSIE F takes it before the next
@    instruction.
    .include "common.inc"

    .equ SCB_SCR, 0xE000ED10

    .bss
    .align 2
    .global scenario, ticks, irqs, woke, woke2, woke3, after_wfe, thread_runs, irqs_at_wake
    .global fm_held, fm_after
scenario:     .space 4
ticks:        .space 4
irqs:         .space 4
woke:         .space 4
woke2:        .space 4
woke3:        .space 4
after_wfe:    .space 4
thread_runs:  .space 4
irqs_at_wake: .space 4
fm_held:      .space 4
fm_after:     .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq sev_wfe
    cmp r0, #2
    beq wfe_tick
    cmp r0, #3
    beq sevonpend
    cmp r0, #4
    beq no_sevonpend
    cmp r0, #5
    beq wfi_masked
    cmp r0, #6
    beq sleep_on_exit
    cmp r0, #7
    beq wfe_loop
    cmp r0, #8
    beq wfi_loop
    cmp r0, #9
    beq faultmask
    cmp r0, #10
    beq faultmask_after_irq
    b .

start_tick:                 @ SysTick every r1 + 1 cycles, with its interrupt
    ldr r0, =SYST_RVR
    str r1, [r0]
    ldr r0, =SYST_CVR
    movs r1, #0
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    bx lr

sev_wfe:
    movs r0, #1
    sev
    wfe
    movs r0, #2
    ldr r1, =after_wfe
    str r0, [r1]
    b .

wfe_tick:
    ldr r1, =4999
    bl start_tick
    ldr r2, =woke
    movs r3, #1
    wfe
    str r3, [r2]
    wfe
    str r3, [r2, #4]        @ woke2
    wfe
    str r3, [r2, #8]        @ woke3
    b .

sevonpend:
    ldr r0, =SCB_SCR
    movs r1, #(1 << 4)      @ SEVONPEND
    str r1, [r0]
no_sevonpend:
    sev
    wfe                     @ clears the event register
    ldr r2, =woke
    movs r3, #1
    wfe
    str r3, [r2]
    b .

wfi_masked:
    cpsid i
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]            @ IRQ0 enabled
    wfi
    ldr r0, =irqs
    ldr r1, [r0]
    ldr r2, =irqs_at_wake
    str r1, [r2]
    ldr r2, =woke
    movs r3, #1
    str r3, [r2]
    cpsie i
    .global after_cpsie
after_cpsie:
    ldr r1, [r0]
    ldr r2, =woke2          @ irqs as the instruction after CPSIE I saw it
    str r1, [r2]
    b .

sleep_on_exit:
    ldr r0, =SCB_SCR
    movs r1, #(1 << 1)      @ SLEEPONEXIT
    str r1, [r0]
    ldr r1, =999
    bl start_tick
1:  wfi
    bump_word thread_runs
    b 1b

wfe_loop:
    ldr r1, =15999
    bl start_tick
1:  wfe
    b 1b

wfi_loop:
    ldr r1, =15999
    bl start_tick
1:  wfi
    b 1b

faultmask:
    cpsid f
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    ldr r0, =NVIC_ISPR0
    str r1, [r0]            @ IRQ0 pending, held off by FAULTMASK
    ldr r0, =irqs
    ldr r1, [r0]
    ldr r2, =irqs_at_wake
    str r1, [r2]
    cpsie f
    ldr r1, [r0]
    ldr r2, =woke2          @ irqs as the instruction after CPSIE F saw it
    str r1, [r2]
    b .

@ 10: IRQ0 taken once; CPSID F; FAULTMASK read; IRQ0 pended again (held off); CPSIE F;
@     FAULTMASK read: ARMv7-M B1.5.1 / B5.2.1: CPSIE F lowers the execution priority at once,
@     so IRQ0 is taken before the instruction after it.
faultmask_after_irq:
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    ldr r0, =NVIC_ISPR0
    str r1, [r0]            @ taken at once
    cpsid f
    mrs r3, faultmask
    ldr r2, =fm_held
    str r3, [r2]
    ldr r0, =NVIC_ISPR0
    movs r1, #1
    str r1, [r0]            @ pending again, held off by FAULTMASK
    ldr r0, =irqs
    ldr r1, [r0]
    ldr r2, =irqs_at_wake
    str r1, [r2]
    cpsie f
    mrs r3, faultmask
    ldr r1, [r0]
    ldr r2, =woke2          @ irqs as the instruction after CPSIE F saw it
    str r1, [r2]
    ldr r2, =fm_after
    str r3, [r2]
    b .

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    bump_word ticks
    bx lr

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    bump_word irqs
    bx lr
    .ltorg
