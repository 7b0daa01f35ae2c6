@ The FPU behind CPACR, and the frame with room for the FP registers.
@   1: an FP instruction with CP10/CP11 not granted (UsageFault disabled: HardFault)
@   2: the same with UsageFault enabled
@   3: FP granted; s0 = 1.0, then IRQ 0 whose handler overwrites s0 with 2.0
@   4: FP granted; s0 = 1.0, then IRQ 0 whose handler uses no FP
@ The handler records LR, CONTROL and FPCCR at its entry, FPCAR, and the word FPCAR points
@ to after its own FP instruction; thread code stores s0 into `after` once back.
    .include "common.inc"

    .bss
    .align 2
    .global scenario, seen_lr, seen_control, seen_fpccr, seen_fpcar, seen_slot, after, faults, seen_cfsr
scenario:     .space 4
seen_lr:      .space 4
seen_control: .space 4
seen_fpccr:   .space 4
seen_fpcar:   .space 4
seen_slot:    .space 4
after:        .space 4
faults:       .space 4
seen_cfsr:    .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r4, [r0]
    cmp r4, #2
    bne 1f
    ldr r0, =SCB_SHCSR
    ldr r1, =(1 << 18)          @ USGFAULTENA
    str r1, [r0]
1:  cmp r4, #3
    blt denied
    ldr r0, =SCB_CPACR
    ldr r1, =(0xF << 20)
    str r1, [r0]
    dsb
    isb
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    vmov.f32 s0, #1.0
    ldr r0, =NVIC_ISPR0
    movs r1, #1
    str r1, [r0]                @ IRQ 0 is taken right after this store
    nop
    ldr r0, =after
    vstr s0, [r0]
    b spin
denied:
    nop
    .global first_fp
first_fp:
    vmov.f32 s0, #1.0
    .global spin
spin:
    b spin
    .ltorg

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    ldr r0, =seen_lr
    mov r1, lr
    str r1, [r0]
    ldr r0, =seen_control
    mrs r1, control
    str r1, [r0]
    ldr r0, =seen_fpccr
    ldr r1, =FPU_FPCCR
    ldr r1, [r1]
    str r1, [r0]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #3
    bne 1f
    vmov.f32 s0, #2.0
1:  ldr r1, =FPU_FPCAR
    ldr r1, [r1]
    ldr r0, =seen_fpcar
    str r1, [r0]
    ldr r1, [r1]
    ldr r0, =seen_slot
    str r1, [r0]
    bx lr

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    b count_fault
    .thumb_func
    .global UsageFault_Handler
UsageFault_Handler:
    b count_fault
count_fault:
    ldr r0, =faults
    mrs r1, ipsr
    str r1, [r0]
    copy_word SCB_CFSR, seen_cfsr
2:  b 2b
    .ltorg
