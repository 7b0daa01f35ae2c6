// The HAL services behind start-up: flash caches, priority grouping, the SysTick time base
// and the HSI-only clock set-up. Only the HSI is supported as an oscillator and as SYSCLK
// source, which is all the firmware asks for; other requests return HAL_ERROR.
#include "stm32f4xx_hal.h"

extern "C" {

volatile std::uint32_t uwTick = 0;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;
std::uint32_t uwTickPrio = 1UL << __NVIC_PRIO_BITS;  // one past the lowest: not yet set
}

namespace {

// A poll takes more than four core cycles, so at 16 MHz this many polls outlast one
// millisecond: while the tick runs it ends the wait, and when it does not the count does.
constexpr std::uint32_t kPollsPerMillisecond = 4000U;

template <typename Ready>
HAL_StatusTypeDef waitUntil(Ready ready, std::uint32_t timeoutMs)
{
    const std::uint32_t start = HAL_GetTick();
    const std::uint32_t pollLimit = (timeoutMs + 1U) * kPollsPerMillisecond;
    for (std::uint32_t polls = 0; !ready(); polls = polls + 1U) {
        if (HAL_GetTick() - start > timeoutMs || polls >= pollLimit) {
            return HAL_TIMEOUT;
        }
    }
    return HAL_OK;
}

// Writes the wait-state count and checks that the flash interface took it.
bool setFlashLatency(std::uint32_t latency)
{
    FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | latency;
    return (FLASH->ACR & FLASH_ACR_LATENCY) == latency;
}

// Right shift that the HPRE field code applies to SYSCLK.
std::uint32_t ahbShift(std::uint32_t hpreCode)
{
    static constexpr std::uint8_t kShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
    return kShift[(hpreCode & RCC_CFGR_HPRE) >> RCC_CFGR_HPRE_Pos];
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_Init(void)
{
    if constexpr (INSTRUCTION_CACHE_ENABLE != 0U) {
        FLASH->ACR = FLASH->ACR | FLASH_ACR_ICEN;
    }
    if constexpr (DATA_CACHE_ENABLE != 0U) {
        FLASH->ACR = FLASH->ACR | FLASH_ACR_DCEN;
    }
    if constexpr (PREFETCH_ENABLE != 0U) {
        FLASH->ACR = FLASH->ACR | FLASH_ACR_PRFTEN;
    }
    HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
    if (HAL_InitTick(TICK_INT_PRIORITY) != HAL_OK) {
        return HAL_ERROR;
    }
    HAL_MspInit();
    return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority)
{
    if (uwTickFreq == 0U || TickPriority >= (1UL << __NVIC_PRIO_BITS)) {
        return HAL_ERROR;
    }
    const std::uint32_t ticks = SystemCoreClock / (1000U / uwTickFreq);
    if (ticks == 0U || ticks - 1U > SysTick_LOAD_RELOAD_Msk) {
        return HAL_ERROR;
    }
    SysTick->LOAD = ticks - 1U;
    // SysTick is exception 15: its priority byte is the last of SHP.
    SCB->SHP[11] = static_cast<std::uint8_t>(TickPriority << (8U - __NVIC_PRIO_BITS));
    SysTick->VAL = 0U;
    SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
    uwTickPrio = TickPriority;
    return HAL_OK;
}

void HAL_IncTick(void) { uwTick = uwTick + uwTickFreq; }

std::uint32_t HAL_GetTick(void) { return uwTick; }

void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup)
{
    std::uint32_t value = SCB->AIRCR;
    value = value & ~(SCB_AIRCR_VECTKEY_Msk | SCB_AIRCR_PRIGROUP_Msk);
    value =
        value | (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) | ((PriorityGroup & 7U) << SCB_AIRCR_PRIGROUP_Pos);
    SCB->AIRCR = value;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* RCC_OscInitStruct)
{
    if (RCC_OscInitStruct == nullptr) {
        return HAL_ERROR;
    }
    const RCC_OscInitTypeDef& osc = *RCC_OscInitStruct;
    if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0U || osc.PLL.PLLState != RCC_PLL_NONE) {
        return HAL_ERROR;
    }
    if ((osc.OscillatorType & RCC_OSCILLATORTYPE_HSI) != 0U) {
        // The HSI is the only clock this layer runs the core from, so it cannot be switched off.
        if (osc.HSIState != RCC_HSI_ON || osc.HSICalibrationValue > 0x1FU) {
            return HAL_ERROR;
        }
        RCC->CR = RCC->CR | RCC_CR_HSION;
        if (waitUntil([] { return (RCC->CR & RCC_CR_HSIRDY) != 0U; }, HSI_TIMEOUT_VALUE) != HAL_OK) {
            return HAL_TIMEOUT;
        }
        RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM) | (osc.HSICalibrationValue << RCC_CR_HSITRIM_Pos);
    }
    return HAL_OK;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency)
{
    if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_ACR_LATENCY) {
        return HAL_ERROR;
    }
    const RCC_ClkInitTypeDef& clk = *RCC_ClkInitStruct;

    // More wait states must hold before the clock may get faster, fewer only after it is slower.
    if (FLatency > (FLASH->ACR & FLASH_ACR_LATENCY) && !setFlashLatency(FLatency)) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_HPRE) | (clk.AHBCLKDivider & RCC_CFGR_HPRE);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0U) {
        if (clk.SYSCLKSource != RCC_SYSCLKSOURCE_HSI || (RCC->CR & RCC_CR_HSIRDY) == 0U) {
            return HAL_ERROR;
        }
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_HSI;
        const auto switched = [] { return (RCC->CFGR & RCC_CFGR_SWS) == RCC_CFGR_SWS_HSI; };
        if (waitUntil(switched, CLOCKSWITCH_TIMEOUT_VALUE) != HAL_OK) {
            return HAL_TIMEOUT;
        }
    }
    if (FLatency < (FLASH->ACR & FLASH_ACR_LATENCY) && !setFlashLatency(FLatency)) {
        return HAL_ERROR;
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE1) | (clk.APB1CLKDivider & RCC_CFGR_PPRE1);
    }
    if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0U) {
        RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_PPRE2) | ((clk.APB2CLKDivider << 3U) & RCC_CFGR_PPRE2);
    }
    SystemCoreClock = HSI_VALUE >> ahbShift(RCC->CFGR);
    return HAL_InitTick(uwTickPrio);
}
}
