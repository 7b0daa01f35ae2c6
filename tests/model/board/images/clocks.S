@ The clock tree, the flash interface, the reset flags, the watchdogs and the RTC as a
@ firmware drives them, chosen by `scenario` (results in the words below, `done` set to 1):
@   0: the system clock to the PLL at 84 MHz from the ST-LINK's 8 MHz (HSE bypass), with
@      2 wait states and APB1 / 2; then sector 7 erased at x32, BSY polled, its first word
@      read
@   1: the switch to 84 MHz with LATENCY 0 (a fault on the chip), after `probe_switch`
@   2: the PLL switched on with PLLN = 500 at `probe_pll`
@   3: a wrong key written to FLASH_KEYR at `probe_key`
@   4: the reset flags of RCC_CSR read, then RMVF
@   5: the IWDG started with PR /4, RLR 99 (12.5 ms), fed `feeds` times every ~5 ms, then left
@   6: the WWDG at PCLK1 16 MHz, WDGTB /8, EWI on: its handler (IRQ 0) reloads it `feeds`
@      times, then lets T6 clear
@   7: the RTC on the LSE: DBP, LSEON, RTCSEL, RTCEN, the WPR keys, the init sequence to
@      Friday 31 December 2021 23:59:58, RSF awaited, BKP0R written; then TR, DR and SSR
@      read every pass of the main loop into `tr`, `dr`, `ssr`
@   8: CR PG set for programming, at `probe_pg` (the core does not pass stores into flash
@      to the flash interface)
@   9: the RTC on the LSE with its wake-up timer every second (EXTI line 22, IRQ 3) and alarm
@      A at every minute's second 05 (EXTI line 17, IRQ 41); the handlers count into
@      `wakeups` and `alarms` and clear the flags
    .include "common.inc"

    .equ RCC_CR,       0x40023800
    .equ RCC_PLLCFGR,  0x40023804
    .equ RCC_CFGR,     0x40023808
    .equ RCC_CSR,      0x40023874
    .equ FLASH_ACR,    0x40023C00
    .equ FLASH_KEYR,   0x40023C04
    .equ FLASH_SR,     0x40023C0C
    .equ FLASH_CR,     0x40023C10
    .equ SECTOR7,      0x08060000
    .equ RCC_APB1ENR,  0x40023840
    .equ RCC_BDCR,     0x40023870
    .equ PWR_CR,       0x40007000
    .equ IWDG_KR,      0x40003000
    .equ IWDG_PR,      0x40003004
    .equ IWDG_RLR,     0x40003008
    .equ IWDG_SR,      0x4000300C
    .equ WWDG_CR,      0x40002C00
    .equ WWDG_CFR,     0x40002C04
    .equ WWDG_SR,      0x40002C08
    .equ RTC_TR,       0x40002800
    .equ RTC_DR,       0x40002804
    .equ RTC_ISR,      0x4000280C
    .equ RTC_WPR,      0x40002824
    .equ RTC_SSR,      0x40002828
    .equ RTC_BKP0R,    0x40002850
    .equ RTC_CR,       0x40002808
    .equ RTC_WUTR,     0x40002814
    .equ RTC_ALRMAR,   0x4000281C
    .equ EXTI_IMR,     0x40013C00
    .equ EXTI_RTSR,    0x40013C08
    .equ EXTI_PR,      0x40013C14

    .bss
    .align 2
    .global scenario, done, cr, cfgr, acr, flash_sr, sector7_word, csr_before, csr_after, polls
    .global feeds, fed, ewi_count, tr, dr, ssr, passes, wakeups, alarms
scenario:     .space 4
done:         .space 4
cr:           .space 4
cfgr:         .space 4
acr:          .space 4
flash_sr:     .space 4
sector7_word: .space 4
csr_before:   .space 4
csr_after:    .space 4
polls:        .space 4
feeds:        .space 4
fed:          .space 4
ewi_count:    .space 4
tr:           .space 4
dr:           .space 4
ssr:          .space 4
passes:       .space 4
wakeups:      .space 4
alarms:       .space 4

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
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #2
    beq bad_pll
    cmp r0, #3
    beq wrong_key
    cmp r0, #4
    beq reset_flags
    cmp r0, #5
    beq iwdg
    cmp r0, #6
    beq wwdg
    cmp r0, #7
    beq rtc
    cmp r0, #8
    beq pg_refused
    cmp r0, #9
    beq rtc_interrupts

    @ RM0368 3.4.1: raise the latency before the clock (2 wait states for 84 MHz at 3.3 V);
    @ scenario 1 leaves it at 0.
    ldr r0, =scenario
    ldr r0, [r0]
    cmp r0, #1
    beq 1f
    ldr r0, =FLASH_ACR
    ldr r1, =0x702                 @ PRFTEN, ICEN, DCEN, LATENCY 2
    str r1, [r0]
1:
    @ RM0368 6.3.1: HSEBYP while the HSE is off, then HSEON; HSERDY follows.
    ldr r0, =RCC_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 18)
    str r1, [r0]
    orr r1, r1, #(1 << 16)
    str r1, [r0]
    wait_for RCC_CR, (1 << 17), (1 << 17)
    @ RM0368 6.3.2: PLLM 8, PLLN 336, PLLP /4, PLLQ 7, source HSE: 8 / 8 x 336 / 4 = 84 MHz.
    ldr r0, =RCC_PLLCFGR
    ldr r1, =(8 | (336 << 6) | (1 << 16) | (1 << 22) | (7 << 24))
    str r1, [r0]
    ldr r0, =RCC_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)
    str r1, [r0]
    wait_for RCC_CR, (1 << 25), (1 << 25)
    @ RM0368 6.3.3: APB1 / 2 (42 MHz), then SW = PLL; SWS follows.
    ldr r0, =RCC_CFGR
    ldr r1, =(4 << 10)
    str r1, [r0]
    orr r1, r1, #2
probe_switch:
    str r1, [r0]
    wait_for RCC_CFGR, 0xC, 0x8
    ldr r0, =RCC_CR
    ldr r1, [r0]
    keep r1, cr
    ldr r0, =RCC_CFGR
    ldr r1, [r0]
    keep r1, cfgr
    ldr r0, =FLASH_ACR
    ldr r1, [r0]
    keep r1, acr

    @ RM0368 3.5.1 and 3.5.3: unlock, then erase sector 7 at x32; BSY until done.
    ldr r0, =FLASH_KEYR
    ldr r1, =0x45670123
    str r1, [r0]
    ldr r1, =0xCDEF89AB
    str r1, [r0]
    ldr r0, =FLASH_CR
    ldr r1, =((2 << 8) | (7 << 3) | (1 << 1))
    str r1, [r0]
    orr r1, r1, #(1 << 16)
    str r1, [r0]
    movs r3, #0
    ldr r0, =FLASH_SR
2:  adds r3, #1
    ldr r1, [r0]
    tst r1, #(1 << 16)
    bne 2b
    keep r3, polls
    keep r1, flash_sr
    ldr r0, =SECTOR7
    ldr r1, [r0]
    keep r1, sector7_word

    b finish

pg_refused:
    ldr r0, =FLASH_KEYR
    ldr r1, =0x45670123
    str r1, [r0]
    ldr r1, =0xCDEF89AB
    str r1, [r0]
    ldr r0, =FLASH_CR
    ldr r1, =((2 << 8) | 1)
probe_pg:
    str r1, [r0]
    b finish

bad_pll:
    ldr r0, =RCC_PLLCFGR
    ldr r1, =(16 | (500 << 6) | (1 << 16) | (7 << 24))
    str r1, [r0]
    ldr r0, =RCC_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)
probe_pll:
    str r1, [r0]
    b finish

wrong_key:
    ldr r0, =FLASH_KEYR
    ldr r1, =0x12345678
probe_key:
    str r1, [r0]
    b finish

reset_flags:
    @ RM0368 6.3.21: the reset flags, then RMVF removes them.
    ldr r0, =RCC_CSR
    ldr r1, [r0]
    keep r1, csr_before
    ldr r0, =RCC_CSR
    ldr r1, [r0]
    orr r1, r1, #(1 << 24)
    str r1, [r0]
    ldr r1, [r0]
    keep r1, csr_after

iwdg:
    @ RM0368 17.3.4: 0x5555 opens PR and RLR; wait for PVU and RVU to clear; 0xCCCC starts.
    ldr r0, =IWDG_KR
    ldr r1, =0x5555
    str r1, [r0]
    ldr r0, =IWDG_PR
    movs r1, #0
    str r1, [r0]
    ldr r0, =IWDG_RLR
    movs r1, #99
    str r1, [r0]
    wait_for IWDG_SR, 3, 0
    @ 0xCCCC starts the counter from 0xFFF whatever RLR holds (RM0368 17.3.2): 0xAAAA at
    @ once loads RLR.
    ldr r0, =IWDG_KR
    ldr r1, =0xCCCC
    str r1, [r0]
    ldr r1, =0xAAAA
    str r1, [r0]
1:  ldr r0, =fed
    ldr r1, [r0]
    ldr r2, =feeds
    ldr r2, [r2]
    cmp r1, r2
    bhs 3f
    adds r1, #1
    str r1, [r0]
    @ About 5 ms at 16 MHz (4 cycles a pass), then 0xAAAA.
    ldr r3, =20000
2:  subs r3, #1
    bne 2b
    ldr r0, =IWDG_KR
    ldr r1, =0xAAAA
    str r1, [r0]
    b 1b
3:  b 3b

wwdg:
    @ RM0368 18.6: clock it, window 0x7F, /8, EWI; then WDGA with T = 0x7F.
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 11)
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #1
    str r1, [r0]
    ldr r0, =WWDG_CFR
    ldr r1, =(0x7F | (3 << 7) | (1 << 9))
    str r1, [r0]
    ldr r0, =WWDG_CR
    movs r1, #0xFF
    str r1, [r0]
1:  wfi
    b 1b

    .thumb_func
    .global IRQ0_Handler
IRQ0_Handler:
    bump_word ewi_count
    ldr r2, =feeds
    ldr r2, [r2]
    cmp r1, r2
    bhi 1f
    ldr r0, =WWDG_CR
    movs r1, #0xFF
    str r1, [r0]
1:  ldr r0, =WWDG_SR
    movs r1, #0
    str r1, [r0]
    bx lr

rtc:
    @ RM0368 5.1.2 and 22.3.5: the backup domain opened (PWR clock, DBP), the LSE started,
    @ selected and enabled; the RTC unlocked and put in init mode.
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 28)
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =PWR_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 8)
    str r1, [r0]
    ldr r0, =RCC_BDCR
    movs r1, #1
    str r1, [r0]
    wait_for RCC_BDCR, 2, 2
    ldr r0, =RCC_BDCR
    ldr r1, =(1 | (1 << 8) | (1 << 15))
    str r1, [r0]
    ldr r0, =RTC_WPR
    movs r1, #0xCA
    str r1, [r0]
    movs r1, #0x53
    str r1, [r0]
    ldr r0, =RTC_ISR
    movs r1, #(1 << 7)
    str r1, [r0]
    wait_for RTC_ISR, (1 << 6), (1 << 6)
    ldr r0, =RTC_TR
    ldr r1, =0x00235958
    str r1, [r0]
    ldr r0, =RTC_DR
    ldr r1, =0x0021B231              @ Friday (5) 31 December 2021
    str r1, [r0]
    ldr r0, =RTC_ISR
    movs r1, #0
    str r1, [r0]
    wait_for RTC_ISR, (1 << 5), (1 << 5)
    ldr r0, =RTC_BKP0R
    ldr r1, =0xB00710AD
    str r1, [r0]
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
    @ SSR first: it locks TR and DR until DR is read (RM0368 22.3.6).
1:  ldr r0, =RTC_SSR
    ldr r1, [r0]
    keep r1, ssr
    ldr r0, =RTC_TR
    ldr r1, [r0]
    keep r1, tr
    ldr r0, =RTC_DR
    ldr r1, [r0]
    keep r1, dr
    bump_word passes
    b 1b

rtc_interrupts:
    @ The backup domain opened and the LSE selected, as in scenario 7.
    ldr r0, =RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 28)
    str r1, [r0]
    ldr r1, [r0]
    ldr r0, =PWR_CR
    ldr r1, [r0]
    orr r1, r1, #(1 << 8)
    str r1, [r0]
    ldr r0, =RCC_BDCR
    movs r1, #1
    str r1, [r0]
    wait_for RCC_BDCR, 2, 2
    ldr r0, =RCC_BDCR
    ldr r1, =(1 | (1 << 8) | (1 << 15))
    str r1, [r0]
    ldr r0, =RTC_WPR
    movs r1, #0xCA
    str r1, [r0]
    movs r1, #0x53
    str r1, [r0]
    @ RM0368 22.3.7 and 22.3.4: WUTWF and ALRAWF read 1 while the units are off; WUT 0 on
    @ ck_spre (WUCKSEL 4): every second; alarm A with date, hours and minutes masked.
    wait_for RTC_ISR, 5, 5
    ldr r0, =RTC_WUTR
    movs r1, #0
    str r1, [r0]
    ldr r0, =RTC_ALRMAR
    ldr r1, =0x80808005
    str r1, [r0]
    @ RM0368 10.2: EXTI lines 17 and 22 on the rising edge, unmasked; the NVIC lines 3 and 41.
    ldr r0, =EXTI_RTSR
    ldr r1, =((1 << 17) | (1 << 22))
    str r1, [r0]
    ldr r0, =EXTI_IMR
    str r1, [r0]
    ldr r0, =NVIC_ISER0
    movs r1, #(1 << 3)
    str r1, [r0]
    ldr r0, =NVIC_ISER1
    movs r1, #(1 << 9)
    str r1, [r0]
    ldr r0, =RTC_CR
    ldr r1, =(4 | (1 << 8) | (1 << 10) | (1 << 12) | (1 << 14))
    str r1, [r0]
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
1:  wfi
    b 1b

    @ The wake-up timer: WUTF cleared by writing 0 (INIT kept 0, the other flags written 1),
    @ then EXTI's pending bit by writing 1.
    .thumb_func
    .global IRQ3_Handler
IRQ3_Handler:
    bump_word wakeups
    ldr r0, =RTC_ISR
    ldr r1, =0xFFFFFB7F
    str r1, [r0]
    ldr r0, =EXTI_PR
    ldr r1, =(1 << 22)
    str r1, [r0]
    bx lr

    .thumb_func
    .global IRQ41_Handler
IRQ41_Handler:
    bump_word alarms
    ldr r0, =RTC_ISR
    ldr r1, =0xFFFFFE7F
    str r1, [r0]
    ldr r0, =EXTI_PR
    ldr r1, =(1 << 17)
    str r1, [r0]
    bx lr

finish:
    ldr r0, =done
    movs r1, #1
    str r1, [r0]
3:  b 3b
