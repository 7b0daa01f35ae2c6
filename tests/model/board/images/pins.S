@ The GPIO ports, EXTI, SYSCFG, CRC and the Nucleo's LED and button, chosen by `scenario`:
@   0: register reads and writes of the ports (reset values, BSRR, the lock), CRC, SYSCFG,
@      the word of system memory that holds the flash size, an EXTI software interrupt on
@      line 0 and PA0 read as a digital input; the results go to the words below, `done` = 1
@   1: the user button's interrupt (PC13, EXTI line 13 on its falling edge, EXTI15_10)
@      toggling LD2 (PA5); `presses` counts the handler's runs
@   2: WFE woken by EXTI line 13's event (event mask only); `wakes` counts the WFEs that ended
@   3..6: one access the board does not model, at `probe`: 3 SDIO POWER, 4 a reserved EXTICR
@      port code, 5 IDR with PA8 on MCO_1 (AF0), 6 MEMRMP remapping SRAM at 0
@   7: a double-word load at 0x1FFF7A20, after a literal load of the address, at `probe_ldrd`:
@      the flash-size word, then a reserved word
    .include "common.inc"

    .equ RCC_AHB1ENR,  0x40023830
    .equ RCC_APB2ENR,  0x40023844
    .equ GPIOA,        0x40020000
    .equ GPIOB,        0x40020400
    .equ GPIOC,        0x40020800
    .equ GPIOH,        0x40021C00
    .equ MODER, 0x00
    .equ OSPEEDR, 0x08
    .equ PUPDR, 0x0C
    .equ IDR, 0x10
    .equ ODR, 0x14
    .equ BSRR, 0x18
    .equ LCKR, 0x1C
    .equ AFRH, 0x24
    .equ CRC_DR,       0x40023000
    .equ CRC_IDR,      0x40023004
    .equ CRC_CR,       0x40023008
    .equ SYSCFG_MEMRMP, 0x40013800
    .equ SYSCFG_EXTICR1, 0x40013808
    .equ SYSCFG_EXTICR4, 0x40013814
    .equ SYSCFG_CMPCR, 0x40013820
    .equ EXTI_IMR,     0x40013C00
    .equ EXTI_EMR,     0x40013C04
    .equ EXTI_FTSR,    0x40013C0C
    .equ EXTI_SWIER,   0x40013C10
    .equ EXTI_PR,      0x40013C14
    .equ SDIO_POWER,   0x40012C00
    .equ FLASH_SIZE_WORD, 0x1FFF7A20

    .bss
    .align 2
    .global scenario, done, ahb1enr, moder_a, ospeedr_a, pupdr_a, moder_b, ospeedr_b, pupdr_b, moder_c, moder_h
    .global idr_a, idr_b, odr_c, bsrr_c, lckr_c, moder_c_locked, crc_dr, crc_idr, crc_after_reset, memrmp, cmpcr
    .global flash_word, exti0_runs, exti_pr, exti_swier, pa0_level, presses, wakes, probe_value
scenario:   .space 4
done:       .space 4
ahb1enr:    .space 4
moder_a:    .space 4
ospeedr_a:  .space 4
pupdr_a:    .space 4
moder_b:    .space 4
ospeedr_b:  .space 4
pupdr_b:    .space 4
moder_c:    .space 4
moder_h:    .space 4
idr_a:      .space 4
idr_b:      .space 4
odr_c:      .space 4
bsrr_c:     .space 4
lckr_c:     .space 4
moder_c_locked: .space 4
crc_dr:     .space 4
crc_idr:    .space 4
crc_after_reset: .space 4
memrmp:     .space 4
cmpcr:      .space 4
flash_word: .space 4
exti0_runs: .space 4
exti_pr:    .space 4
exti_swier: .space 4
pa0_level:  .space 4
presses:    .space 4
wakes:      .space 4
probe_value: .space 4

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm
    .macro put addr, value
    ldr r0, =\addr
    ldr r1, =\value
    str r1, [r0]
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    @ Every GPIO port (A..E, H), CRC and SYSCFG clocked; the enables read back.
    ldr r0, =RCC_AHB1ENR
    ldr r1, =0x0000109F
    str r1, [r0]
    ldr r1, [r0]
    keep r1, ahb1enr
    ldr r0, =RCC_APB2ENR
    ldr r1, =(1 << 14)
    str r1, [r0]
    ldr r1, [r0]

    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq button
    cmp r0, #2
    beq event
    cmp r0, #3
    beq tim1_read
    cmp r0, #4
    beq reserved_port
    cmp r0, #5
    beq mco_idr
    cmp r0, #6
    beq remap_sram
    cmp r0, #7
    beq double_word

    @ Reset values of the ports with and without debug pins.
    ldr r2, =GPIOA
    ldr r1, [r2, #MODER]
    keep r1, moder_a
    ldr r1, [r2, #OSPEEDR]
    keep r1, ospeedr_a
    ldr r1, [r2, #PUPDR]
    keep r1, pupdr_a
    ldr r1, [r2, #IDR]
    keep r1, idr_a
    ldr r2, =GPIOB
    ldr r1, [r2, #MODER]
    keep r1, moder_b
    ldr r1, [r2, #OSPEEDR]
    keep r1, ospeedr_b
    ldr r1, [r2, #PUPDR]
    keep r1, pupdr_b
    ldr r1, [r2, #IDR]
    keep r1, idr_b
    ldr r2, =GPIOC
    ldr r1, [r2, #MODER]
    keep r1, moder_c
    ldr r2, =GPIOH
    ldr r1, [r2, #MODER]
    keep r1, moder_h

    @ GPIOC: BSRR sets PC0 and resets PC4 in one write; it reads 0.
    ldr r2, =GPIOC
    movs r1, #0xF0
    str r1, [r2, #ODR]
    ldr r1, =(0x0001 | (0x0010 << 16))
    str r1, [r2, #BSRR]
    ldr r1, [r2, #ODR]
    keep r1, odr_c
    ldr r1, [r2, #BSRR]
    keep r1, bsrr_c
    @ Lock PC0 (LCKK=1, LCKK=0, LCKK=1, read), then try to make it an output.
    ldr r1, =0x00010001
    str r1, [r2, #LCKR]
    movs r3, #1
    str r3, [r2, #LCKR]
    str r1, [r2, #LCKR]
    ldr r3, [r2, #LCKR]
    ldr r1, [r2, #LCKR]
    keep r1, lckr_c
    ldr r1, =0x00000005
    str r1, [r2, #MODER]
    ldr r1, [r2, #MODER]
    keep r1, moder_c_locked

    @ CRC: one word after a reset; IDR keeps its byte through a reset.
    put CRC_CR, 1
    put CRC_DR, 0x12345678
    ldr r0, =CRC_DR
    ldr r1, [r0]
    keep r1, crc_dr
    ldr r0, =CRC_IDR
    movs r1, #0xAB
    strb r1, [r0]
    put CRC_CR, 1
    ldr r0, =CRC_IDR
    ldrb r1, [r0]
    keep r1, crc_idr
    ldr r0, =CRC_DR
    ldr r1, [r0]
    keep r1, crc_after_reset

    @ SYSCFG: boot from main flash; the compensation cell powered up.
    ldr r0, =SYSCFG_MEMRMP
    ldr r1, [r0]
    keep r1, memrmp
    put SYSCFG_CMPCR, 1
    ldr r0, =SYSCFG_CMPCR
    ldr r1, [r0]
    keep r1, cmpcr

    @ The flash size as the upper half of a 32-bit load.
    ldr r0, =FLASH_SIZE_WORD
    ldr r1, [r0]
    keep r1, flash_word

    @ EXTI line 0 triggered by software: its interrupt runs once and clears the pending bit.
    ldr r0, =NVIC_ISER0
    movs r1, #(1 << 6)
    str r1, [r0]
    put EXTI_IMR, 1
    put EXTI_SWIER, 1
    dsb
    isb                             @ the interrupt is taken before what follows
    ldr r0, =EXTI_PR
    ldr r1, [r0]
    keep r1, exti_pr
    ldr r0, =EXTI_SWIER
    ldr r1, [r0]
    keep r1, exti_swier

    @ PA0 is an input after reset: IDR bit 0 reads what its source gives.
    ldr r2, =GPIOA
    ldr r1, [r2, #IDR]
    and r1, r1, #1
    keep r1, pa0_level

    movs r1, #1
    keep r1, done
    b .

    .thumb_func
    .global IRQ6_Handler
IRQ6_Handler:
    ldr r0, =EXTI_PR
    movs r1, #1
    str r1, [r0]
    bump_word exti0_runs
    bx lr

@ B1 on PC13 (an input with no pull: the board's resistor pulls it up) to EXTI line 13 on its
@ falling edge; LD2's pin PA5 an output.
button:
    put SYSCFG_EXTICR4, 0x0020
    put EXTI_FTSR, (1 << 13)
    put EXTI_IMR, (1 << 13)
    ldr r0, =NVIC_ISER1
    movs r1, #(1 << 8)              @ IRQ 40: EXTI15_10
    str r1, [r0]
    ldr r2, =GPIOA
    ldr r1, [r2, #MODER]
    orr r1, r1, #(1 << 10)
    str r1, [r2, #MODER]
1:  wfi
    b 1b

    .thumb_func
    .global IRQ40_Handler
IRQ40_Handler:
    ldr r0, =EXTI_PR
    ldr r1, =(1 << 13)
    str r1, [r0]
    ldr r2, =GPIOA
    ldr r1, [r2, #ODR]
    eor r1, r1, #(1 << 5)
    str r1, [r2, #ODR]
    bump_word presses
    bx lr

@ The same line as an event only: each press ends a WFE.
event:
    put SYSCFG_EXTICR4, 0x0020
    put EXTI_FTSR, (1 << 13)
    put EXTI_EMR, (1 << 13)
    sev
    wfe                             @ uses up the event SEV set
1:  wfe
    bump_word wakes
    b 1b

tim1_read:
    ldr r0, =SDIO_POWER
    b probe_load
reserved_port:
    ldr r0, =SYSCFG_EXTICR1
    movs r1, #5
    b probe_store
mco_idr:
    ldr r2, =GPIOA
    ldr r1, [r2, #MODER]
    bic r1, r1, #(3 << 16)
    orr r1, r1, #(2 << 16)          @ PA8 alternate function, AF0 from reset: MCO_1
    str r1, [r2, #MODER]
    add r0, r2, #IDR
    b probe_load
remap_sram:
    ldr r0, =SYSCFG_MEMRMP
    movs r1, #3
    b probe_store

double_word:
    ldr r3, =FLASH_SIZE_WORD
    nop
    .global probe_ldrd
probe_ldrd:
    ldrd r0, r1, [r3]
    keep r0, flash_word
    b finish

    .global probe_load
probe_load:
    ldr r1, [r0]
    keep r1, probe_value
    b finish
    .global probe_store
probe_store:
    str r1, [r0]
finish:
    movs r1, #1
    keep r1, done
    b .
