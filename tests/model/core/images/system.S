@ The core's system registers and services as firmware uses them, chosen by `scenario`:
@   1: CPACR, CPUID and ICSR from the firmware, then a read on the private peripheral bus
@      that the core does not answer (the trace unit's PC sample register)
@   2: SVC into SVC_Handler and back
@   3: WFI in a loop under a SysTick interrupt
@   4: a system reset request through AIRCR
@   5: a SysTick handler that pushes deep onto the stack
@   6: one store far above the image's data, below the stack
@   7: a routine the program writes into RAM, calls, rewrites and calls again
    .include "common.inc"
    .equ SCB_CPACR,  0xE000ED88
    .equ SCB_CPUID,  0xE000ED00
    .equ DWT_PCSR,   0xE000101C

    .bss
    .align 2
    .global scenario, cpacr, cpuid, icsr, svc_count, svc_pc, ticks, wakeups, deep_sp, after, ram_first, ram_second
scenario:  .space 4
cpacr:     .space 4
cpuid:     .space 4
icsr:      .space 4
svc_count: .space 4
svc_pc:    .space 4
ticks:     .space 4
wakeups:   .space 4
deep_sp:   .space 4
after:     .space 4
ram_first: .space 4
ram_second: .space 4
ram_code:  .space 8

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq registers
    cmp r0, #2
    beq supervisor
    cmp r0, #3
    beq sleep
    cmp r0, #4
    beq reset_request
    cmp r0, #5
    beq deep
    cmp r0, #6
    beq stray_store
    cmp r0, #7
    beq rewritten_code
    b .

registers:
    ldr r0, =SCB_CPACR
    ldr r1, [r0]
    orr r1, r1, #(0xF << 20)
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =cpacr
    str r1, [r2]
    ldr r0, =SCB_CPUID
    ldr r1, [r0]
    ldr r2, =cpuid
    str r1, [r2]
    ldr r0, =SCB_ICSR
    ldr r1, [r0]
    ldr r2, =icsr
    str r1, [r2]
    ldr r0, =DWT_PCSR
    .global unmodelled_read
unmodelled_read:
    ldr r1, [r0]
    ldr r2, =after
    str r1, [r2]
    b .

supervisor:
    .global svc_insn
svc_insn:
    svc #5
    ldr r0, =after
    movs r1, #1
    str r1, [r0]
    b .

sleep:
    bl start_tick
    ldr r4, =wakeups
1:  wfi
    ldr r1, [r4]
    adds r1, #1
    str r1, [r4]
    b 1b

reset_request:
    ldr r0, =SCB_AIRCR
    ldr r1, =0x05FA0004
    str r1, [r0]
    ldr r0, =after
    movs r1, #1
    str r1, [r0]
    b .

deep:
    bl start_tick
    b .

stray_store:
    ldr r0, =0x20010000
    movs r1, #1
    str r1, [r0]
    b .

@ "movs r0, #n; bx lr" as one word: the engine must not run the first version again after the
@ store that replaced it.
rewritten_code:
    ldr r4, =ram_code
    ldr r1, =0x47702001
    str r1, [r4]
    dsb
    isb
    adds r0, r4, #1
    blx r0
    ldr r2, =ram_first
    str r0, [r2]
    ldr r1, =0x47702002
    str r1, [r4]
    dsb
    isb
    adds r0, r4, #1
    blx r0
    ldr r2, =ram_second
    str r0, [r2]
    b .

    .thumb_func
start_tick:
    ldr r0, =SYST_RVR
    ldr r1, =999
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    bx lr

    .thumb_func
    .global SVC_Handler
SVC_Handler:
    bump_word svc_count
    ldr r1, [sp, #24]
    ldr r0, =svc_pc
    str r1, [r0]
    bx lr

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    push {r4-r11, lr}
    sub sp, #64
    ldr r0, =deep_sp
    mov r1, sp
    str r1, [r0]
    bump_word ticks
    add sp, #64
    pop {r4-r11, pc}
    .ltorg
