@ One processor fault, chosen by `scenario`; HardFault_Handler notes the fault status
@ registers and the stacked return address, then spins. Scenario 9 faults again inside
@ the handler (a lockup).
    .include "common.inc"

    .bss
    .align 2
    .global scenario, hf_entries, hf_cfsr, hf_hfsr, hf_bfar, hf_pc, hf_lr, hf_xpsr
scenario:   .space 4
hf_entries: .space 4
hf_cfsr:    .space 4
hf_hfsr:    .space 4
hf_bfar:    .space 4
hf_pc:      .space 4
hf_lr:      .space 4
hf_xpsr:    .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    ldr r1, =0x30000000
    ldr r2, =0x08000100
    cmp r0, #1
    beq do_read
    cmp r0, #2
    beq do_write
    cmp r0, #3
    beq do_flash
    cmp r0, #4
    beq do_udf
    cmp r0, #5
    beq do_jump
    cmp r0, #6
    beq do_bkpt
    cmp r0, #7
    beq do_alias
    cmp r0, #8
    beq do_svc
    cmp r0, #9
    beq do_read
    .global no_fault
no_fault:
    b no_fault

do_read:
    movs r3, #1
    .global fault_read
fault_read:
    ldr r4, [r1, #8]
    movs r3, #2             @ must not run
    b .
do_write:
    .global fault_write
fault_write:
    str r0, [r1, #0x30]
    b .
do_flash:
    movs r3, #1
    .global fault_flash
fault_flash:
    str r0, [r2]
    b .
do_udf:
    .global fault_udf
fault_udf:
    udf #7
    b .
do_jump:
    adds r1, #1             @ Thumb bit
    .global fault_jump
fault_jump:
    bx r1
do_bkpt:
    .global fault_bkpt
fault_bkpt:
    bkpt #1
    b .
do_alias:
    movs r2, #0x80
    .global fault_alias
fault_alias:
    str r0, [r2]
    b .
do_svc:
    cpsid i                 @ SVCall cannot be taken: it escalates
    .global fault_svc
fault_svc:
    svc #1
    b .

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    bump_word hf_entries
    copy_word SCB_CFSR, hf_cfsr
    copy_word SCB_HFSR, hf_hfsr
    copy_word SCB_BFAR, hf_bfar
    ldr r1, [sp, #24]
    ldr r0, =hf_pc
    str r1, [r0]
    ldr r0, =hf_lr
    str lr, [r0]
    ldr r1, [sp, #28]
    ldr r0, =hf_xpsr
    str r1, [r0]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #9
    bne 1f
    ldr r1, =0x30000000
    ldr r1, [r1]            @ a fault inside HardFault: lockup
1:
    .global hf_spin
hf_spin:
    b hf_spin
    .ltorg
