@ Known instruction costs before each access to the fake peripheral; the test checks the
@ cycle at which each access arrives and the instruction it is attributed to.
    .include "common.inc"
    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, fake_base       @ 2 (a literal load; "ldr r0, =" could become a MOV)
    movs r1, #5             @ 1
    .global access_write
access_write:
    str r1, [r0, #4]        @ 2  -> at 3
    movs r2, #0             @ 1
    udiv r3, r1, r1         @ 7
    .global access_read1
access_read1:
    ldr r4, [r0, #8]        @ 2  -> at 13
    push {r4, r5}           @ 3
    .global access_read2
access_read2:
    ldr r5, [r0, #8]        @ 2  -> at 18
    pop {r4, r5}            @ 3
    ldrb r6, [r0, #12]      @ 2  -> at 23
    b 1f                    @ 1, taken: +2 -> next block at 28
    nop
1:
    .global access_read3
access_read3:
    ldrh r7, [r0, #14]      @ 2  -> at 28
    cmp r7, #0              @ 1
    bne 2f                  @ not taken: 1 -> next block at 32
    .global access_read4
access_read4:
    ldr r7, [r0, #16]       @ 2  -> at 32
2:
    b 2b
    .align 2
fake_base:
    .word FAKE_BASE
