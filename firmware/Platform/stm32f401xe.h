#pragma once
// The STM32F401xE peripheral blocks that the firmware uses, with the device's register and
// bit names. Each block is an object whose address the linker script fixes; a host build
// defines the same objects as memory it can observe.
#include <cstddef>
#include <cstdint>

#include "cortex_m4.h"

#define FLASH_BASE 0x08000000U
#define FLASH_END 0x0807FFFFU
#define SRAM1_BASE 0x20000000U

struct RCC_TypeDef {
    RegisterWord CR;
    RegisterWord PLLCFGR;
    RegisterWord CFGR;
    RegisterWord CIR;
    RegisterWord AHB1RSTR;
    RegisterWord AHB2RSTR;
    std::uint32_t RESERVED0[2];
    RegisterWord APB1RSTR;
    RegisterWord APB2RSTR;
    std::uint32_t RESERVED1[2];
    RegisterWord AHB1ENR;
    RegisterWord AHB2ENR;
    std::uint32_t RESERVED2[2];
    RegisterWord APB1ENR;
    RegisterWord APB2ENR;
    std::uint32_t RESERVED3[2];
    RegisterWord AHB1LPENR;
    RegisterWord AHB2LPENR;
    std::uint32_t RESERVED4[2];
    RegisterWord APB1LPENR;
    RegisterWord APB2LPENR;
    std::uint32_t RESERVED5[2];
    RegisterWord BDCR;
    RegisterWord CSR;
    std::uint32_t RESERVED6[2];
    RegisterWord SSCGR;
    RegisterWord PLLI2SCFGR;
    std::uint32_t RESERVED7;
    RegisterWord DCKCFGR;
};
static_assert(offsetof(RCC_TypeDef, CR) == 0x00);
static_assert(offsetof(RCC_TypeDef, PLLCFGR) == 0x04);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x08);
static_assert(offsetof(RCC_TypeDef, AHB1RSTR) == 0x10);
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x20);
static_assert(offsetof(RCC_TypeDef, AHB1ENR) == 0x30);
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x40);
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x44);
static_assert(offsetof(RCC_TypeDef, AHB1LPENR) == 0x50);
static_assert(offsetof(RCC_TypeDef, APB1LPENR) == 0x60);
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x70);
static_assert(offsetof(RCC_TypeDef, CSR) == 0x74);
static_assert(offsetof(RCC_TypeDef, SSCGR) == 0x80);
static_assert(offsetof(RCC_TypeDef, DCKCFGR) == 0x8C);
static_assert(sizeof(RCC_TypeDef) == 0x90);

struct PWR_TypeDef {
    RegisterWord CR;
    RegisterWord CSR;
};
static_assert(offsetof(PWR_TypeDef, CR) == 0x0);
static_assert(offsetof(PWR_TypeDef, CSR) == 0x4);
static_assert(sizeof(PWR_TypeDef) == 0x8);

struct FLASH_TypeDef {
    RegisterWord ACR;
    RegisterWord KEYR;
    RegisterWord OPTKEYR;
    RegisterWord SR;
    RegisterWord CR;
    RegisterWord OPTCR;
};
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00);
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C);
static_assert(offsetof(FLASH_TypeDef, OPTCR) == 0x14);
static_assert(sizeof(FLASH_TypeDef) == 0x18);

struct GPIO_TypeDef {
    RegisterWord MODER;
    RegisterWord OTYPER;
    RegisterWord OSPEEDR;
    RegisterWord PUPDR;
    RegisterWord IDR;
    RegisterWord ODR;
    RegisterWord BSRR;
    RegisterWord LCKR;
    RegisterWord AFR[2];  // AFR[0] pins 0-7, AFR[1] pins 8-15
};
static_assert(offsetof(GPIO_TypeDef, MODER) == 0x00);
static_assert(offsetof(GPIO_TypeDef, PUPDR) == 0x0C);
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x10);
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x14);
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x18);
static_assert(offsetof(GPIO_TypeDef, AFR) == 0x20);
static_assert(sizeof(GPIO_TypeDef) == 0x28);

struct USART_TypeDef {
    RegisterWord SR;
    RegisterWord DR;
    RegisterWord BRR;
    RegisterWord CR1;
    RegisterWord CR2;
    RegisterWord CR3;
    RegisterWord GTPR;
};
static_assert(offsetof(USART_TypeDef, SR) == 0x00);
static_assert(offsetof(USART_TypeDef, DR) == 0x04);
static_assert(offsetof(USART_TypeDef, BRR) == 0x08);
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C);
static_assert(offsetof(USART_TypeDef, CR2) == 0x10);
static_assert(offsetof(USART_TypeDef, CR3) == 0x14);
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18);
static_assert(sizeof(USART_TypeDef) == 0x1C);

struct ADC_TypeDef {
    RegisterWord SR;
    RegisterWord CR1;
    RegisterWord CR2;
    RegisterWord SMPR1;
    RegisterWord SMPR2;
    RegisterWord JOFR1;
    RegisterWord JOFR2;
    RegisterWord JOFR3;
    RegisterWord JOFR4;
    RegisterWord HTR;
    RegisterWord LTR;
    RegisterWord SQR1;
    RegisterWord SQR2;
    RegisterWord SQR3;
    RegisterWord JSQR;
    RegisterWord JDR1;
    RegisterWord JDR2;
    RegisterWord JDR3;
    RegisterWord JDR4;
    RegisterWord DR;
};
static_assert(offsetof(ADC_TypeDef, CR2) == 0x08);
static_assert(offsetof(ADC_TypeDef, SMPR2) == 0x10);
static_assert(offsetof(ADC_TypeDef, SQR1) == 0x2C);
static_assert(offsetof(ADC_TypeDef, SQR3) == 0x34);
static_assert(offsetof(ADC_TypeDef, JDR1) == 0x3C);
static_assert(offsetof(ADC_TypeDef, DR) == 0x4C);
static_assert(sizeof(ADC_TypeDef) == 0x50);

struct DMA_TypeDef {
    RegisterWord LISR;
    RegisterWord HISR;
    RegisterWord LIFCR;
    RegisterWord HIFCR;
};
static_assert(offsetof(DMA_TypeDef, LISR) == 0x0);
static_assert(offsetof(DMA_TypeDef, LIFCR) == 0x8);
static_assert(sizeof(DMA_TypeDef) == 0x10);

struct DMA_Stream_TypeDef {
    RegisterWord CR;
    RegisterWord NDTR;
    RegisterWord PAR;
    RegisterWord M0AR;
    RegisterWord M1AR;
    RegisterWord FCR;
};
static_assert(offsetof(DMA_Stream_TypeDef, CR) == 0x00);
static_assert(offsetof(DMA_Stream_TypeDef, NDTR) == 0x04);
static_assert(offsetof(DMA_Stream_TypeDef, PAR) == 0x08);
static_assert(offsetof(DMA_Stream_TypeDef, M0AR) == 0x0C);
static_assert(offsetof(DMA_Stream_TypeDef, FCR) == 0x14);
static_assert(sizeof(DMA_Stream_TypeDef) == 0x18);

struct TIM_TypeDef {
    RegisterWord CR1;
    RegisterWord CR2;
    RegisterWord SMCR;
    RegisterWord DIER;
    RegisterWord SR;
    RegisterWord EGR;
    RegisterWord CCMR1;
    RegisterWord CCMR2;
    RegisterWord CCER;
    RegisterWord CNT;
    RegisterWord PSC;
    RegisterWord ARR;
    RegisterWord RCR;
    RegisterWord CCR1;
    RegisterWord CCR2;
    RegisterWord CCR3;
    RegisterWord CCR4;
    RegisterWord BDTR;
    RegisterWord DCR;
    RegisterWord DMAR;
    RegisterWord OR;
};
static_assert(offsetof(TIM_TypeDef, CR1) == 0x00);
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C);
static_assert(offsetof(TIM_TypeDef, SR) == 0x10);
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14);
static_assert(offsetof(TIM_TypeDef, CCMR2) == 0x1C);
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20);
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24);
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28);
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C);
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40);
static_assert(offsetof(TIM_TypeDef, OR) == 0x50);
static_assert(sizeof(TIM_TypeDef) == 0x54);

// Addresses: RCC 0x40023800, PWR 0x40007000, FLASH 0x40023C00, GPIOA 0x40020000,
// USART2 0x40004400, ADC1 0x40012000, DMA2 0x40026400 (stream 0 at +0x10),
// TIM2 0x40000000, TIM4 0x40000800, TIM5 0x40000C00.
extern "C" RCC_TypeDef RCC_regs;
extern "C" PWR_TypeDef PWR_regs;
extern "C" FLASH_TypeDef FLASH_regs;
extern "C" GPIO_TypeDef GPIOA_regs;
extern "C" USART_TypeDef USART2_regs;
extern "C" ADC_TypeDef ADC1_regs;
extern "C" DMA_TypeDef DMA2_regs;
extern "C" DMA_Stream_TypeDef DMA2_Stream0_regs;
extern "C" TIM_TypeDef TIM2_regs;
extern "C" TIM_TypeDef TIM4_regs;
extern "C" TIM_TypeDef TIM5_regs;

#define RCC (&RCC_regs)
#define PWR (&PWR_regs)
#define FLASH (&FLASH_regs)
#define GPIOA (&GPIOA_regs)
#define USART2 (&USART2_regs)
#define ADC1 (&ADC1_regs)
#define DMA2 (&DMA2_regs)
#define DMA2_Stream0 (&DMA2_Stream0_regs)
#define TIM2 (&TIM2_regs)
#define TIM4 (&TIM4_regs)
#define TIM5 (&TIM5_regs)

// RCC
#define RCC_CR_HSION (1U << 0)
#define RCC_CR_HSIRDY (1U << 1)
#define RCC_CR_HSITRIM_Pos 3U
#define RCC_CR_HSITRIM (0x1FU << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSEON (1U << 16)
#define RCC_CR_PLLON (1U << 24)

#define RCC_CFGR_SW (3U << 0)
#define RCC_CFGR_SW_HSI (0U << 0)
#define RCC_CFGR_SWS (3U << 2)
#define RCC_CFGR_SWS_HSI (0U << 2)
#define RCC_CFGR_HPRE_Pos 4U
#define RCC_CFGR_HPRE (0xFU << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 10U
#define RCC_CFGR_PPRE1 (7U << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 13U
#define RCC_CFGR_PPRE2 (7U << RCC_CFGR_PPRE2_Pos)

#define RCC_AHB1ENR_GPIOAEN (1U << 0)
#define RCC_AHB1ENR_DMA2EN (1U << 22)
#define RCC_APB1ENR_TIM2EN (1U << 0)
#define RCC_APB1ENR_TIM4EN (1U << 2)
#define RCC_APB1ENR_TIM5EN (1U << 3)
#define RCC_APB1ENR_USART2EN (1U << 17)
#define RCC_APB1ENR_PWREN (1U << 28)
#define RCC_APB2ENR_ADC1EN (1U << 8)
#define RCC_APB2ENR_SYSCFGEN (1U << 14)

// PWR
#define PWR_CR_VOS_Pos 14U
#define PWR_CR_VOS (3U << PWR_CR_VOS_Pos)
#define PWR_CR_VOS_0 (1U << PWR_CR_VOS_Pos)
#define PWR_CR_VOS_1 (2U << PWR_CR_VOS_Pos)

// FLASH
#define FLASH_ACR_LATENCY (0xFU << 0)
#define FLASH_ACR_PRFTEN (1U << 8)
#define FLASH_ACR_ICEN (1U << 9)
#define FLASH_ACR_DCEN (1U << 10)

// GPIO
#define GPIO_MODER_MODER0 (3U << 0)
#define GPIO_MODER_MODER2_1 (2U << 4)
#define GPIO_MODER_MODER3_1 (2U << 6)
#define GPIO_MODER_MODER5 (3U << 10)
#define GPIO_AFRL_AFSEL2_Pos 8U
#define GPIO_AFRL_AFSEL2 (0xFU << GPIO_AFRL_AFSEL2_Pos)
#define GPIO_AFRL_AFSEL3_Pos 12U
#define GPIO_AFRL_AFSEL3 (0xFU << GPIO_AFRL_AFSEL3_Pos)
#define GPIO_AF7_USART2 7U
#define GPIO_ODR_OD5 (1U << 5)

// USART
#define USART_SR_PE (1U << 0)
#define USART_SR_FE (1U << 1)
#define USART_SR_NE (1U << 2)
#define USART_SR_ORE (1U << 3)
#define USART_SR_IDLE (1U << 4)
#define USART_SR_RXNE (1U << 5)
#define USART_SR_TC (1U << 6)
#define USART_SR_TXE (1U << 7)
#define USART_SR_LBD (1U << 8)
#define USART_SR_CTS (1U << 9)
#define USART_BRR_DIV_Fraction_Pos 0U
#define USART_BRR_DIV_Fraction (0xFU << USART_BRR_DIV_Fraction_Pos)
#define USART_BRR_DIV_Mantissa_Pos 4U
#define USART_BRR_DIV_Mantissa (0xFFFU << USART_BRR_DIV_Mantissa_Pos)
#define USART_CR1_RE (1U << 2)
#define USART_CR1_TE (1U << 3)
#define USART_CR1_RXNEIE (1U << 5)
#define USART_CR1_TCIE (1U << 6)
#define USART_CR1_TXEIE (1U << 7)
#define USART_CR1_PCE (1U << 10)
#define USART_CR1_M (1U << 12)
#define USART_CR1_UE (1U << 13)
#define USART_CR1_OVER8 (1U << 15)
#define USART_CR2_STOP (3U << 12)

// ADC
#define ADC_SR_OVR (1U << 5)
#define ADC_CR1_RES (3U << 24)
#define ADC_CR2_ADON (1U << 0)
#define ADC_CR2_CONT (1U << 1)
#define ADC_CR2_DMA (1U << 8)
#define ADC_CR2_DDS (1U << 9)
#define ADC_CR2_ALIGN (1U << 11)
#define ADC_CR2_EXTSEL_Pos 24U
#define ADC_CR2_EXTSEL (0xFU << ADC_CR2_EXTSEL_Pos)
#define ADC_CR2_EXTSEL_0 (1U << 24)
#define ADC_CR2_EXTSEL_1 (1U << 25)
#define ADC_CR2_EXTSEL_2 (1U << 26)
#define ADC_CR2_EXTSEL_3 (1U << 27)
#define ADC_CR2_EXTEN_Pos 28U
#define ADC_CR2_EXTEN (3U << ADC_CR2_EXTEN_Pos)
#define ADC_CR2_EXTEN_0 (1U << 28)
#define ADC_CR2_EXTEN_1 (1U << 29)
#define ADC_SMPR2_SMP0 (7U << 0)
#define ADC_SQR1_L (0xFU << 20)
#define ADC_SQR3_SQ1 (0x1FU << 0)

// DMA
#define DMA_LISR_FEIF0 (1U << 0)
#define DMA_LISR_DMEIF0 (1U << 2)
#define DMA_LISR_TEIF0 (1U << 3)
#define DMA_LISR_HTIF0 (1U << 4)
#define DMA_LISR_TCIF0 (1U << 5)
#define DMA_LIFCR_CFEIF0 (1U << 0)
#define DMA_LIFCR_CDMEIF0 (1U << 2)
#define DMA_LIFCR_CTEIF0 (1U << 3)
#define DMA_LIFCR_CHTIF0 (1U << 4)
#define DMA_LIFCR_CTCIF0 (1U << 5)
#define DMA_SxCR_EN (1U << 0)
#define DMA_SxCR_TCIE (1U << 4)
#define DMA_SxCR_DIR (3U << 6)
#define DMA_SxCR_CIRC (1U << 8)
#define DMA_SxCR_PINC (1U << 9)
#define DMA_SxCR_MINC (1U << 10)
#define DMA_SxCR_PSIZE (3U << 11)
#define DMA_SxCR_PSIZE_0 (1U << 11)
#define DMA_SxCR_MSIZE (3U << 13)
#define DMA_SxCR_MSIZE_0 (1U << 13)
#define DMA_SxCR_PL (3U << 16)
#define DMA_SxCR_CHSEL (7U << 25)

// TIM
#define TIM_CR1_CEN (1U << 0)
#define TIM_CR1_ARPE (1U << 7)
#define TIM_SR_UIF (1U << 0)
#define TIM_EGR_UG (1U << 0)
#define TIM_CCMR2_CC4S (3U << 8)
#define TIM_CCMR2_OC4PE (1U << 11)
#define TIM_CCMR2_OC4M_Pos 12U
#define TIM_CCMR2_OC4M (7U << TIM_CCMR2_OC4M_Pos)
#define TIM_CCER_CC4E (1U << 12)
#define TIM_CCER_CC4P (1U << 13)
