@ SysTick at priority 15 and device interrupt 38 at priority 0 with all four priority bits
@ pre-empting. Each handler counts its entries, notes whether the other one was active, and
@ waits until the test releases it through a RAM flag; interrupt 38's handler lowers its
@ line by writing the fake peripheral (offset 0x20) only when `irq_clears` is set.
    .include "common.inc"

    .bss
    .align 2
    .global st_entries, irq_entries, st_active, irq_active, irq_saw_st, st_saw_irq
    .global st_release, irq_release, irq_clears, irq_limit, mask_thread
st_entries:  .space 4
irq_entries: .space 4
st_active:   .space 4
irq_active:  .space 4
irq_saw_st:  .space 4   @ interrupt 38 found SysTick active
st_saw_irq:  .space 4   @ SysTick found interrupt 38 active
st_release:  .space 4   @ SysTick waits while 0 (stays 0 forever unless released)
irq_release: .space 4   @ interrupt 38 waits while 0
irq_clears:  .space 4   @ interrupt 38 lowers its line on the entry numbered this (0: never)
irq_limit:   .space 4
mask_thread: .space 4   @ the thread runs with PRIMASK set until this is 2

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =SCB_AIRCR
    ldr r1, =0x05FA0300     @ PRIGROUP 3: four bits of pre-emption priority
    str r1, [r0]
    ldr r0, =SCB_SHPR3
    ldr r1, =0xF0000000     @ SysTick priority 15
    str r1, [r0]
    ldr r0, =NVIC_IPR9
    movs r1, #0             @ interrupt 38 keeps priority 0
    strb r1, [r0, #2]
    ldr r0, =NVIC_ISER1
    movs r1, #(1 << 6)      @ enable interrupt 38
    str r1, [r0]
    ldr r0, =mask_thread
    ldr r1, [r0]
    cmp r1, #1
    bne 1f
    cpsid i
1:
    ldr r0, =SYST_RVR
    ldr r1, =999
    str r1, [r0]
    ldr r0, =SYST_CSR
    movs r1, #7
    str r1, [r0]
    .global thread_loop
thread_loop:
    ldr r0, =mask_thread
    ldr r1, [r0]
    cmp r1, #2
    bne thread_loop
    cpsie i
    movs r1, #3
    str r1, [r0]
    .global thread_idle
thread_idle:
    b thread_idle

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    bump_word st_entries
    ldr r0, =st_active
    movs r1, #1
    str r1, [r0]
    ldr r0, =irq_active
    ldr r1, [r0]
    ldr r0, =st_saw_irq
    ldr r2, [r0]
    orrs r2, r1
    str r2, [r0]
    ldr r0, =st_release
2:  ldr r1, [r0]
    cmp r1, #0
    beq 2b
    movs r1, #0
    str r1, [r0]
    ldr r0, =st_active
    str r1, [r0]
    bx lr

    .thumb_func
    .global IRQ38_Handler
IRQ38_Handler:
    bump_word irq_entries
    ldr r0, =irq_clears
    ldr r2, [r0]
    cmp r1, r2
    bne 3f
    ldr r0, =FAKE_BASE
    str r1, [r0, #0x20]     @ lowers the line
3:
    ldr r0, =irq_active
    movs r1, #1
    str r1, [r0]
    ldr r0, =st_active
    ldr r1, [r0]
    ldr r0, =irq_saw_st
    ldr r2, [r0]
    orrs r2, r1
    str r2, [r0]
    ldr r0, =irq_release
4:  ldr r1, [r0]
    cmp r1, #0
    beq 4b
    ldr r0, =irq_active
    movs r1, #0
    str r1, [r0]
    bx lr
    .ltorg
