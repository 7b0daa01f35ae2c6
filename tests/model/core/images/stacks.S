@ Both stack pointers, chosen by `scenario`:
@ 1: a thread switches to the process stack (CONTROL.SPSEL) and calls SVC; the handler notes
@    what it sees (LR, SP, PSP, CONTROL) and returns to the thread on its process stack.
@ 2: a minimal scheduler: SVC starts thread A on its own process stack with EXC_RETURN
@    0xFFFFFFFD; threads A and B each count, check their own R4-R11 and pend PendSV, which
@    saves R4-R11 on the outgoing thread's stack and switches PSP to the other thread.
@ 3: an unprivileged thread (CONTROL.nPRIV): CPSID and MSR CONTROL are ignored; SVC raises
@    privilege again.
@ 4: a handler returns with a reserved EXC_RETURN (0xFFFFFFF5): INVPC, HardFault.
@ 5: a handler returns to thread mode while another exception is still active: INVPC.
@ 6: a fault in thread mode with the main stack pointer outside RAM: the frame cannot be
@    pushed (STKERR), HardFault is entered all the same.
@ 7: an unprivileged thread reads the system control space (a BusFault on the chip).
    .include "common.inc"

    .equ SCB_CCR, 0xE000ED14

    .bss
    .align 3
    .global scenario, svc_lr, svc_sp, svc_psp, svc_control, thread_sp, thread_control, done
    .global count_a, count_b, errors, switches, pendsv_msp, pendsv_lr, tcb_sp
    .global hf_cfsr, hf_hfsr, hf_lr, hf_entries, primask_seen, control_after, svc_primask
scenario:       .space 4
svc_lr:         .space 4
svc_sp:         .space 4
svc_psp:        .space 4
svc_control:    .space 4
thread_sp:      .space 4
thread_control: .space 4
done:           .space 4
count_a:        .space 4
count_b:        .space 4
errors:         .space 4
switches:       .space 4
pendsv_msp:     .space 4
pendsv_lr:      .space 4
current:        .space 4
tcb_sp:         .space 8        @ saved PSP of thread A and thread B
hf_cfsr:        .space 4
hf_hfsr:        .space 4
hf_lr:          .space 4
hf_entries:     .space 4
primask_seen:   .space 4
control_after:  .space 4
svc_primask:    .space 4
    .align 3
stack_a:        .space 512
stack_a_top:
stack_b:        .space 512
stack_b_top:
stack_p:        .space 256
stack_p_top:

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq psp_thread
    cmp r0, #2
    beq scheduler
    cmp r0, #3
    beq unprivileged
    cmp r0, #4
    beq bad_return
    cmp r0, #5
    beq nested_thread_return
    cmp r0, #6
    beq stack_outside_ram
    cmp r0, #7
    beq unprivileged_scs
    b .

unprivileged_scs:
    movs r0, #1
    msr control, r0
    isb
    ldr r0, =SCB_ICSR
    .global scs_read
scs_read:
    ldr r1, [r0]
    b .

@ --- 1 ---
psp_thread:
    ldr r0, =stack_p_top
    msr psp, r0
    movs r0, #2
    msr control, r0         @ SPSEL: the thread now runs on the process stack
    isb
    push {r0}               @ goes to the process stack
    mov r1, sp
    ldr r2, =thread_sp
    str r1, [r2]
    svc #0
    mrs r1, control
    ldr r2, =thread_control
    str r1, [r2]
    mov r1, sp
    ldr r2, =control_after  @ the stack pointer after the return
    str r1, [r2]
    ldr r2, =done
    movs r1, #1
    str r1, [r2]
    .global psp_spin
psp_spin:
    b psp_spin

@ --- 2 ---
scheduler:
    @ PendSV at the lowest priority, SVCall above it
    ldr r0, =SCB_SHPR3
    ldr r1, =0x00FF0000
    str r1, [r0]
    @ thread B's first frame: R4-R11 then the eight words of an exception frame
    ldr r0, =stack_b_top
    subs r0, #64
    ldr r1, =thread_b
    str r1, [r0, #56]       @ PC
    ldr r1, =0x01000000
    str r1, [r0, #60]       @ xPSR: Thumb
    ldr r1, =tcb_sp
    str r0, [r1, #4]
    movs r0, #1
    ldr r1, =scenario
    svc #1                  @ start thread A; never returns here
    b .

    .thumb_func
thread_a:
    ldr r4, =0xA4A4A4A4
    ldr r5, =0xA5A5A5A5
    ldr r6, =0xA6A6A6A6
    ldr r7, =0xA7A7A7A7
    ldr r8, =0xA8A8A8A8
    ldr r9, =0xA9A9A9A9
    ldr r10, =0xAAAAAAAA
    ldr r11, =0xABABABAB
1:
    bump_word count_a
    bl yield
    ldr r0, =0xA4A4A4A4
    cmp r4, r0
    bne 2f
    ldr r0, =0xABABABAB
    cmp r11, r0
    bne 2f
    ldr r0, =0xA8A8A8A8
    cmp r8, r0
    bne 2f
    mrs r0, control
    cmp r0, #2              @ still on the process stack
    bne 2f
    b 1b
2:
    bump_word errors
    b 1b

    .thumb_func
thread_b:
    ldr r4, =0xB4B4B4B4
    ldr r5, =0xB5B5B5B5
    ldr r6, =0xB6B6B6B6
    ldr r7, =0xB7B7B7B7
    ldr r8, =0xB8B8B8B8
    ldr r9, =0xB9B9B9B9
    ldr r10, =0xBABABABA
    ldr r11, =0xBBBBBBBB
1:
    bump_word count_b
    bl yield
    ldr r0, =0xB4B4B4B4
    cmp r4, r0
    bne 2f
    ldr r0, =0xBBBBBBBB
    cmp r11, r0
    bne 2f
    ldr r0, =0xB7B7B7B7
    cmp r7, r0
    bne 2f
    b 1b
2:
    bump_word errors
    b 1b

    .thumb_func
yield:
    ldr r0, =SCB_ICSR
    ldr r1, =(1 << 28)      @ PENDSVSET
    str r1, [r0]
    dsb
    isb
    bx lr

@ --- 3 ---
unprivileged:
    ldr r0, =stack_p_top
    msr psp, r0
    movs r0, #3
    msr control, r0         @ unprivileged, process stack
    isb
    cpsid i                 @ ignored without privilege
    mrs r1, primask
    ldr r2, =primask_seen
    str r1, [r2]
    movs r0, #0
    msr control, r0         @ ignored without privilege
    isb
    mrs r1, control
    ldr r2, =thread_control
    str r1, [r2]
    svc #3                  @ the handler clears nPRIV
    mrs r1, control
    ldr r2, =control_after
    str r1, [r2]
    ldr r2, =done
    movs r1, #1
    str r1, [r2]
    b .

@ --- 4 ---
bad_return:
    svc #4
    b .

@ --- 5 ---
nested_thread_return:
    ldr r0, =0xE000ED1C     @ SHPR2: SVCall below PendSV
    ldr r1, =0x80000000
    str r1, [r0]
    svc #5
    b .

@ --- 6 ---
stack_outside_ram:
    ldr r0, =0x30000000
    mov sp, r0
    .global stack_fault
stack_fault:
    udf #1
    b .

    .thumb_func
    .global SVC_Handler
SVC_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq start_first
    cmp r0, #3
    beq raise_privilege
    cmp r0, #4
    beq return_badly
    cmp r0, #5
    beq svc_nested
    ldr r0, =svc_lr
    str lr, [r0]
    mov r1, sp
    ldr r0, =svc_sp
    str r1, [r0]
    mrs r1, psp
    ldr r0, =svc_psp
    str r1, [r0]
    mrs r1, control
    ldr r0, =svc_control
    str r1, [r0]
    bx lr

start_first:
    ldr r0, =stack_a_top
    subs r0, #32
    ldr r1, =thread_a
    str r1, [r0, #24]
    ldr r1, =0x01000000
    str r1, [r0, #28]
    msr psp, r0
    ldr r0, =current
    movs r1, #0
    str r1, [r0]
    ldr lr, =0xFFFFFFFD     @ thread mode, process stack
    bx lr

raise_privilege:
    cpsid i
    mrs r1, primask
    ldr r0, =svc_primask
    str r1, [r0]
    cpsie i
    mrs r0, control
    bic r0, r0, #1
    msr control, r0
    bx lr

return_badly:
    ldr lr, =0xFFFFFFF5     @ reserved
    bx lr

svc_nested:
    ldr r0, =SCB_ICSR
    ldr r1, =(1 << 28)
    str r1, [r0]            @ PendSV pre-empts at once and returns to thread mode
    .global svc_after_pend
svc_after_pend:
    b .

    .thumb_func
    .global PendSV_Handler
PendSV_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #5
    beq 1f
    mrs r0, psp
    stmdb r0!, {r4-r11}
    ldr r1, =current
    ldr r2, [r1]
    ldr r3, =tcb_sp
    str r0, [r3, r2, lsl #2]
    eor r2, r2, #1
    str r2, [r1]
    ldr r0, [r3, r2, lsl #2]
    ldmia r0!, {r4-r11}
    msr psp, r0
    bump_word switches
    mrs r1, msp
    ldr r0, =pendsv_msp
    str r1, [r0]
    ldr r0, =pendsv_lr
    str lr, [r0]
    bx lr
1:  @ scenario 5: back to thread mode while SVCall is still active underneath
    ldr lr, =0xFFFFFFF9
    bx lr

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    @ no stack use: scenario 6 enters with the stack pointer outside RAM
    bump_word hf_entries
    copy_word SCB_CFSR, hf_cfsr
    copy_word SCB_HFSR, hf_hfsr
    ldr r0, =hf_lr
    str lr, [r0]
    .global hf_spin
hf_spin:
    b hf_spin
    .ltorg
