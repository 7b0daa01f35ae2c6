#pragma once
// The few HAL services the firmware calls: start-up of flash caches, priority grouping and
// the 1 ms tick, and the HSI clock set-up with bounded waits.
#include <cstdint>

#include "stm32f401xe.h"
#include "stm32f4xx_hal_conf.h"

extern "C" {

typedef enum {
    HAL_OK = 0x00U,
    HAL_ERROR = 0x01U,
    HAL_BUSY = 0x02U,
    HAL_TIMEOUT = 0x03U,
} HAL_StatusTypeDef;

typedef enum : std::uint8_t {
    HAL_TICK_FREQ_10HZ = 100U,
    HAL_TICK_FREQ_100HZ = 10U,
    HAL_TICK_FREQ_1KHZ = 1U,
    HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ,
} HAL_TickFreqTypeDef;

typedef struct {
    std::uint32_t PLLState;
    std::uint32_t PLLSource;
    std::uint32_t PLLM;
    std::uint32_t PLLN;
    std::uint32_t PLLP;
    std::uint32_t PLLQ;
} RCC_PLLInitTypeDef;

typedef struct {
    std::uint32_t OscillatorType;
    std::uint32_t HSEState;
    std::uint32_t LSEState;
    std::uint32_t HSIState;
    std::uint32_t HSICalibrationValue;
    std::uint32_t LSIState;
    RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
    std::uint32_t ClockType;
    std::uint32_t SYSCLKSource;
    std::uint32_t AHBCLKDivider;
    std::uint32_t APB1CLKDivider;
    std::uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE 0x0U
#define RCC_OSCILLATORTYPE_HSE 0x1U
#define RCC_OSCILLATORTYPE_HSI 0x2U
#define RCC_OSCILLATORTYPE_LSE 0x4U
#define RCC_OSCILLATORTYPE_LSI 0x8U
#define RCC_HSI_OFF 0x0U
#define RCC_HSI_ON 0x1U
#define RCC_HSICALIBRATION_DEFAULT 0x10U
#define RCC_PLL_NONE 0x0U
#define RCC_PLL_OFF 0x1U
#define RCC_PLL_ON 0x2U

#define RCC_CLOCKTYPE_SYSCLK 0x1U
#define RCC_CLOCKTYPE_HCLK 0x2U
#define RCC_CLOCKTYPE_PCLK1 0x4U
#define RCC_CLOCKTYPE_PCLK2 0x8U
#define RCC_SYSCLKSOURCE_HSI RCC_CFGR_SW_HSI
#define RCC_SYSCLKSOURCE_HSE 0x1U
#define RCC_SYSCLKSOURCE_PLLCLK 0x2U
// AHB divider codes as they stand in the HPRE field.
#define RCC_SYSCLK_DIV1 0x00U
#define RCC_SYSCLK_DIV2 0x80U
#define RCC_SYSCLK_DIV4 0x90U
#define RCC_SYSCLK_DIV8 0xA0U
#define RCC_SYSCLK_DIV16 0xB0U
#define RCC_SYSCLK_DIV64 0xC0U
#define RCC_SYSCLK_DIV128 0xD0U
#define RCC_SYSCLK_DIV256 0xE0U
#define RCC_SYSCLK_DIV512 0xF0U
// APB divider codes as they stand in the PPRE1 field; PPRE2 takes them three bits higher.
#define RCC_HCLK_DIV1 0x0000U
#define RCC_HCLK_DIV2 0x1000U
#define RCC_HCLK_DIV4 0x1400U
#define RCC_HCLK_DIV8 0x1800U
#define RCC_HCLK_DIV16 0x1C00U

#define FLASH_LATENCY_0 0U
#define FLASH_LATENCY_1 1U
#define FLASH_LATENCY_2 2U

#define PWR_REGULATOR_VOLTAGE_SCALE2 PWR_CR_VOS_1
#define PWR_REGULATOR_VOLTAGE_SCALE3 PWR_CR_VOS_0

#define NVIC_PRIORITYGROUP_0 0x7U  // 0 bits pre-emption, 4 bits sub-priority
#define NVIC_PRIORITYGROUP_1 0x6U
#define NVIC_PRIORITYGROUP_2 0x5U
#define NVIC_PRIORITYGROUP_3 0x4U
#define NVIC_PRIORITYGROUP_4 0x3U  // 4 bits pre-emption, no sub-priority

// Time limits of the oscillator and clock-switch waits, in ms of the tick.
#define HSI_TIMEOUT_VALUE 2U
#define CLOCKSWITCH_TIMEOUT_VALUE 5000U

extern std::uint32_t SystemCoreClock;
extern volatile std::uint32_t uwTick;
extern HAL_TickFreqTypeDef uwTickFreq;
extern std::uint32_t uwTickPrio;

HAL_StatusTypeDef HAL_Init(void);
HAL_StatusTypeDef HAL_InitTick(std::uint32_t TickPriority);
void HAL_MspInit(void);
void HAL_IncTick(void);
std::uint32_t HAL_GetTick(void);
void HAL_NVIC_SetPriorityGrouping(std::uint32_t PriorityGroup);
HAL_StatusTypeDef HAL_RCC_OscConfig(const RCC_OscInitTypeDef* RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(const RCC_ClkInitTypeDef* RCC_ClkInitStruct, std::uint32_t FLatency);
}
