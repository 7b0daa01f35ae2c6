@ The trace blocks as firmware without a debugger drives them, chosen by `scenario`:
@ 1: TRCENA clear: the ITM's and the DWT's registers read back as at reset, a stimulus port
@    reads 0, and the usual send-a-character routine finds the ITM off and sends nothing.
@ 2 (and 0, as f401emu boots it): TRCENA set; the lock, then the ITM enabled with SYNCENA and ports 0, 1, 8 and 9; the
@    send-a-character routine sends "Hi\n" on port 0; a half-word on port 1, a word on port 8,
@    a byte on the disabled port 2; the ID registers; the TPIU set up for SWO and read back;
@    then an unprivileged thread with ports 8..15 kept for privileged code: port 0 takes 'u',
@    port 9 drops its word, ITM_TCR reads but ignores a write.
@ 3: TRCENA set, ITM_TCR written without unlocking (stops the run, named).
@ 4: local timestamps: two bytes on port 0, each right after a CYCCNT read placed alike.
    .include "common.inc"
    .equ DEMCR,       0xE000EDFC
    .equ TRCENA,      (1 << 24)
    .equ DWT_CTRL,    0xE0001000
    .equ DWT_CYCCNT,  0xE0001004
    .equ ITM_STIM0,   0xE0000000
    .equ ITM_TER,     0xE0000E00
    .equ ITM_TPR,     0xE0000E40
    .equ ITM_TCR,     0xE0000E80
    .equ ITM_LAR,     0xE0000FB0
    .equ ITM_LSR,     0xE0000FB4
    .equ ITM_PID4,    0xE0000FD0
    .equ ITM_PID0,    0xE0000FE0
    .equ ITM_CID0,    0xE0000FF0
    .equ TPIU_CSPSR,  0xE0040004
    .equ TPIU_ACPR,   0xE0040010
    .equ TPIU_SPPR,   0xE00400F0
    .equ TPIU_FFCR,   0xE0040304

    .bss
    .align 2
    .global scenario, done, tcr0, ter0, tpr0, stim0, dwt_ctrl0, sent0, lsr_locked, lsr_open
    .global tcr1, ter1, tpr1, stim1, pid4, pid0, cid0, cid3, cspsr, acpr, sppr, ffcr
    .global tcr_user, stim_user, cyc1, cyc2, probe_locked_tcr
scenario:   .space 4
done:       .space 4
tcr0:       .space 4
ter0:       .space 4
tpr0:       .space 4
stim0:      .space 4
dwt_ctrl0:  .space 4
sent0:      .space 4    @ characters the routine sent with TRCENA clear
lsr_locked: .space 4
lsr_open:   .space 4
tcr1:       .space 4
ter1:       .space 4
tpr1:       .space 4
stim1:      .space 4
pid4:       .space 4
pid0:       .space 4
cid0:       .space 4
cid3:       .space 4
cspsr:      .space 4
acpr:       .space 4
sppr:       .space 4
ffcr:       .space 4
tcr_user:   .space 4
stim_user:  .space 4
cyc1:       .space 4
cyc2:       .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq trace_off
    ldr r2, =DEMCR
    ldr r1, =TRCENA
    str r1, [r2]
    cmp r0, #3
    beq locked
    cmp r0, #4
    beq stamps
    b trace_on

@ The usual routine: send r0's low byte on port 0 if the ITM and port 0 are on, waiting
@ for the port's FIFOREADY. Returns 1 in r0 when sent, 0 when not. (r1-r3 used.)
    .thumb_func
send_char:
    ldr r1, =ITM_TCR
    ldr r2, [r1]
    tst r2, #1              @ ITMENA
    beq 2f
    ldr r1, =ITM_TER
    ldr r2, [r1]
    tst r2, #1              @ port 0 enabled
    beq 2f
    ldr r1, =ITM_STIM0
1:  ldr r2, [r1]
    cmp r2, #0              @ FIFOREADY
    beq 1b
    strb r0, [r1]
    movs r0, #1
    bx lr
2:  movs r0, #0
    bx lr

trace_off:
    copy_word ITM_TCR, tcr0
    copy_word ITM_TER, ter0
    copy_word ITM_TPR, tpr0
    copy_word ITM_STIM0, stim0
    copy_word DWT_CTRL, dwt_ctrl0
    movs r0, #'X'
    bl send_char
    ldr r1, =sent0
    str r0, [r1]
    b finish

trace_on:
    copy_word ITM_LSR, lsr_locked
    ldr r0, =ITM_LAR
    ldr r1, =0xC5ACCE55
    str r1, [r0]
    copy_word ITM_LSR, lsr_open
    ldr r0, =ITM_TCR
    ldr r1, =((1 << 16) | (1 << 2) | 1)   @ TraceBusID 1, SYNCENA, ITMENA
    str r1, [r0]
    ldr r0, =ITM_TER
    ldr r1, =0x303          @ ports 0, 1, 8, 9
    str r1, [r0]
    copy_word ITM_TCR, tcr1
    copy_word ITM_TER, ter1
    copy_word ITM_STIM0, stim1
    movs r0, #'H'
    bl send_char
    movs r0, #'i'
    bl send_char
    movs r0, #'\n'
    bl send_char
    ldr r0, =ITM_STIM0
    ldr r1, =0x1234
    strh r1, [r0, #4]       @ port 1, a half-word
    ldr r1, =0xDEADBEEF
    str r1, [r0, #32]       @ port 8, a word
    movs r1, #'z'
    strb r1, [r0, #8]       @ port 2 is off: dropped
    copy_word ITM_PID4, pid4
    copy_word ITM_PID0, pid0
    copy_word ITM_CID0, cid0
    copy_word (ITM_CID0 + 12), cid3
    @ The TPIU as SWO in NRZ at trace clock / 16, the formatter off.
    ldr r0, =TPIU_CSPSR
    movs r1, #1
    str r1, [r0]
    ldr r0, =TPIU_ACPR
    movs r1, #15
    str r1, [r0]
    ldr r0, =TPIU_SPPR
    movs r1, #2
    str r1, [r0]
    ldr r0, =TPIU_FFCR
    ldr r1, =0x100
    str r1, [r0]
    copy_word TPIU_CSPSR, cspsr
    copy_word TPIU_ACPR, acpr
    copy_word TPIU_SPPR, sppr
    copy_word TPIU_FFCR, ffcr
    @ Ports 8..15 for privileged code only, then an unprivileged thread.
    ldr r0, =ITM_TPR
    movs r1, #2
    str r1, [r0]
    copy_word ITM_TPR, tpr1
    movs r0, #1
    msr control, r0         @ nPRIV
    isb
    movs r0, #'u'
    bl send_char
    ldr r0, =ITM_STIM0
    ldr r1, =0x99999999
    str r1, [r0, #36]       @ port 9: privileged only, dropped
    ldr r0, =ITM_TCR
    movs r1, #0
    str r1, [r0]            @ ignored: unprivileged
    copy_word ITM_TCR, tcr_user
    copy_word ITM_STIM0, stim_user
    b finish

locked:
    ldr r0, =ITM_TCR
    movs r1, #1
    .global probe_locked_tcr
probe_locked_tcr:
    str r1, [r0]
    b finish

stamps:
    ldr r0, =ITM_LAR
    ldr r1, =0xC5ACCE55
    str r1, [r0]
    ldr r0, =ITM_TCR
    movs r1, #3             @ TSENA, ITMENA; TSPrescale 1
    str r1, [r0]
    ldr r0, =ITM_TER
    movs r1, #1
    str r1, [r0]
    ldr r0, =DWT_CTRL
    movs r1, #1             @ CYCCNTENA
    str r1, [r0]
    ldr r3, =DWT_CYCCNT
    ldr r4, =ITM_STIM0
    movs r1, #'a'
    nop
    ldr r5, [r3]
    strb r1, [r4]
    movs r2, #40
1:  subs r2, #1
    bne 1b
    movs r1, #'b'
    nop
    ldr r6, [r3]
    strb r1, [r4]
    ldr r0, =cyc1
    str r5, [r0]
    ldr r0, =cyc2
    str r6, [r0]

finish:
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
    b .
    .ltorg
