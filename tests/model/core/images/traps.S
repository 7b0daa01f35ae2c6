@ Faults by class, chosen by `scenario`, with MemManage, BusFault and UsageFault enabled
@ (SHCSR) unless `escalate` is set: each handler notes its exception number, CFSR, HFSR,
@ MMFAR, BFAR and the stacked PC, then spins.
@ 1: BX to an even address (INVSTATE)            2: a branch into the peripheral region (XN)
@ 3: SDIV by zero with CCR.DIV_0_TRP (DIVBYZERO) 4: UDIV by zero without it: result 0
@ 5: unaligned LDR with CCR.UNALIGN_TRP          6: unaligned LDR without it: completes
@ 7: unaligned LDRD  8: unaligned STRD  9: unaligned LDM  10: unaligned STM  11: unaligned LDREX
@ 12: a load from an address with no memory (PRECISERR, BFAR)
@ 13: a branch to an address with no memory (IBUSERR)
@ 14: an undefined instruction (UNDEFINSTR)
@ 15: an LDRD inside an IT block at an unaligned address (not decided before it runs)
@ 16: an LDRD inside an IT block at an aligned address: completes, result 0x11223344
    .include "common.inc"

    .equ SCB_CCR, 0xE000ED14
    .equ SCB_MMFAR, 0xE000ED34

    .bss
    .align 2
    .global scenario, escalate, f_exc, f_cfsr, f_hfsr, f_mmfar, f_bfar, f_pc, f_entries, result
scenario:  .space 4
escalate:  .space 4
f_exc:     .space 4
f_cfsr:    .space 4
f_hfsr:    .space 4
f_mmfar:   .space 4
f_bfar:    .space 4
f_pc:      .space 4
f_entries: .space 4
result:    .space 4
    .align 3
buffer:    .space 32

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =escalate
    ldr r0, [r0]
    cmp r0, #0
    bne 1f
    ldr r0, =SCB_SHCSR
    ldr r1, =(7 << 16)      @ MEMFAULTENA, BUSFAULTENA, USGFAULTENA
    str r1, [r0]
1:
    ldr r5, =buffer
    adds r6, r5, #1         @ an odd address inside the buffer
    ldr r0, =0x11223344
    str r0, [r5]
    str r0, [r5, #4]
    ldr r0, =scenario
    ldr r0, [r0]
    lsls r0, r0, #2
    ldr r1, =table
    ldr r1, [r1, r0]
    bx r1

    .align 2
table:
    .word 0, t_bx_even, t_xn, t_div0_trap, t_div0, t_unaligned_trap, t_unaligned, t_ldrd, t_strd
    .word t_ldm, t_stm, t_ldrex, t_bus_read, t_bus_fetch, t_udf, t_it_ldrd, t_it_ldrd_aligned

    .thumb_func
t_bx_even:
    ldr r0, =after_bx
    bic r0, r0, #1
    .global fault_bx
fault_bx:
    bx r0
    .global after_bx
after_bx:
    b .

    .thumb_func
t_xn:
    ldr r0, =0x40000001
    .global fault_xn
fault_xn:
    bx r0

    .thumb_func
t_div0_trap:
    ldr r0, =SCB_CCR
    ldr r1, [r0]
    orr r1, r1, #(1 << 4)   @ DIV_0_TRP
    str r1, [r0]
    dsb
    isb
    movs r1, #7
    movs r2, #0
    .global fault_div
fault_div:
    sdiv r3, r1, r2
    b .

    .thumb_func
t_div0:
    movs r1, #7
    movs r2, #0
    movs r3, #5
    udiv r3, r1, r2
    ldr r0, =result
    str r3, [r0]
    .global done_spin
done_spin:
    b done_spin

    .thumb_func
t_unaligned_trap:
    ldr r0, =SCB_CCR
    ldr r1, [r0]
    orr r1, r1, #(1 << 3)   @ UNALIGN_TRP
    str r1, [r0]
    dsb
    isb                     @ the new CCR applies from the next instruction
    .global fault_ldr_trap
fault_ldr_trap:
    ldr r3, [r6]
    b .

    .thumb_func
t_unaligned:
    ldr r3, [r6]
    ldr r0, =result
    str r3, [r0]
    b done_spin

    .thumb_func
t_it_ldrd:
    cmp r0, r0
    it eq
    .global it_ldrd
it_ldrd:
    ldrdeq r2, r3, [r6]
    b .

    .thumb_func
t_it_ldrd_aligned:
    movs r2, #0
    cmp r0, r0
    it eq
    ldrdeq r2, r3, [r5]
    ldr r0, =result
    str r2, [r0]
    b done_spin

    .thumb_func
t_ldrd:
    .global fault_ldrd
fault_ldrd:
    ldrd r2, r3, [r6]
    b .

    .thumb_func
t_strd:
    .global fault_strd
fault_strd:
    strd r2, r3, [r6]
    b .

    .thumb_func
t_ldm:
    .global fault_ldm
fault_ldm:
    ldm r6, {r2, r3}
    b .

    .thumb_func
t_stm:
    .global fault_stm
fault_stm:
    stm r6!, {r2, r3}
    b .

    .thumb_func
t_ldrex:
    .global fault_ldrex
fault_ldrex:
    ldrex r2, [r6]
    b .

    .thumb_func
t_bus_read:
    ldr r0, =0x30000010
    .global fault_bus_read
fault_bus_read:
    ldr r1, [r0]
    b .

    .thumb_func
t_bus_fetch:
    ldr r0, =0x30000001
    .global fault_bus_fetch
fault_bus_fetch:
    bx r0

    .thumb_func
t_udf:
    .global fault_udf
fault_udf:
    udf #3
    b .

    .thumb_func
note_fault:                 @ r0: where the stacked frame is
    ldr r1, [r0, #24]
    ldr r2, =f_pc
    str r1, [r2]
    mrs r1, ipsr
    ldr r2, =f_exc
    str r1, [r2]
    ldr r2, =f_entries
    ldr r1, [r2]
    adds r1, #1
    str r1, [r2]
    ldr r2, =SCB_CFSR
    ldr r1, [r2]
    ldr r3, =f_cfsr
    str r1, [r3]
    ldr r1, [r2, #4]        @ HFSR
    ldr r3, =f_hfsr
    str r1, [r3]
    ldr r1, [r2, #12]       @ MMFAR
    ldr r3, =f_mmfar
    str r1, [r3]
    ldr r1, [r2, #16]       @ BFAR
    ldr r3, =f_bfar
    str r1, [r3]
    .global fault_spin
fault_spin:
    b fault_spin

    .global HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler
    .thumb_set MemManage_Handler, HardFault_Handler
    .thumb_set BusFault_Handler, HardFault_Handler
    .thumb_set UsageFault_Handler, HardFault_Handler
    .thumb_func
HardFault_Handler:
    mov r0, sp
    b note_fault
    .ltorg
