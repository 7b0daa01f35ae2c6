@ The SRAM bit-band alias, with no peripheral involved (so any Cortex-M3/M4 model can run
@ it). Chosen by `scenario`:
@   0: one-bit writes of each size through the alias into words of known contents, and
@      one-bit reads of each size back; every result is stored in `results` (see the test
@      for what each word holds) and `done` is set to 1
@   1: a read of the alias above the end of SRAM (0x22300000): a precise BusFault,
@      escalated to HardFault, whose handler notes CFSR, HFSR and BFAR and sets `done`
    .include "common.inc"
    .equ BB_SRAM,    0x22000000
    .equ SRAM_BASE,  0x20000000

    @ The alias word of bit \bit of byte \addr of SRAM, into \reg (r12 is scratch): the
    @ byte's offset in SRAM times 32 is its address shifted left by 5, as SRAM starts at
    @ 0x20000000.
    .macro alias reg, addr, bit
    ldr \reg, =\addr
    lsls \reg, \reg, #5
    ldr r12, =(BB_SRAM + (\bit) * 4)
    add \reg, \reg, r12
    .endm

    .bss
    .align 2
    .global scenario, done, results, word_a, word_b, hf_cfsr, hf_hfsr, hf_bfar
scenario: .space 4
done:     .space 4
hf_cfsr:  .space 4
hf_hfsr:  .space 4
hf_bfar:  .space 4
results:  .space 4 * 16
    .align 2
word_a:   .space 4
word_b:   .space 4

    .text
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq beyond_sram

    ldr r7, =results
    @ word_a starts as 0xA5A5A5A5; word_b as 0.
    ldr r0, =word_a
    ldr r1, =0xA5A5A5A5
    str r1, [r0]

    @ Word writes: set bit 1, clear bit 0 (only bit 0 of the value counts: 0xFFFFFFFE
    @ clears), set bit 31 of word_b, clear bit 7 of word_a.
    movs r1, #1
    alias r2, word_a, 1
    str r1, [r2]
    ldr r1, =0xFFFFFFFE
    alias r2, word_a, 0
    str r1, [r2]
    movs r1, #1
    alias r2, word_b + 3, 7
    str r1, [r2]
    movs r1, #0
    alias r2, word_a, 7
    str r1, [r2]
    ldr r0, =word_a
    ldr r1, [r0]
    str r1, [r7, #0]        @ results[0]: word_a after the word writes
    ldr r1, [r0, #4]
    str r1, [r7, #4]        @ results[1]: word_b after the word writes

    @ Byte and half-word writes: set bit 4 of byte 1 of word_b (strb), set bit 6 of byte 2
    @ (strh), clear bit 5 of byte 0 of word_a (strb of 0).
    movs r1, #1
    alias r2, word_b + 1, 4
    strb r1, [r2]
    alias r2, word_b + 2, 6
    strh r1, [r2]
    movs r1, #0
    alias r2, word_a, 5
    strb r1, [r2]
    ldr r0, =word_a
    ldr r1, [r0]
    str r1, [r7, #8]        @ results[2]: word_a after the narrow writes
    ldr r1, [r0, #4]
    str r1, [r7, #12]       @ results[3]: word_b after the narrow writes

    @ Reads: bits 31, 30 and 22 of word_b as words, bit 2 of word_a as a byte, bit 0 of
    @ word_a as a half-word: each 0 or 1.
    alias r2, word_b + 3, 7
    ldr r1, [r2]
    str r1, [r7, #16]       @ results[4]: word_b bit 31
    alias r2, word_b + 3, 6
    ldr r1, [r2]
    str r1, [r7, #20]       @ results[5]: word_b bit 30
    alias r2, word_b + 2, 6
    ldr r1, [r2]
    str r1, [r7, #24]       @ results[6]: word_b bit 22
    alias r2, word_a, 2
    ldrb r1, [r2]
    str r1, [r7, #28]       @ results[7]: word_a bit 2
    alias r2, word_a, 0
    ldrh r1, [r2]
    str r1, [r7, #32]       @ results[8]: word_a bit 0

    @ The alias and a plain store agree: a plain store then an alias read of the same bit.
    ldr r0, =word_b
    movs r1, #0
    str r1, [r0]
    alias r2, word_b, 3
    ldr r1, [r2]
    str r1, [r7, #36]       @ results[9]: 0 after the plain store of 0
    movs r1, #8
    str r1, [r0]
    ldr r1, [r2]
    str r1, [r7, #40]       @ results[10]: 1 after the plain store of 8

    @ The last bit of SRAM (bit 7 of its last byte, 0x20017FFF), read.
    ldr r2, =(BB_SRAM + 0x17FFF * 32 + 7 * 4)
    ldr r1, [r2]
    str r1, [r7, #44]       @ results[11]: 0 or 1 (the stack's top byte), tells the read worked
    movs r1, #1
    str r1, [r7, #48]       @ results[12]: 1, the end was reached
    ldr r0, =done
    str r1, [r0]
    b .

beyond_sram:
    ldr r2, =(BB_SRAM + 0x18000 * 32)
    .global beyond_read
beyond_read:
    ldr r1, [r2]
    b .

    .thumb_func
    .global HardFault_Handler
HardFault_Handler:
    copy_word SCB_CFSR, hf_cfsr
    copy_word SCB_HFSR, hf_hfsr
    copy_word SCB_BFAR, hf_bfar
    movs r1, #1
    ldr r0, =done
    str r1, [r0]
    b .
