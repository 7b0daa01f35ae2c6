@ The board's memory map beyond the peripherals the firmware uses, chosen by `scenario`:
@   0: system memory (unique ID, flash size, calibration words, OTP, option bytes), DBGMCU,
@      two conversions of ADC1 (temperature sensor, internal reference) and one-bit
@      accesses through the peripheral bit-band alias (RCC enables, GPIOA ODR, TIM2 SR);
@      the results go to the words below and `done` is set to 1
@   1..5: one access the board does not model, at the label `probe`:
@      1 a read of the bootloader ROM, 2 a store into the OTP block, 3 a read of the user
@      option byte, 4 ITM enabled through ITM_TCR, 5 DBGMCU_CR TRACE_IOEN, 6 a read of the
@      flash patch unit's FP_CTRL, 7 a read of DWT_PCSR with TRCENA set, 8 a jump into the
@      bootloader ROM
    .include "common.inc"

    .equ UID,          0x1FFF7A10
    .equ FLASH_SIZE,   0x1FFF7A22
    .equ VREFINT_CAL,  0x1FFF7A2A
    .equ TS_CAL1,      0x1FFF7A2C
    .equ TS_CAL2,      0x1FFF7A2E
    .equ OTP,          0x1FFF7800
    .equ OTP_LOCK15,   0x1FFF7A0F
    .equ OPT_USER,     0x1FFFC000
    .equ OPT_RDP,      0x1FFFC001
    .equ OPT_NWRP,     0x1FFFC008
    .equ BOOTLOADER,   0x1FFF0000
    .equ DBGMCU_IDCODE, 0xE0042000
    .equ DBGMCU_CR,    0xE0042004
    .equ DBGMCU_APB1_FZ, 0xE0042008
    .equ DEMCR,        0xE000EDFC
    .equ ITM_TCR,      0xE0000E80

    .equ RCC_AHB1ENR,  0x40023830
    .equ RCC_APB1ENR,  0x40023840
    .equ RCC_APB2ENR,  0x40023844
    .equ GPIOA_ODR,    0x40020014
    .equ TIM2_SR,      0x40000010
    .equ TIM2_EGR,     0x40000014
    .equ ADC1_SR,      0x40012000
    .equ ADC1_CR2,     0x40012008
    .equ ADC1_SMPR1,   0x4001200C
    .equ ADC1_SQR3,    0x40012034
    .equ ADC1_DR,      0x4001204C
    .equ ADC_CCR,      0x40012304

    @ The alias word of bit \bit of the peripheral register at \addr.
    .macro pbit reg, addr, bit
    ldr \reg, =(0x42000000 + ((\addr) - 0x40000000) * 32 + (\bit) * 4)
    .endm

    .bss
    .align 2
    .global scenario, done, uid, flash_kib, vrefint_cal, ts_cal1, ts_cal2, otp0, otp_lock15, opt_rdp, opt_nwrp
    .global idcode, dbg_cr, dbg_apb1, temp_raw, vref_raw, ahb1enr, odr, odr_bit5, odr_bit4, tim2_sr, tim2_sr_before
    .global probe_value
scenario:    .space 4
done:        .space 4
uid:         .space 12
flash_kib:   .space 4
vrefint_cal: .space 4
ts_cal1:     .space 4
ts_cal2:     .space 4
otp0:        .space 4
otp_lock15:  .space 4
opt_rdp:     .space 4
opt_nwrp:    .space 4
idcode:      .space 4
dbg_cr:      .space 4
dbg_apb1:    .space 4
temp_raw:    .space 4
vref_raw:    .space 4
ahb1enr:     .space 4
odr:         .space 4
odr_bit5:    .space 4
odr_bit4:    .space 4
tim2_sr_before: .space 4
tim2_sr:     .space 4
probe_value: .space 4

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq bootloader_read
    cmp r0, #2
    beq otp_store
    cmp r0, #3
    beq user_byte_read
    cmp r0, #4
    beq itm_enable
    cmp r0, #5
    beq trace_pins
    cmp r0, #6
    beq fpb_read
    cmp r0, #7
    beq pcsr_read
    cmp r0, #8
    beq bootloader_jump

    @ System memory.
    ldr r0, =UID
    ldr r1, [r0]
    ldr r2, [r0, #4]
    ldr r3, [r0, #8]
    ldr r12, =uid
    stm r12, {r1, r2, r3}
    ldr r0, =FLASH_SIZE
    ldrh r1, [r0]
    keep r1, flash_kib
    ldr r0, =VREFINT_CAL
    ldrh r1, [r0]
    keep r1, vrefint_cal
    ldr r0, =TS_CAL1
    ldrh r1, [r0]
    keep r1, ts_cal1
    ldrh r1, [r0, #2]
    keep r1, ts_cal2
    ldr r0, =OTP
    ldr r1, [r0]
    keep r1, otp0
    ldr r0, =OTP_LOCK15
    ldrb r1, [r0]
    keep r1, otp_lock15
    ldr r0, =OPT_RDP
    ldrb r1, [r0]
    keep r1, opt_rdp
    ldr r0, =OPT_NWRP
    ldrb r1, [r0]
    keep r1, opt_nwrp

    @ DBGMCU: the ID code, and its registers keeping their bits.
    ldr r0, =DBGMCU_IDCODE
    ldr r1, [r0]
    keep r1, idcode
    ldr r0, =DBGMCU_CR
    movs r1, #7
    str r1, [r0]
    ldr r1, [r0]
    keep r1, dbg_cr
    ldr r0, =DBGMCU_APB1_FZ
    mov r1, #0xFFFFFFFF
    str r1, [r0]
    ldr r1, [r0]
    keep r1, dbg_apb1

    @ ADC1 on with its clock enabled through the alias; the sensor and the reference on.
    movs r1, #1
    pbit r0, RCC_APB2ENR, 8
    str r1, [r0]
    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    ldr r0, =ADC_CCR
    ldr r1, =(1 << 23)
    str r1, [r0]
    ldr r0, =ADC1_SMPR1
    ldr r1, =0x07FC0000          @ 480 cycles on channels 16, 17 and 18
    str r1, [r0]
    ldr r0, =ADC1_CR2
    movs r1, #1
    str r1, [r0]
    movs r4, #18
    bl convert
    keep r0, temp_raw
    movs r4, #17
    bl convert
    keep r0, vref_raw

    @ GPIOA and TIM2 clocked through the alias, read back plainly.
    movs r1, #1
    pbit r0, RCC_AHB1ENR, 0
    str r1, [r0]
    pbit r0, RCC_APB1ENR, 0
    str r1, [r0]
    ldr r0, =RCC_AHB1ENR
    ldr r1, [r0]
    keep r1, ahb1enr
    @ PA5 set through the alias; the register and the alias read back.
    movs r1, #1
    pbit r0, GPIOA_ODR, 5
    str r1, [r0]
    ldr r0, =GPIOA_ODR
    ldr r1, [r0]
    keep r1, odr
    pbit r0, GPIOA_ODR, 5
    ldr r1, [r0]
    keep r1, odr_bit5
    pbit r0, GPIOA_ODR, 4
    ldr r1, [r0]
    keep r1, odr_bit4
    @ TIM2: UIF and CC1IF set by an event generation, then UIF cleared through the alias:
    @ the read-modify-write writes CC1IF back as 1, which leaves it set (cleared by a 0).
    ldr r0, =TIM2_EGR
    movs r1, #3
    str r1, [r0]
    ldr r0, =TIM2_SR
    ldr r1, [r0]
    keep r1, tim2_sr_before
    movs r1, #0
    pbit r0, TIM2_SR, 0
    str r1, [r0]
    ldr r0, =TIM2_SR
    ldr r1, [r0]
    keep r1, tim2_sr

    movs r1, #1
    keep r1, done
    b .

@ One regular conversion of channel r4; the result in r0.
convert:
    ldr r0, =ADC1_SQR3
    str r4, [r0]
    ldr r0, =ADC1_CR2
    ldr r1, [r0]
    orr r1, r1, #(1 << 30)
    str r1, [r0]
    ldr r0, =ADC1_SR
1:  ldr r1, [r0]
    tst r1, #2
    beq 1b
    ldr r0, =ADC1_DR
    ldr r0, [r0]
    bx lr

bootloader_read:
    ldr r0, =BOOTLOADER
    b probe_load
otp_store:
    ldr r0, =OTP
    movs r1, #0
    .global probe_store
probe_store:
    str r1, [r0]
    b finish
user_byte_read:
    ldr r0, =OPT_USER
    b probe_load_byte
itm_enable:
    ldr r2, =DEMCR
    ldr r1, =(1 << 24)
    str r1, [r2]
    ldr r0, =ITM_TCR
    movs r1, #1
    .global probe_itm
probe_itm:
    str r1, [r0]
    b finish
trace_pins:
    ldr r0, =DBGMCU_CR
    movs r1, #(1 << 5)
    .global probe_dbgmcu
probe_dbgmcu:
    str r1, [r0]
    b finish

bootloader_jump:
    ldr r0, =(BOOTLOADER + 0x100 + 1)
    bx r0

fpb_read:
    ldr r0, =0xE0002000
    b probe_load
pcsr_read:
    ldr r2, =DEMCR
    ldr r1, =(1 << 24)
    str r1, [r2]
    ldr r0, =0xE000101C
    b probe_load

    .global probe_load
probe_load:
    ldr r1, [r0]
    keep r1, probe_value
    b finish
    .global probe_load_byte
probe_load_byte:
    ldrb r1, [r0]
    keep r1, probe_value
finish:
    movs r1, #1
    keep r1, done
    b .
