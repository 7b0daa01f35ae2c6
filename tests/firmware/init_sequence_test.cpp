// Each set-up function's register accesses, values and order, from the device's reset state.
// Set means read-modify-write (a read, then the write); write means a plain store.
#include "firmware_fixture.h"

extern "C" void SystemInit(void);

namespace {

using Trace = std::vector<host::Access>;
using InitSequence = FirmwareTest;

std::uint32_t address(const volatile void* p)
{
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p));
}

TEST_F(InitSequence, SerialLine)
{
    init_USART2();
    const Trace expected =
        {
            R(RCC->AHB1ENR, 0x0),        W(RCC->AHB1ENR, 0x1),
            R(RCC->AHB1ENR, 0x1),  // each enable is read back before its block is touched
            R(GPIOA->MODER, 0xA8000000), W(GPIOA->MODER, 0xA80000A0),
            R(GPIOA->AFR[0], 0x0),       W(GPIOA->AFR[0], 0x7700),
            R(RCC->APB1ENR, 0x0),        W(RCC->APB1ENR, 0x20000),
            R(RCC->APB1ENR, 0x20000),    W(USART2->BRR, 139),
            R(USART2->CR1, 0x0),         W(USART2->CR1, 0xC),
            R(USART2->CR1, 0xC),         W(USART2->CR1, 0x2C),
            R(USART2->CR1, 0x2C),        W(USART2->CR1, 0x6C),
            R(USART2->CR1, 0x6C),        W(USART2->CR1, 0x206C),
            W(NVIC->ISER[1], 1U << 6),
        };
    EXPECT_EQ(fake->trace, expected);
    EXPECT_EQ(NVIC->IP[USART2_IRQn].stored, 0U) << "USART2 keeps priority 0";
}

TEST_F(InitSequence, TimestampClock)
{
    initTIM5();
    const Trace expected = {
        R(RCC->APB1ENR, 0x0), W(RCC->APB1ENR, 0x8),   R(RCC->APB1ENR, 0x8),   W(TIM5->ARR, 35999999),
        W(TIM5->PSC, 1599),   R(TIM5->ARR, 35999999), W(TIM5->CNT, 35999998),
    };
    EXPECT_EQ(fake->trace, expected);
    EXPECT_EQ(TIM5->CR1.stored & TIM_CR1_CEN, 0U) << "the clock stays halted until a start";
}

TEST_F(InitSequence, CaptureChain)
{
    initADC1_DMA();
    const Trace expected = {
        R(RCC->APB2ENR, 0x0),
        W(RCC->APB2ENR, 0x100),
        R(RCC->APB2ENR, 0x100),  // each enable is read back before its block is touched
        R(ADC1->CR2, 0x0),
        W(ADC1->CR2, 0x1),
        R(ADC1->SQR3, 0x0),
        W(ADC1->SQR3, 0x0),
        R(ADC1->SMPR2, 0x0),
        W(ADC1->SMPR2, 0x7),
        R(ADC1->CR2, 0x1),
        W(ADC1->CR2, 0x09000001),
        R(ADC1->CR2, 0x09000001),
        W(ADC1->CR2, 0x19000001),
        R(RCC->AHB1ENR, 0x0),
        W(RCC->AHB1ENR, 0x1),
        R(RCC->AHB1ENR, 0x1),
        R(GPIOA->MODER, 0xA8000000),
        W(GPIOA->MODER, 0xA8000003),
        R(RCC->AHB1ENR, 0x1),
        W(RCC->AHB1ENR, 0x400001),
        R(RCC->AHB1ENR, 0x400001),
        R(ADC1->CR2, 0x19000001),
        W(ADC1->CR2, 0x19000101),
        R(ADC1->CR2, 0x19000101),
        W(ADC1->CR2, 0x19000301),
        W(DMA2_Stream0->CR, 0x0),
        R(DMA2_Stream0->CR, 0x0),
        W(DMA2_Stream0->CR, 0x2000),
        R(DMA2_Stream0->CR, 0x2000),
        W(DMA2_Stream0->CR, 0x2800),
        R(DMA2_Stream0->CR, 0x2800),
        W(DMA2_Stream0->CR, 0x2900),
        R(DMA2_Stream0->CR, 0x2900),
        W(DMA2_Stream0->CR, 0x2900),
        W(DMA2_Stream0->NDTR, 1),
        W(DMA2_Stream0->M0AR, address(&ADC1_DMA_Result)),
        W(DMA2_Stream0->PAR, address(&ADC1->DR)),
        R(DMA2_Stream0->CR, 0x2900),
        W(DMA2_Stream0->CR, 0x2901),
    };
    EXPECT_EQ(fake->trace, expected);
}

TEST_F(InitSequence, SampleTrigger)
{
    initTIM4();
    const Trace expected = {
        R(RCC->APB1ENR, 0x0), W(RCC->APB1ENR, 0x4),  R(RCC->APB1ENR, 0x4),   W(TIM4->PSC, 15999),
        W(TIM4->ARR, 99),     R(TIM4->CCMR2, 0x0),   W(TIM4->CCMR2, 0x7000), W(TIM4->CCR4, 1),
        R(TIM4->CCER, 0x0),   W(TIM4->CCER, 0x1000), R(TIM4->CR1, 0x0),      W(TIM4->CR1, 0x1),
    };
    EXPECT_EQ(fake->trace, expected);
    EXPECT_EQ(TIM4->DIER.stored, 0U);
    EXPECT_EQ(TIM4->EGR.stored, 0U);
}

TEST_F(InitSequence, TableIndexTimer)
{
    init_TIM2_IRQ();
    const Trace expected = {
        R(RCC->APB1ENR, 0x0), W(RCC->APB1ENR, 0x1), R(RCC->APB1ENR, 0x1), W(TIM2->PSC, 15624),
        W(TIM2->ARR, 1023),   W(TIM2->CNT, 0),      R(TIM2->CR1, 0x0),    W(TIM2->CR1, 0x1),
    };
    EXPECT_EQ(fake->trace, expected);
    EXPECT_EQ(TIM2->DIER.stored, 0U);
    EXPECT_EQ(NVIC->ISER[0].stored, 0U) << "the table timer's interrupt stays off";
}

TEST_F(InitSequence, BoardSupportOfTheHal)
{
    HAL_MspInit();
    const Trace expected = {
        R(RCC->APB2ENR, 0x0), W(RCC->APB2ENR, 0x4000),     R(RCC->APB2ENR, 0x4000),
        R(RCC->APB1ENR, 0x0), W(RCC->APB1ENR, 0x10000000), R(RCC->APB1ENR, 0x10000000),
    };
    EXPECT_EQ(fake->trace, expected);
}

TEST_F(InitSequence, FpuAccessBeforeMain)
{
    SCB->CPACR.stored = 0x3U;
    SystemInit();
    EXPECT_EQ(fake->trace, (Trace{R(SCB->CPACR, 0x3), W(SCB->CPACR, 0x00F00003)}));
}

// The image's main, stopped when the last set-up step starts the table index timer: the
// order of the seven calls shows in the order of their first register writes.
struct StartUpDone {};

TEST_F(InitSequence, MainCallsTheSetUpInOrderAndSendsNothing)
{
    fake->afterWrite = [](const void* cell, std::uint32_t value) {
        if (cell == &TIM2->CR1 && (value & TIM_CR1_CEN) != 0U) {
            throw StartUpDone{};
        }
    };
    EXPECT_THROW(firmware_main(), StartUpDone);

    const auto firstWrite = [&](const void* cell) {
        for (std::size_t i = 0; i < fake->trace.size(); ++i) {
            if (fake->trace[i].write && fake->trace[i].cell == cell) {
                return i;
            }
        }
        ADD_FAILURE() << "no write to " << host::registerName(cell);
        return fake->trace.size();
    };
    const std::vector<const void*> order = {
        &FLASH->ACR,   // HAL_Init
        &PWR->CR,      // SystemClock_Config
        &USART2->BRR,  // init_USART2
        &TIM5->PSC,    // initTIM5
        &ADC1->SMPR2,  // initADC1_DMA
        &TIM4->PSC,    // initTIM4
        &TIM2->PSC,    // init_TIM2_IRQ
    };
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(firstWrite(order[i - 1]), firstWrite(order[i]))
            << host::registerName(order[i - 1]) << " before " << host::registerName(order[i]);
    }
    EXPECT_LT(firstWrite(&DMA2_Stream0->CR), firstWrite(&TIM4->CR1)) << "the chain is armed before its trigger";
    EXPECT_TRUE(fake->sent.empty());
    EXPECT_EQ(machineState, STATE_OFF);
}

}  // namespace
