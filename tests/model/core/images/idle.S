@ Polling loops for the idle fast-forward, chosen by `scenario`. Each waits until the fake
@ peripheral's register at offset 0 (or the RAM flag `go`) reads non-zero, then writes the
@ fake's offset 4 (the test notes when) and spins.
@   1: a tight loop reading the fake register
@   2: the same loop counting its passes in RAM (a store that changes RAM)
@   3: a loop calling a function that pushes and pops, reading the RAM flag `go`
@   4: a loop reading the SysTick counter besides the fake register
@   5: a loop keeping a pass count in a register
@   6: loop 3 under a 1000-cycle SysTick whose handler counts `ticks` and sets `go` on the
@      fifth
@   7: loop 1 as a debug build compiles it: the value read goes to a local in a frame that
@      R7 points to and is read back from there (the same value to the same cell each pass)
@   8: loop 7 also counting its passes in that frame
    .include "common.inc"

    .bss
    .align 2
    .global scenario, go, passes, ticks
scenario: .space 4
go:       .space 4
passes:   .space 4
ticks:    .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =FAKE_BASE
    ldr r1, =scenario
    ldr r1, [r1]
    ldr r2, =passes
    ldr r3, =go
    cmp r1, #2
    beq loop2
    cmp r1, #3
    beq loop3
    cmp r1, #4
    beq loop4
    cmp r1, #5
    beq loop5
    cmp r1, #6
    beq tick_then_loop3
    sub sp, #16
    mov r7, sp
    cmp r1, #7
    beq loop7
    cmp r1, #8
    beq loop8
    add sp, #16
    .global loop1
loop1:
    ldr r4, [r0]
    cmp r4, #0
    beq loop1
    b done
loop2:
    ldr r5, [r2]
    adds r5, #1
    str r5, [r2]
    ldr r4, [r0]
    cmp r4, #0
    beq loop2
    b done
loop3:
    bl poll_go
    cmp r0, #0
    beq loop3
    ldr r0, =FAKE_BASE
    b done
loop4:
    ldr r5, =SYST_CVR
    ldr r6, =SYST_RVR
    ldr r7, =999
    str r7, [r6]
    ldr r6, =SYST_CSR
    movs r7, #5             @ counting, no interrupt
    str r7, [r6]
1:  ldr r6, [r5]
    ldr r4, [r0]
    cmp r4, #0
    beq 1b
    b done
loop5:
    adds r5, #1
    ldr r4, [r0]
    cmp r4, #0
    beq loop5
    b done
loop7:
    ldr r3, [r0]
    str r3, [r7, #4]
    ldr r3, [r7, #4]
    cmp r3, #0
    beq loop7
    mov r4, r3
    b done
loop8:
    ldr r3, [r7, #8]
    adds r3, #1
    str r3, [r7, #8]
    ldr r3, [r0]
    str r3, [r7, #4]
    ldr r3, [r7, #4]
    cmp r3, #0
    beq loop8
    mov r4, r3
done:
    .global done_write
done_write:
    str r4, [r0, #4]
    .global spin
spin:
    b spin

tick_then_loop3:
    ldr r5, =SYST_RVR
    ldr r6, =999
    str r6, [r5]
    ldr r5, =SYST_CSR
    movs r6, #7
    str r6, [r5]
    b loop3

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    bump_word ticks
    cmp r1, #5
    bne 1f
    ldr r0, =go
    str r1, [r0]
1:  bx lr

    .thumb_func
poll_go:
    push {r4, lr}
    ldr r4, =go
    ldr r0, [r4]
    pop {r4, pc}
    .ltorg
