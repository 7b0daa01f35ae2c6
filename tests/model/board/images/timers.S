@ The timers beyond the firmware's use of them, chosen by `scenario` (timer clocks 16 MHz from
@ reset):
@   0: TIM3 counting TIM2's updates (external clock mode 1 on ITR1), TIM4 down-counting and
@      centre-aligned, TIM1's repetition counter in one-pulse mode timed by TIM5, TIM9
@      started by TIM2's enable (trigger mode on ITR0); results below, `done` = 1
@   1: TIM2_CH1 PWM (10 kHz, 25 %) on PA5 (AF1, the LED): IDR bit 5 sampled 4000 times
@   2: TIM3 in encoder mode 3 on PA6/PA7 (AF2) for 1 ms of TIM5, the pins driven by the test
@   3: TIM3 in PWM input mode on PA6 (AF2): CCR1 the period, CCR2 the high time, in us
@   6: TIM1's update DMA request on DMA2 stream 5 channel 6 writing four values into CCR1,
@      one at each update; NDTR and CCR1 after two updates and after four
@   8: TIM2's update and CC3 requests, which share DMA1 stream 1 channel 3, each moving one
@      value into CCR1 (CC3 at 500, updates every 1000 cycles)
@   7: ADC1 converting at each of TIM3's updates (EXTSEL = 1000, TIM3_TRGO) for 1 ms
@   4..5: something the board refuses, at `probe`: 4 a TIM2 DMA burst access (DMAR),
@      5 TIM9 in an encoder mode (TIM9 has no encoder interface)
    .include "common.inc"

    .equ RCC_AHB1ENR,  0x40023830
    .equ RCC_APB1ENR,  0x40023840
    .equ RCC_APB2ENR,  0x40023844
    .equ GPIOA,        0x40020000
    .equ MODER, 0x00
    .equ IDR, 0x10
    .equ AFRL, 0x20

    .equ TIM1, 0x40010000
    .equ TIM2, 0x40000000
    .equ TIM3, 0x40000400
    .equ TIM4, 0x40000800
    .equ TIM5, 0x40000C00
    .equ TIM9, 0x40014000
    @ Register offsets (RM0368 13.4).
    .equ CR1, 0x00
    .equ CR2, 0x04
    .equ SMCR, 0x08
    .equ DIER, 0x0C
    .equ SR, 0x10
    .equ EGR, 0x14
    .equ CCMR1, 0x18
    .equ CCER, 0x20
    .equ CNT, 0x24
    .equ PSC, 0x28
    .equ ARR, 0x2C
    .equ RCR, 0x30
    .equ CCR1, 0x34
    .equ CCR2, 0x38

    .bss
    .align 2
    .global scenario, done, chain_cnt, chain_sr, chain_master_cnt, down_after_ug, centre_dir, centre_cnt
    .global opm_cen, opm_cnt, opm_elapsed, tim9_cen, pwm_high, pwm_odr, enc_cnt, enc_dir, pwm_period, pwm_duty
    .global adc_conversions
    .global probe_value, dma_ndtr_2, dma_ccr1_2, dma_ndtr_4, dma_ccr1_4, dma_hisr, dma_buffer
scenario:        .space 4
done:            .space 4
chain_cnt:       .space 4
chain_sr:        .space 4
chain_master_cnt: .space 4
down_after_ug:   .space 4
centre_dir:      .space 4
centre_cnt:      .space 4
opm_cen:         .space 4
opm_cnt:         .space 4
opm_elapsed:     .space 4
tim9_cen:        .space 4
pwm_high:        .space 4
pwm_odr:         .space 4
enc_cnt:         .space 4
enc_dir:         .space 4
pwm_period:      .space 4
pwm_duty:        .space 4
probe_value:     .space 4
dma_ndtr_2:      .space 4
dma_ccr1_2:      .space 4
dma_ndtr_4:      .space 4
dma_ccr1_4:      .space 4
dma_hisr:        .space 4
dma_buffer:      .space 8
adc_conversions: .space 4

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm
    @ A timer register (base in r2) set to a value.
    .macro put addr, value
    ldr r0, =\addr
    ldr r1, =\value
    str r1, [r0]
    .endm
    .macro tput off, value
    ldr r1, =\value
    str r1, [r2, #\off]
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    @ Every timer's clock and GPIOA's, read back so that the enables have landed.
    ldr r0, =RCC_APB1ENR
    ldr r1, =0xF                    @ TIM2..TIM5
    str r1, [r0]
    ldr r0, =RCC_APB2ENR
    ldr r1, =0x70101                @ TIM1, ADC1, TIM9, TIM10, TIM11
    str r1, [r0]
    ldr r0, =RCC_AHB1ENR
    movs r1, #1
    str r1, [r0]
    ldr r1, [r0]
    @ TIM5 runs free at 16 MHz throughout: the clock the scenarios time themselves by.
    ldr r2, =TIM5
    tput CR1, 1

    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq pwm_led
    cmp r0, #2
    beq encoder
    cmp r0, #3
    beq pwm_input
    cmp r0, #4
    beq dma_request
    cmp r0, #5
    beq tim9_encoder
    cmp r0, #6
    beq tim1_dma
    cmp r0, #7
    beq adc_on_tim3
    cmp r0, #8
    beq tim2_dma

    @ TIM2 as TIM3's prescaler: TRGO on each update (ARR 15: every 16 cycles), TIM3 counting
    @ its rising edges on ITR1.
    ldr r2, =TIM2
    tput ARR, 15
    tput CR2, 0x20                  @ MMS = 010 update
    ldr r2, =TIM3
    tput SMCR, 0x17                 @ TS = 001 ITR1, SMS = 111 external clock mode 1
    tput CR1, 1
    ldr r2, =TIM2
    tput CR1, 1
    ldr r2, =TIM3
1:  ldr r1, [r2, #CNT]
    cmp r1, #10
    blo 1b
    ldr r3, =TIM2
    movs r1, #0
    str r1, [r3, #CR1]              @ the master stops
    ldr r1, [r3, #CNT]
    keep r1, chain_master_cnt
    ldr r1, [r2, #CNT]
    keep r1, chain_cnt
    ldr r1, [r2, #SR]
    keep r1, chain_sr
    tput CR1, 0
    tput SMCR, 0

    @ TIM4 counting down: UG loads the counter with ARR.
    ldr r2, =TIM4
    tput ARR, 1000
    tput CR1, 0x10                  @ DIR
    tput EGR, 1
    ldr r1, [r2, #CNT]
    keep r1, down_after_ug
    @ Centre-aligned mode 1 up to ARR = 200: after the overflow DIR reads 1.
    tput CR1, 0
    tput ARR, 200
    tput CR1, 0x20                  @ CMS = 01
    tput EGR, 1
    tput SR, 0
    tput CR1, 0x21
1:  ldr r1, [r2, #SR]
    tst r1, #1
    beq 1b
    ldr r1, [r2, #CR1]
    ubfx r1, r1, #4, #1
    keep r1, centre_dir
    ldr r1, [r2, #CNT]
    keep r1, centre_cnt
    tput CR1, 0

    @ TIM1 in one-pulse mode with RCR = 2: it stops after three periods of 100 cycles.
    ldr r2, =TIM1
    tput ARR, 99
    tput RCR, 2
    tput EGR, 1                     @ loads RCR
    tput SR, 0
    ldr r3, =TIM5
    ldr r4, [r3, #CNT]
    tput CR1, 0x9                   @ OPM, CEN
1:  ldr r1, [r2, #CR1]
    tst r1, #1
    bne 1b
    ldr r5, [r3, #CNT]
    sub r5, r5, r4
    keep r5, opm_elapsed
    ldr r1, [r2, #CR1]
    and r1, r1, #1
    keep r1, opm_cen
    ldr r1, [r2, #CNT]
    keep r1, opm_cnt

    @ TIM9 in trigger mode on ITR0 (TIM2's TRGO, MMS = 001 enable): TIM2's start starts it.
    ldr r2, =TIM2
    tput CR2, 0x10
    ldr r2, =TIM9
    tput SMCR, 0x06                 @ TS = 000 ITR0, SMS = 110 trigger
    ldr r2, =TIM2
    tput CR1, 1
    ldr r2, =TIM9
    ldr r1, [r2, #CR1]
    and r1, r1, #1
    keep r1, tim9_cen
    b finish

@ PA5 on AF1 (TIM2_CH1): PWM mode 1, 1 us counts (PSC 15), period 100, CCR1 25.
pwm_led:
    ldr r2, =GPIOA
    ldr r1, [r2, #MODER]
    bic r1, r1, #(3 << 10)
    orr r1, r1, #(2 << 10)
    str r1, [r2, #MODER]
    ldr r1, [r2, #AFRL]
    orr r1, r1, #(1 << 20)
    str r1, [r2, #AFRL]
    ldr r2, =TIM2
    tput PSC, 15
    tput ARR, 99
    tput CCR1, 25
    tput CCMR1, 0x60                @ OC1M = 110 PWM mode 1
    tput CCER, 1                    @ CC1E
    tput EGR, 1
    tput CR1, 1
    ldr r2, =GPIOA
    ldr r3, =4000
    movs r4, #0
1:  ldr r1, [r2, #IDR]
    ubfx r1, r1, #5, #1
    add r4, r4, r1
    @ about 29 cycles a sample: the samples sweep the 1600-cycle period
    .rept 8
    nop
    .endr
    subs r3, #1
    bne 1b
    keep r4, pwm_high
    ldr r1, [r2, #0x14]
    ubfx r1, r1, #5, #1
    keep r1, pwm_odr
    b finish

@ PA6 and PA7 on AF2: TIM3_CH1 and TIM3_CH2.
pa6_pa7_tim3:
    ldr r2, =GPIOA
    ldr r1, [r2, #MODER]
    bic r1, r1, #(0xF << 12)
    orr r1, r1, #(0xA << 12)
    str r1, [r2, #MODER]
    ldr r1, [r2, #AFRL]
    bic r1, r1, #(0xFF << 24)
    orr r1, r1, #(0x22 << 24)
    str r1, [r2, #AFRL]
    bx lr

@ Waits until TIM5 has counted r0 more cycles.
wait_tim5:
    ldr r3, =TIM5
    ldr r4, [r3, #CNT]
1:  ldr r5, [r3, #CNT]
    sub r5, r5, r4
    cmp r5, r0
    blo 1b
    bx lr

encoder:
    bl pa6_pa7_tim3
    ldr r2, =TIM3
    tput CCMR1, 0x0101              @ CC1S = 01 (TI1), CC2S = 01 (TI2)
    tput SMCR, 0x3                  @ SMS = 011 encoder mode 3
    tput CR1, 1
    ldr r0, =16000                  @ 1 ms
    bl wait_tim5
    ldr r2, =TIM3
    ldr r1, [r2, #CNT]
    keep r1, enc_cnt
    ldr r1, [r2, #CR1]
    ubfx r1, r1, #4, #1
    keep r1, enc_dir
    b finish

pwm_input:
    bl pa6_pa7_tim3
    ldr r2, =TIM3
    tput PSC, 15                    @ 1 us counts
    tput CCMR1, 0x0201              @ CC1S = 01 (TI1), CC2S = 10 (TI1 too)
    tput CCER, 0x31                 @ CC1E rising, CC2E with CC2P: falling
    tput SMCR, 0x54                 @ TS = 101 TI1FP1, SMS = 100 reset
    tput EGR, 1
    tput CR1, 1
    ldr r0, =48000                  @ 3 ms
    bl wait_tim5
    ldr r2, =TIM3
    ldr r1, [r2, #CCR1]
    keep r1, pwm_period
    ldr r1, [r2, #CCR2]
    keep r1, pwm_duty
    b finish

    .equ DMA2_HISR, 0x40026404
    .equ DMA2_S5CR, 0x40026488
    .equ DMA2_S5NDTR, 0x4002648C
    .equ DMA2_S5PAR, 0x40026490
    .equ DMA2_S5M0AR, 0x40026494
tim1_dma:
    ldr r0, =RCC_AHB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 22)          @ DMA2
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =dma_buffer
    ldr r1, =((20 << 16) | 10)
    str r1, [r0]
    ldr r1, =((40 << 16) | 30)
    str r1, [r0, #4]
    ldr r2, =TIM1
    tput ARR, 99
    tput DIER, 0x100                @ UDE
    put DMA2_S5PAR, (TIM1 + CCR1)
    put DMA2_S5M0AR, dma_buffer
    put DMA2_S5NDTR, 4
    @ CHSEL 6, 16-bit items both sides, memory increments, memory to peripheral, enabled
    put DMA2_S5CR, ((6 << 25) | (1 << 13) | (1 << 11) | (1 << 10) | (1 << 6) | 1)
    ldr r2, =TIM1
    tput CR1, 1
    ldr r0, =250                    @ updates at 100 and 200 cycles
    bl wait_tim5
    copy_word DMA2_S5NDTR, dma_ndtr_2
    copy_word (TIM1 + CCR1), dma_ccr1_2
    ldr r0, =250                    @ and at 300 and 400
    bl wait_tim5
    copy_word DMA2_S5NDTR, dma_ndtr_4
    copy_word (TIM1 + CCR1), dma_ccr1_4
    copy_word DMA2_HISR, dma_hisr
    b finish

    .equ ADC1_SR, 0x40012000
    .equ ADC1_CR2, 0x40012008
    .equ ADC1_DR, 0x4001204C
adc_on_tim3:
    put ADC1_CR2, 1                 @ ADON
    put ADC1_CR2, ((1 << 28) | (8 << 24) | 1)   @ rising edges of EXTSEL 1000: TIM3_TRGO
    ldr r2, =TIM3
    tput ARR, 1599                  @ an update every 100 us
    tput CR2, 0x20                  @ MMS = 010 update
    tput CR1, 1
    ldr r3, =TIM5
    ldr r4, [r3, #CNT]
    movs r6, #0
    ldr r7, =ADC1_SR
1:  ldr r1, [r7]
    tst r1, #2                      @ EOC
    beq 2f
    ldr r1, [r7, #(ADC1_DR - ADC1_SR)]
    adds r6, #1
2:  ldr r5, [r3, #CNT]
    sub r5, r5, r4
    ldr r1, =16000
    cmp r5, r1
    blo 1b
    keep r6, adc_conversions
    b finish

    .equ DMA1_LISR, 0x40026000
    .equ DMA1_S1CR, 0x40026028
    .equ DMA1_S1NDTR, 0x4002602C
    .equ DMA1_S1PAR, 0x40026030
    .equ DMA1_S1M0AR, 0x40026034
    .equ CCR3, 0x3C
tim2_dma:
    ldr r0, =RCC_AHB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 21)          @ DMA1
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =dma_buffer
    ldr r1, =((20 << 16) | 10)
    str r1, [r0]
    ldr r1, =((40 << 16) | 30)
    str r1, [r0, #4]
    ldr r2, =TIM2
    tput ARR, 999
    tput CCR3, 500
    tput DIER, 0x900                @ UDE, CC3DE
    put DMA1_S1PAR, (TIM2 + CCR1)
    put DMA1_S1M0AR, dma_buffer
    put DMA1_S1NDTR, 4
    put DMA1_S1CR, ((3 << 25) | (1 << 13) | (1 << 11) | (1 << 10) | (1 << 6) | 1)
    ldr r2, =TIM2
    tput CR1, 1
    ldr r0, =1250                   @ CC3 at 500, the update at 1000
    bl wait_tim5
    copy_word DMA1_S1NDTR, dma_ndtr_2
    copy_word (TIM2 + CCR1), dma_ccr1_2
    ldr r0, =1000                   @ CC3 at 1500, the update at 2000
    bl wait_tim5
    copy_word DMA1_S1NDTR, dma_ndtr_4
    copy_word (TIM2 + CCR1), dma_ccr1_4
    copy_word DMA1_LISR, dma_hisr
    b finish

dma_request:
    ldr r0, =(TIM2 + 0x4C)          @ DMAR
    ldr r1, =0x100
    b probe_store
tim9_encoder:
    ldr r0, =(TIM9 + SMCR)
    movs r1, #3
    b probe_store

    .global probe_store
probe_store:
    str r1, [r0]
    keep r1, probe_value
finish:
    movs r1, #1
    keep r1, done
    b .
