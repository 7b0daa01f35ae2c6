// HAL start-up, the HSI clock set-up with its bounded waits, and the 1 ms tick.
#include "firmware_fixture.h"

namespace {

using ClockAndTick = FirmwareTest;

TEST_F(ClockAndTick, HalInitTurnsOnCachesSetsGroupingAndStartsTheTick)
{
    EXPECT_EQ(HAL_Init(), HAL_OK);
    const std::vector<host::Access> expected = {
        W(FLASH->ACR, FLASH_ACR_ICEN),
        W(FLASH->ACR, FLASH_ACR_ICEN | FLASH_ACR_DCEN),
        W(FLASH->ACR, FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN),
        W(SCB->AIRCR, 0x05FA0300),  // key, PRIGROUP 3: four bits of pre-emption priority
        W(SysTick->LOAD, 15999),
        W(SCB->SHP[11], 0xF0),  // SysTick at priority 15
        W(SysTick->VAL, 0),
        W(SysTick->CTRL, SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk),
        W(RCC->APB2ENR, RCC_APB2ENR_SYSCFGEN),  // HAL_MspInit last
        W(RCC->APB1ENR, RCC_APB1ENR_PWREN),
    };
    EXPECT_EQ(fake->writes(), expected);
    EXPECT_EQ(uwTickPrio, 15U);
}

TEST_F(ClockAndTick, GroupingKeepsTheOtherAircrBits)
{
    SCB->AIRCR.stored = 0xFA058004;  // ENDIANNESS-position bit and SYSRESETREQ-position bit
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    EXPECT_EQ(fake->writes(), (std::vector<host::Access>{W(SCB->AIRCR, 0x05FA8304)}));
}

TEST_F(ClockAndTick, SysTickHandlerAdvancesTheTickByOne)
{
    uwTick = 41;
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), 42U);
    uwTick = 0xFFFFFFFFU;
    SysTick_Handler();
    EXPECT_EQ(HAL_GetTick(), 0U);
}

TEST_F(ClockAndTick, TickRejectsAPriorityBeyondFourBits)
{
    EXPECT_EQ(HAL_InitTick(16), HAL_ERROR);
    EXPECT_TRUE(fake->writes().empty());
}

TEST_F(ClockAndTick, ClockSetUpGivesTheSixteenMegahertzTree)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    PWR->CR.stored = PWR_CR_VOS_0 | 0x0100U;  // scale 3 and another bit that must stay
    RCC->CFGR.stored = 0x0000B490U;           // AHB /2, APB1 /4, APB2 /2 to be undone
    SystemCoreClock = 8000000;
    fake->trace.clear();

    SystemClock_Config();

    EXPECT_EQ(PWR->CR.stored, PWR_CR_VOS_1 | 0x0100U) << "regulator scale 2, other bits kept";
    EXPECT_EQ(RCC->CFGR.stored & (RCC_CFGR_SW | RCC_CFGR_SWS | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2), 0U);
    EXPECT_EQ(RCC->CR.stored & (RCC_CR_HSION | RCC_CR_HSIRDY), RCC_CR_HSION | RCC_CR_HSIRDY);
    EXPECT_EQ((RCC->CR.stored & RCC_CR_HSITRIM) >> RCC_CR_HSITRIM_Pos, 16U);
    EXPECT_EQ(FLASH->ACR.stored & FLASH_ACR_LATENCY, 0U);
    EXPECT_EQ(FLASH->ACR.stored & (FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN),
              FLASH_ACR_ICEN | FLASH_ACR_DCEN | FLASH_ACR_PRFTEN);
    EXPECT_EQ(SystemCoreClock, 16000000U);
    EXPECT_EQ(SysTick->LOAD.stored, 15999U) << "tick re-programmed for the new core clock";
    EXPECT_EQ(SCB->SHP[11].stored, 0xF0U) << "with the priority held in uwTickPrio";
    EXPECT_NE(RCC->APB1ENR.stored & RCC_APB1ENR_PWREN, 0U);

    // PWR is clocked and read back before it is touched.
    const auto& t = fake->trace;
    std::size_t pwrWrite = t.size();
    std::size_t clockWrite = t.size();
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (t[i].write && t[i].cell == &PWR->CR && pwrWrite == t.size())
            pwrWrite = i;
        if (t[i].write && t[i].cell == &RCC->APB1ENR && clockWrite == t.size())
            clockWrite = i;
    }
    ASSERT_LT(clockWrite + 2, pwrWrite);
    EXPECT_EQ(t[clockWrite + 1], R(RCC->APB1ENR, RCC_APB1ENR_PWREN));
}

TEST_F(ClockAndTick, OscillatorThatNeverGetsReadyTimesOutByTheTick)
{
    fake->hsiNeverReady = true;
    RCC->CR.stored = 0;
    fake->msPerClockPoll = 1;
    const RCC_OscInitTypeDef osc = {RCC_OSCILLATORTYPE_HSI, 0, 0, RCC_HSI_ON, RCC_HSICALIBRATION_DEFAULT, 0, {}};
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
    EXPECT_LE(fake->readsOf(&RCC->CR), 8U) << "2 ms of tick end the wait";
    EXPECT_GE(uwTick, 3U);
}

TEST_F(ClockAndTick, OscillatorWaitIsBoundedWithoutATick)
{
    fake->hsiNeverReady = true;
    RCC->CR.stored = 0;
    const RCC_OscInitTypeDef osc = {RCC_OSCILLATORTYPE_HSI, 0, 0, RCC_HSI_ON, RCC_HSICALIBRATION_DEFAULT, 0, {}};
    EXPECT_EQ(HAL_RCC_OscConfig(&osc), HAL_TIMEOUT);
    EXPECT_LE(fake->readsOf(&RCC->CR), 20000U);
    EXPECT_GT(fake->readsOf(&RCC->CR), 1000U) << "a wait that short would fail on a healthy oscillator";
}

TEST_F(ClockAndTick, ClockSwitchThatNeverCompletesTimesOut)
{
    fake->clockSwitchFails = true;
    RCC->CFGR.stored = 0x8;  // SWS: PLL
    fake->msPerClockPoll = 1;
    const RCC_ClkInitTypeDef clk = {15, RCC_SYSCLKSOURCE_HSI, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV1};
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_TIMEOUT);
    EXPECT_GE(uwTick, 5000U);
    EXPECT_LT(uwTick, 5100U);
}

TEST_F(ClockAndTick, ClockSwitchWaitIsBoundedWithoutATick)
{
    fake->clockSwitchFails = true;
    RCC->CFGR.stored = 0x8;
    const RCC_ClkInitTypeDef clk = {15, RCC_SYSCLKSOURCE_HSI, RCC_SYSCLK_DIV1, RCC_HCLK_DIV1, RCC_HCLK_DIV1};
    EXPECT_EQ(HAL_RCC_ClockConfig(&clk, FLASH_LATENCY_0), HAL_TIMEOUT);
}

TEST_F(ClockAndTick, UnsupportedRequestsAreRefused)
{
    const RCC_OscInitTypeDef hse = {RCC_OSCILLATORTYPE_HSE, 1, 0, 0, 0, 0, {}};
    EXPECT_EQ(HAL_RCC_OscConfig(&hse), HAL_ERROR);
    const RCC_OscInitTypeDef pll = {RCC_OSCILLATORTYPE_HSI, 0, 0, RCC_HSI_ON, 16, 0, {RCC_PLL_ON, 0, 8, 84, 2, 4}};
    EXPECT_EQ(HAL_RCC_OscConfig(&pll), HAL_ERROR);
    const RCC_ClkInitTypeDef fromPll = {RCC_CLOCKTYPE_SYSCLK, RCC_SYSCLKSOURCE_PLLCLK, 0, 0, 0};
    EXPECT_EQ(HAL_RCC_ClockConfig(&fromPll, FLASH_LATENCY_0), HAL_ERROR);
    EXPECT_EQ(HAL_RCC_OscConfig(nullptr), HAL_ERROR);
    EXPECT_EQ(HAL_RCC_ClockConfig(nullptr, FLASH_LATENCY_0), HAL_ERROR);
}

// A failed clock request stops in Error_Handler with interrupts masked; after a failed
// oscillator request the bus clocks are never requested.
TEST_F(ClockAndTick, FailedOscillatorHaltsBeforeTheBusClockRequest)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    fake->hsiNeverReady = true;
    RCC->CR.stored = 0;
    fake->msPerClockPoll = 1;
    fake->haltOnIrqMask = true;
    fake->trace.clear();
    EXPECT_THROW(SystemClock_Config(), host::Halted);
    EXPECT_TRUE(host::irqMasked());
    EXPECT_TRUE(fake->writesTo(&RCC->CFGR).empty());
    EXPECT_TRUE(fake->sent.empty());
}

TEST_F(ClockAndTick, FailedClockSwitchHalts)
{
    ASSERT_EQ(HAL_Init(), HAL_OK);
    fake->clockSwitchFails = true;
    RCC->CFGR.stored = 0x8;
    fake->msPerClockPoll = 1;
    fake->haltOnIrqMask = true;
    EXPECT_THROW(SystemClock_Config(), host::Halted);
    EXPECT_TRUE(host::irqMasked());
}

}  // namespace
