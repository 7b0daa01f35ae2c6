@ The priority masks around an interrupt that ran before, chosen by `scenario`; IRQ0_Handler
@ counts `irqs`. IRQ0 is pended and taken once, then twice over:
@ 1: CPSID F, MRS FAULTMASK; IRQ0 pended again (through a base register, as C code does)
@    and held off; CPSIE F: IRQ0 is taken before the next instruction; MRS FAULTMASK.
@ 2: the same with PRIMASK (CPSID I / CPSIE I).
    .include "common.inc"

    .bss
    .align 2
    .global scenario, irqs, done, mask_set, mask_clear, held1, held2, after1, after2, end1, end2
scenario:   .space 4
irqs:       .space 4
done:       .space 4
mask_set:   .space 4    @ the mask after CPSID (second pass)
mask_clear: .space 4    @ the mask after CPSIE (second pass)
held1:      .space 4    @ irqs after the pend under the mask, each pass
held2:      .space 4
after1:     .space 4    @ irqs as the instruction after CPSIE saw it, each pass
after2:     .space 4
end1:       .space 4    @ irqs at the end of each pass
end2:       .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r4, =NVIC_ISER0
    ldr r5, =NVIC_ISPR0
    ldr r6, =irqs
    movs r7, #1
    str r7, [r4]            @ IRQ0 enabled
    str r7, [r5]            @ and pended: taken at once
    ldr r8, =held1          @ where this pass records: held, after, end 8 bytes apart
    movs r9, #2             @ passes
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq primask

faultmask:
    cpsid f
    mrs r1, faultmask
    ldr r2, =mask_set
    str r1, [r2]
    str r7, [r5]            @ IRQ0 pending again, held off by FAULTMASK
    ldr r1, [r6]
    str r1, [r8]
    cpsie f
    ldr r1, [r6]            @ after IRQ0's entry
    str r1, [r8, #8]
    mrs r1, faultmask
    ldr r2, =mask_clear
    str r1, [r2]
    b 1f
1:  ldr r1, [r6]
    str r1, [r8, #16]
    add r8, r8, #4
    subs r9, #1
    bne faultmask
    b finish

primask:
    cpsid i
    mrs r1, primask
    ldr r2, =mask_set
    str r1, [r2]
    str r7, [r5]            @ IRQ0 pending again, held off by PRIMASK
    ldr r1, [r6]
    str r1, [r8]
    cpsie i
    ldr r1, [r6]
    str r1, [r8, #8]
    mrs r1, primask
    ldr r2, =mask_clear
    str r1, [r2]
    b 1f
1:  ldr r1, [r6]
    str r1, [r8, #16]
    add r8, r8, #4
    subs r9, #1
    bne primask

finish:
    ldr r0, =done
    str r7, [r0]
    b .

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    bump_word irqs
    bx lr
    .ltorg
