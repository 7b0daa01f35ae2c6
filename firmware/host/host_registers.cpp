// The register blocks as host memory, and the bus every access of them passes.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "register_bus.h"
#include "stm32f401xe.h"

extern "C" {
RCC_TypeDef RCC_regs;
PWR_TypeDef PWR_regs;
FLASH_TypeDef FLASH_regs;
GPIO_TypeDef GPIOA_regs;
USART_TypeDef USART2_regs;
ADC_TypeDef ADC1_regs;
DMA_TypeDef DMA2_regs;
DMA_Stream_TypeDef DMA2_Stream0_regs;
TIM_TypeDef TIM2_regs;
TIM_TypeDef TIM4_regs;
TIM_TypeDef TIM5_regs;
NVIC_Type NVIC_regs;
SCB_Type SCB_regs;
SysTick_Type SysTick_regs;
}

namespace host {
namespace detail {
extern bool primask;
extern RegisterObserver* observer;
}  // namespace detail

std::uint32_t registerRead(const void* cell, unsigned width, std::uint32_t stored)
{
    return detail::observer != nullptr ? detail::observer->read(cell, width, stored) : stored;
}

std::uint32_t registerWrite(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written)
{
    return detail::observer != nullptr ? detail::observer->write(cell, width, stored, written) : written;
}

void setObserver(RegisterObserver* observer) { detail::observer = observer; }

namespace {

struct Field {
    std::size_t offset;
    const char* name;
    std::size_t count;  // array elements, 1 for a single register
    std::size_t width;  // bytes per element
};

struct Block {
    const void* base;
    std::size_t size;
    const char* name;
    std::vector<Field> fields;
};

#define REG(T, f) \
    Field { offsetof(T, f), #f, 1, 4 }
#define REGS(T, f, n, w) \
    Field { offsetof(T, f), #f, n, w }

const std::vector<Block>& blocks()
{
    static const std::vector<Block> all = {
        {&RCC_regs,
         sizeof(RCC_TypeDef),
         "RCC",
         {REG(RCC_TypeDef, CR), REG(RCC_TypeDef, PLLCFGR), REG(RCC_TypeDef, CFGR), REG(RCC_TypeDef, CIR),
          REG(RCC_TypeDef, AHB1RSTR), REG(RCC_TypeDef, APB1RSTR), REG(RCC_TypeDef, APB2RSTR), REG(RCC_TypeDef, AHB1ENR),
          REG(RCC_TypeDef, AHB2ENR), REG(RCC_TypeDef, APB1ENR), REG(RCC_TypeDef, APB2ENR), REG(RCC_TypeDef, BDCR),
          REG(RCC_TypeDef, CSR)}},
        {&PWR_regs, sizeof(PWR_TypeDef), "PWR", {REG(PWR_TypeDef, CR), REG(PWR_TypeDef, CSR)}},
        {&FLASH_regs,
         sizeof(FLASH_TypeDef),
         "FLASH",
         {REG(FLASH_TypeDef, ACR), REG(FLASH_TypeDef, KEYR), REG(FLASH_TypeDef, SR), REG(FLASH_TypeDef, CR)}},
        {&GPIOA_regs,
         sizeof(GPIO_TypeDef),
         "GPIOA",
         {REG(GPIO_TypeDef, MODER), REG(GPIO_TypeDef, OTYPER), REG(GPIO_TypeDef, OSPEEDR), REG(GPIO_TypeDef, PUPDR),
          REG(GPIO_TypeDef, IDR), REG(GPIO_TypeDef, ODR), REG(GPIO_TypeDef, BSRR), REG(GPIO_TypeDef, LCKR),
          REGS(GPIO_TypeDef, AFR, 2, 4)}},
        {&USART2_regs,
         sizeof(USART_TypeDef),
         "USART2",
         {REG(USART_TypeDef, SR), REG(USART_TypeDef, DR), REG(USART_TypeDef, BRR), REG(USART_TypeDef, CR1),
          REG(USART_TypeDef, CR2), REG(USART_TypeDef, CR3), REG(USART_TypeDef, GTPR)}},
        {&ADC1_regs,
         sizeof(ADC_TypeDef),
         "ADC1",
         {REG(ADC_TypeDef, SR), REG(ADC_TypeDef, CR1), REG(ADC_TypeDef, CR2), REG(ADC_TypeDef, SMPR1),
          REG(ADC_TypeDef, SMPR2), REG(ADC_TypeDef, SQR1), REG(ADC_TypeDef, SQR2), REG(ADC_TypeDef, SQR3),
          REG(ADC_TypeDef, DR)}},
        {&DMA2_regs,
         sizeof(DMA_TypeDef),
         "DMA2",
         {REG(DMA_TypeDef, LISR), REG(DMA_TypeDef, HISR), REG(DMA_TypeDef, LIFCR), REG(DMA_TypeDef, HIFCR)}},
        {&DMA2_Stream0_regs,
         sizeof(DMA_Stream_TypeDef),
         "DMA2_Stream0",
         {REG(DMA_Stream_TypeDef, CR), REG(DMA_Stream_TypeDef, NDTR), REG(DMA_Stream_TypeDef, PAR),
          REG(DMA_Stream_TypeDef, M0AR), REG(DMA_Stream_TypeDef, M1AR), REG(DMA_Stream_TypeDef, FCR)}},
        {&TIM2_regs, sizeof(TIM_TypeDef), "TIM2", {}},
        {&TIM4_regs, sizeof(TIM_TypeDef), "TIM4", {}},
        {&TIM5_regs, sizeof(TIM_TypeDef), "TIM5", {}},
        {&NVIC_regs,
         sizeof(NVIC_Type),
         "NVIC",
         {REGS(NVIC_Type, ISER, 8, 4), REGS(NVIC_Type, ICER, 8, 4), REGS(NVIC_Type, ISPR, 8, 4),
          REGS(NVIC_Type, ICPR, 8, 4), REGS(NVIC_Type, IABR, 8, 4), REGS(NVIC_Type, IP, 240, 1)}},
        {&SCB_regs,
         sizeof(SCB_Type),
         "SCB",
         {REG(SCB_Type, CPUID), REG(SCB_Type, ICSR), REG(SCB_Type, VTOR), REG(SCB_Type, AIRCR), REG(SCB_Type, SCR),
          REG(SCB_Type, CCR), REGS(SCB_Type, SHP, 12, 1), REG(SCB_Type, SHCSR), REG(SCB_Type, CPACR)}},
        {&SysTick_regs,
         sizeof(SysTick_Type),
         "SysTick",
         {REG(SysTick_Type, CTRL), REG(SysTick_Type, LOAD), REG(SysTick_Type, VAL), REG(SysTick_Type, CALIB)}},
    };
    return all;
}

const std::vector<Field>& timerFields()
{
    static const std::vector<Field> fields = {
        REG(TIM_TypeDef, CR1),  REG(TIM_TypeDef, CR2),  REG(TIM_TypeDef, SMCR),  REG(TIM_TypeDef, DIER),
        REG(TIM_TypeDef, SR),   REG(TIM_TypeDef, EGR),  REG(TIM_TypeDef, CCMR1), REG(TIM_TypeDef, CCMR2),
        REG(TIM_TypeDef, CCER), REG(TIM_TypeDef, CNT),  REG(TIM_TypeDef, PSC),   REG(TIM_TypeDef, ARR),
        REG(TIM_TypeDef, CCR1), REG(TIM_TypeDef, CCR2), REG(TIM_TypeDef, CCR3),  REG(TIM_TypeDef, CCR4),
    };
    return fields;
}

#undef REG
#undef REGS

}  // namespace

void resetRegisters()
{
    for (const Block& block : blocks()) {
        std::memset(const_cast<void*>(block.base), 0, block.size);
    }
    RCC->CR.stored = RCC_CR_HSION | RCC_CR_HSIRDY | (16U << RCC_CR_HSITRIM_Pos);
    PWR->CR.stored = PWR_CR_VOS_1;
    GPIOA->MODER.stored = 0xA8000000U;  // PA13, PA14, PA15: debug port
    GPIOA->OSPEEDR.stored = 0x0C000000U;
    GPIOA->PUPDR.stored = 0x64000000U;
    USART2->SR.stored = USART_SR_TXE | USART_SR_TC;
    DMA2_Stream0->FCR.stored = 0x21U;
    TIM2->ARR.stored = 0xFFFFFFFFU;
    TIM4->ARR.stored = 0xFFFFU;
    TIM5->ARR.stored = 0xFFFFFFFFU;
    SCB->AIRCR.stored = 0xFA050000U;
    detail::primask = false;
}

std::string registerName(const void* cell)
{
    const auto address = reinterpret_cast<std::uintptr_t>(cell);
    for (const Block& block : blocks()) {
        const auto base = reinterpret_cast<std::uintptr_t>(block.base);
        if (address < base || address >= base + block.size) {
            continue;
        }
        const std::size_t offset = address - base;
        const std::vector<Field>& fields = block.fields.empty() ? timerFields() : block.fields;
        for (const Field& f : fields) {
            if (offset >= f.offset && offset < f.offset + f.count * f.width) {
                std::string name = std::string(block.name) + "->" + f.name;
                if (f.count > 1) {
                    name += "[" + std::to_string((offset - f.offset) / f.width) + "]";
                }
                return name;
            }
        }
        char text[48];
        std::snprintf(text, sizeof text, "%s+0x%zx", block.name, offset);
        return text;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%p", cell);
    return text;
}

}  // namespace host
