@ The core's debug blocks as a program uses them with no debugger, chosen by `scenario`:
@   0: DEMCR.TRCENA on, the DWT's reset state, CYCCNT counting between two pairs of reads
@      placed alike, stopped by CYCCNTENA and by TRCENA, written and wrapping; the ITM's
@      registers at reset and a write to a stimulus port of the disabled ITM; `done` is 1
@   1: the same TRCENA, then a read of DWT_PCSR (not modelled)
    .include "common.inc"
    .equ DEMCR,      0xE000EDFC
    .equ TRCENA,     (1 << 24)
    .equ DWT_CTRL,   0xE0001000
    .equ DWT_CYCCNT, 0xE0001004
    .equ DWT_PCSR,   0xE000101C
    .equ DWT_COMP0,  0xE0001020
    .equ DWT_MASK0,  0xE0001024
    .equ ITM_STIM0,  0xE0000000
    .equ ITM_TER,    0xE0000E00
    .equ ITM_TPR,    0xE0000E40
    .equ ITM_TCR,    0xE0000E80

    .bss
    .align 2
    .global scenario, done, demcr, dwt_ctrl, c1, c2, c3, c4, c5, c6, c7, wrapped, itm_ter, itm_tpr, itm_tcr
    .global comp0, mask0
scenario: .space 4
done:     .space 4
demcr:    .space 4
dwt_ctrl: .space 4
c1:       .space 4
c2:       .space 4
c3:       .space 4
c4:       .space 4
c5:       .space 4
c6:       .space 4
c7:       .space 4
wrapped:  .space 4
itm_ter:  .space 4
itm_tpr:  .space 4
itm_tcr:  .space 4
comp0:    .space 4
mask0:    .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =DEMCR
    ldr r1, [r0]
    orr r1, r1, #TRCENA
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =demcr
    str r1, [r2]
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq pc_sample

    ldr r0, =DWT_CTRL
    ldr r1, [r0]
    ldr r2, =dwt_ctrl
    str r1, [r2]
    @ CYCCNT from 0, counting.
    ldr r3, =DWT_CYCCNT
    movs r1, #0
    str r1, [r3]
    ldr r1, [r0]
    orr r1, r1, #1
    str r1, [r0]
    ldr r4, =FAKE_BASE
    @ Two pairs placed alike, each after a NOP: a fake-peripheral read (the test sees its
    @ cycle), then CYCCNT.
    nop
    ldr r5, [r4]
    ldr r6, [r3]
    movs r2, #50
1:  subs r2, #1
    bne 1b
    nop
    ldr r5, [r4]
    ldr r7, [r3]
    ldr r2, =c1
    str r6, [r2]
    ldr r2, =c2
    str r7, [r2]
    @ CYCCNTENA off: the count holds.
    ldr r1, [r0]
    bic r1, r1, #1
    str r1, [r0]
    ldr r6, [r3]
    movs r2, #20
1:  subs r2, #1
    bne 1b
    ldr r7, [r3]
    ldr r2, =c3
    str r6, [r2]
    ldr r2, =c4
    str r7, [r2]
    @ CYCCNTENA on, then TRCENA off: the count holds while the blocks are off.
    ldr r1, [r0]
    orr r1, r1, #1
    str r1, [r0]
    ldr r8, =DEMCR
    ldr r1, [r8]
    bic r1, r1, #TRCENA
    str r1, [r8]
    movs r2, #20
1:  subs r2, #1
    bne 1b
    orr r1, r1, #TRCENA
    str r1, [r8]
    ldr r6, [r3]
    ldr r2, =c5
    str r6, [r2]
    @ A written value counts on, past the top.
    ldr r1, =0xFFFFFFF0
    str r1, [r3]
    movs r2, #10
1:  subs r2, #1
    bne 1b
    ldr r6, [r3]
    ldr r2, =wrapped
    str r6, [r2]
    @ The ITM at reset: disabled, every port off; a write to a port is dropped.
    ldr r0, =ITM_TER
    ldr r1, [r0]
    ldr r2, =itm_ter
    str r1, [r2]
    ldr r0, =ITM_TPR
    ldr r1, [r0]
    ldr r2, =itm_tpr
    str r1, [r2]
    ldr r0, =ITM_TCR
    ldr r1, [r0]
    ldr r2, =itm_tcr
    str r1, [r2]
    ldr r0, =ITM_STIM0
    movs r1, #'A'
    strb r1, [r0]
    str r1, [r0, #4]
    @ A comparator's address and mask registers keep what is written.
    ldr r0, =DWT_COMP0
    ldr r1, =0x20000100
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =comp0
    str r1, [r2]
    ldr r0, =DWT_MASK0
    movs r1, #0xFF
    str r1, [r0]
    ldr r1, [r0]
    ldr r2, =mask0
    str r1, [r2]
    @ A write of CYCCNT and the read right after it, beside a fake-peripheral store and load
    @ placed alike: the count read is the cycles from the write to the read.
    ldr r4, =FAKE_BASE
    movs r1, #0
    str r1, [r4]
    ldr r5, [r4]
    movs r1, #0
    str r1, [r3]
    ldr r6, [r3]
    ldr r2, =c6
    str r6, [r2]
    movs r1, #1
    ldr r0, =done
    str r1, [r0]
    b .

pc_sample:
    ldr r0, =DWT_PCSR
    .global pcsr_read
pcsr_read:
    ldr r1, [r0]
    movs r1, #1
    ldr r0, =done
    str r1, [r0]
    b .
