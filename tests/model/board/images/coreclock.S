@ The core's clock is HCLK, as the RCC sets it at run time. Chosen by `scenario` (results in
@ the words below):
@   0: SYSCLK to the PLL at 84 MHz from the HSI (PLLM 16, PLLN 336, PLLP /4), then SysTick
@      on the processor clock with LOAD 83999 (1 ms at 84 MHz), each tick's DWT_CYCCNT kept
@   1: a busy loop at the reset clock (HSI, 16 MHz), framed by writes of GPIOA_ODR
@   2: the same busy loop after the switch to 84 MHz
@   3: AHB prescaler /2 at the HSI (HCLK 8 MHz): SysTick on the processor clock and TIM2
@      (PCLK1 = HCLK, timer clock x1) read back to back twice, then the busy loop
@   4: SysTick on the external reference (CLKSOURCE 0, HCLK / 8) at 84 MHz, LOAD 10499:
@      1 ms as SYST_CALIB's TENMS says; SYST_CALIB kept
@   5: Stop mode: at 84 MHz, SysTick ticking every 1 ms, the user button (PC13) on EXTI line
@      13; SLEEPDEEP with PWR_CR.PDDS = 0, WFI; after the wake-up RCC_CFGR and the ticks kept
@   6: Standby mode: `marker` written, PWR_CSR.EWUP set (PA0 is the WKUP pin), SLEEPDEEP
@      with PWR_CR.PDDS = 1, WFI. Every reset first looks at PWR_CSR: with SBF set (the chip
@      left Standby) it keeps PWR_CSR in csr_at_boot, sets `woke` and stops there.
@   7: the IWDG started (512 ms), then Standby as in 6
    .include "common.inc"

    .equ RCC_CR,       0x40023800
    .equ RCC_PLLCFGR,  0x40023804
    .equ RCC_CFGR,     0x40023808
    .equ RCC_AHB1ENR,  0x40023830
    .equ RCC_APB1ENR,  0x40023840
    .equ FLASH_ACR,    0x40023C00
    .equ GPIOA_ODR,    0x40020014
    .equ TIM2_CR1,     0x40000000
    .equ TIM2_CNT,     0x40000024
    .equ TIM2_ARR,     0x4000002C
    .equ SYST_CALIB,   0xE000E01C
    .equ DEMCR,        0xE000EDFC
    .equ DWT_CTRL,     0xE0001000
    .equ DWT_CYCCNT,   0xE0001004
    .equ LOOPS,        20000
    .equ RCC_APB2ENR,  0x40023844
    .equ PWR_CR,       0x40007000
    .equ PWR_CSR,      0x40007004
    .equ SCB_SCR,      0xE000ED10
    .equ SYSCFG_EXTICR4, 0x40013814
    .equ EXTI_IMR,     0x40013C00
    .equ EXTI_FTSR,    0x40013C0C
    .equ EXTI_PR,      0x40013C14

    .bss
    .align 2
    .global scenario, done, ticks, stamps, calib, systick_a, systick_b, tim2_a, tim2_b
    .global ticks_at_stop, ticks_at_wake, cfgr_at_wake, presses, marker, woke, csr_at_boot
scenario:  .space 4
done:      .space 4
ticks:     .space 4
stamps:    .space 4 * 8
calib:     .space 4
systick_a: .space 4
systick_b: .space 4
tim2_a:    .space 4
tim2_b:    .space 4
ticks_at_stop: .space 4
ticks_at_wake: .space 4
cfgr_at_wake:  .space 4
presses:   .space 4
marker:    .space 4
woke:      .space 4
csr_at_boot: .space 4

    .text
    .macro keep src_reg, sym
    ldr r12, =\sym
    str \src_reg, [r12]
    .endm

    @ Waits until (word at \addr) & \mask == \want (r0..r2 used).
    .macro wait_for addr, mask, want
    ldr r0, =\addr
1:  ldr r1, [r0]
    and r1, r1, #\mask
    cmp r1, #\want
    bne 1b
    .endm

    .thumb_func
    .global Reset_Handler
Reset_Handler:
    bl pwr_on
    ldr r0, =PWR_CSR
    ldr r1, [r0]
    tst r1, #2                     @ SBF: this reset ended Standby
    bne standby_woken
    ldr r0, =scenario
    ldr r4, [r0]
    cmp r4, #0
    beq tick_84
    cmp r4, #1
    beq loop_16
    cmp r4, #2
    beq loop_84
    cmp r4, #3
    beq ahb_half
    cmp r4, #4
    beq reference_84
    cmp r4, #5
    beq stop_mode
    cmp r4, #6
    beq standby_mode
    cmp r4, #7
    beq standby_iwdg
    b .

stop_mode:
    bl clock_84
    bl cycle_counter_on
    bl pwr_on
    ldr r0, =SYST_RVR
    ldr r1, =83999
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    mov r1, #7
    str r1, [r0]
    @ RM0368 7.2.6 / 10.2: PC13 to EXTI line 13 (EXTICR4 EXTI13 = 0010), its falling edge
    @ unmasked, EXTI15_10 (IRQ 40) enabled.
    ldr r0, =RCC_APB2ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 14)         @ SYSCFGEN
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =SYSCFG_EXTICR4
    mov r1, #0x20
    str r1, [r0]
    ldr r0, =EXTI_FTSR
    mov r1, #(1 << 13)
    str r1, [r0]
    ldr r0, =EXTI_IMR
    str r1, [r0]
    ldr r0, =NVIC_ISER1
    mov r1, #(1 << 8)
    str r1, [r0]
    @ Two ticks at 84 MHz first.
1:  ldr r0, =ticks
    ldr r1, [r0]
    cmp r1, #2
    blo 1b
    @ RM0368 5.3.5: Stop is SLEEPDEEP with PDDS = 0 (LPDS: the regulator in low-power mode).
    ldr r0, =PWR_CR
    ldr r1, [r0]
    bic r1, r1, #2                 @ PDDS
    orr r1, r1, #1                 @ LPDS
    str r1, [r0]
    ldr r0, =SCB_SCR
    mov r1, #4                     @ SLEEPDEEP
    str r1, [r0]
    copy_word ticks, ticks_at_stop
    wfi
    copy_word ticks, ticks_at_wake
    copy_word RCC_CFGR, cfgr_at_wake
    ldr r0, =done
    mov r1, #1
    str r1, [r0]
    b .

    @ The IWDG started (KR = 0xCCCC; /4, RLR 0xFFF: 512 ms on the LSI), then Standby as in 6.
standby_iwdg:
    ldr r0, =0x40003000            @ IWDG_KR
    ldr r1, =0xCCCC
    str r1, [r0]
standby_mode:
    ldr r0, =marker
    ldr r1, =0x5EED1234
    str r1, [r0]
    ldr r0, =PWR_CSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 8)          @ EWUP
    str r1, [r0]
    ldr r0, =PWR_CR
    ldr r1, [r0]
    orr r1, r1, #2                 @ PDDS
    str r1, [r0]
    ldr r0, =SCB_SCR
    mov r1, #4
    str r1, [r0]
    .global standby_wfi
standby_wfi:
    wfi
    b .

standby_woken:
    ldr r0, =csr_at_boot
    str r1, [r0]
    ldr r0, =woke
    mov r1, #1
    str r1, [r0]
    b .

    .thumb_func
    .global IRQ40_Handler
IRQ40_Handler:
    ldr r0, =EXTI_PR
    mov r1, #(1 << 13)
    str r1, [r0]
    bump_word presses
    bx lr

tick_84:
    bl clock_84
    bl cycle_counter_on
    @ PM0214 4.5: LOAD, VAL cleared, CTRL = CLKSOURCE (processor clock) | TICKINT | ENABLE.
    ldr r0, =SYST_RVR
    ldr r1, =83999
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    mov r1, #7
    str r1, [r0]
    b .

reference_84:
    bl clock_84
    bl cycle_counter_on
    copy_word SYST_CALIB, calib
    ldr r0, =SYST_RVR
    ldr r1, =10499
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    mov r1, #3                     @ CLKSOURCE 0: the HCLK / 8 reference
    str r1, [r0]
    b .

loop_84:
    bl clock_84
loop_16:
    bl busy_loop
    ldr r0, =done
    mov r1, #1
    str r1, [r0]
    b .

ahb_half:
    @ RM0368 6.3.3: HPRE = 1000, HCLK = SYSCLK / 2. Then APB1 at /1: PCLK1 = HCLK and, with
    @ the APB1 prescaler 1, TIM2's clock = PCLK1 (RM0368 6.2).
    ldr r0, =RCC_CFGR
    mov r1, #(0x8 << 4)
    str r1, [r0]
    ldr r0, =RCC_APB1ENR
    mov r1, #1                     @ TIM2EN
    str r1, [r0]
    ldr r1, [r0]                   @ read back: the clock runs before the first access
    ldr r0, =TIM2_ARR
    mov r1, #-1
    str r1, [r0]
    ldr r0, =TIM2_CR1
    mov r1, #1
    str r1, [r0]
    ldr r0, =SYST_RVR
    ldr r1, =0xFFFFFF
    str r1, [r0]
    ldr r0, =SYST_CVR
    str r1, [r0]
    ldr r0, =SYST_CSR
    mov r1, #5                     @ processor clock, no interrupt, enabled
    str r1, [r0]
    ldr r5, =SYST_CVR
    ldr r6, =TIM2_CNT
    ldr r1, [r5]
    ldr r2, [r6]
    keep r1, systick_a
    keep r2, tim2_a
    bl busy_loop
    ldr r1, [r5]
    ldr r2, [r6]
    keep r1, systick_b
    keep r2, tim2_b
    ldr r0, =done
    mov r1, #1
    str r1, [r0]
    b .

    @ GPIOA_ODR = 1, LOOPS passes of a two-instruction loop, GPIOA_ODR = 0.
    .thumb_func
busy_loop:
    ldr r0, =RCC_AHB1ENR
    ldr r1, [r0]
    orr r1, r1, #1                 @ GPIOAEN
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =GPIOA_ODR
    mov r1, #1
    str r1, [r0]
    ldr r2, =LOOPS
1:  subs r2, r2, #1
    bne 1b
    mov r1, #0
    str r1, [r0]
    bx lr

    @ RM0368 6.3.11: PWREN, read back before the first access to PWR.
    .thumb_func
pwr_on:
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 28)
    str r1, [r0]
    ldr r1, [r0]
    bx lr

    @ ARMv7-M C1.6.5 / C1.8.8: TRCENA, then CYCCNTENA: CYCCNT counts processor cycles.
    .thumb_func
cycle_counter_on:
    ldr r0, =DEMCR
    mov r1, #(1 << 24)
    str r1, [r0]
    ldr r0, =DWT_CTRL
    ldr r1, [r0]
    orr r1, r1, #1
    str r1, [r0]
    bx lr

    @ SYSCLK from the main PLL at 84 MHz, fed by the HSI; APB1 / 2 (PCLK1 at most 42 MHz).
    .thumb_func
clock_84:
    @ RM0368 3.4.1 table 6: 2 wait states for 84 MHz at 2.7-3.6 V, set before the clock.
    ldr r0, =FLASH_ACR
    mov r1, #2
    str r1, [r0]
    @ RM0368 6.3.2: PLLM 16 (1 MHz in), PLLN 336 (VCO 336 MHz), PLLP /4, PLLQ 7, source HSI.
    ldr r0, =RCC_PLLCFGR
    ldr r1, =0x07015410
    str r1, [r0]
    @ RM0368 6.3.1: PLLON, then PLLRDY.
    ldr r0, =RCC_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)
    str r1, [r0]
    wait_for RCC_CR, (1 << 25), (1 << 25)
    @ RM0368 6.3.3: PPRE1 /2, SW = PLL; SWS follows.
    ldr r0, =RCC_CFGR
    ldr r1, =0x1002
    str r1, [r0]
    wait_for RCC_CFGR, 0xC, 0x8
    bx lr

    .thumb_func
    .global SysTick_Handler
SysTick_Handler:
    ldr r0, =ticks
    ldr r1, [r0]
    cmp r1, #8
    bhs 1f
    ldr r2, =DWT_CYCCNT
    ldr r2, [r2]
    ldr r3, =stamps
    str r2, [r3, r1, lsl #2]
1:  adds r1, #1
    str r1, [r0]
    bx lr
