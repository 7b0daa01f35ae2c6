#include "dma_requests.h"

#include <algorithm>
#include <array>

namespace f401emu {

namespace {

// Sorted by request name so that one request's rows sit together. The timer rows name each
// request the timer raises (a stream shared by TIMx_UP and TIMx_CH3 has two rows).
constexpr DmaRoute kRoutes[] = {
    {"ADC1", 2, 0, 0},        {"ADC1", 2, 4, 0},        {"I2C1_RX", 1, 0, 1},     {"I2C1_RX", 1, 5, 1},
    {"I2C1_TX", 1, 6, 1},     {"I2C1_TX", 1, 7, 1},     {"I2C2_RX", 1, 2, 7},     {"I2C2_RX", 1, 3, 7},
    {"I2C2_TX", 1, 7, 7},     {"I2C3_RX", 1, 1, 1},     {"I2C3_RX", 1, 2, 3},     {"I2C3_TX", 1, 4, 3},
    {"I2C3_TX", 1, 5, 6},     {"I2S2_EXT_RX", 1, 3, 3}, {"I2S2_EXT_TX", 1, 4, 2}, {"I2S3_EXT_RX", 1, 0, 3},
    {"I2S3_EXT_RX", 1, 2, 2}, {"I2S3_EXT_TX", 1, 5, 2}, {"SDIO", 2, 3, 4},        {"SDIO", 2, 6, 4},
    {"SPI1_RX", 2, 0, 3},     {"SPI1_RX", 2, 2, 3},     {"SPI1_TX", 2, 3, 3},     {"SPI1_TX", 2, 5, 3},
    {"SPI2_RX", 1, 3, 0},     {"SPI2_TX", 1, 4, 0},     {"SPI3_RX", 1, 0, 0},     {"SPI3_RX", 1, 2, 0},
    {"SPI3_TX", 1, 5, 0},     {"SPI3_TX", 1, 7, 0},     {"SPI4_RX", 2, 0, 4},     {"SPI4_RX", 2, 3, 5},
    {"SPI4_TX", 2, 1, 4},     {"SPI4_TX", 2, 4, 5},     {"TIM1_CH1", 2, 1, 6},    {"TIM1_CH1", 2, 3, 6},
    {"TIM1_CH1", 2, 6, 0},    {"TIM1_CH2", 2, 2, 6},    {"TIM1_CH2", 2, 6, 0},    {"TIM1_CH3", 2, 6, 0},
    {"TIM1_CH3", 2, 6, 6},    {"TIM1_CH4", 2, 4, 6},    {"TIM1_COM", 2, 4, 6},    {"TIM1_TRIG", 2, 0, 6},
    {"TIM1_TRIG", 2, 4, 6},   {"TIM1_UP", 2, 5, 6},     {"TIM2_CH1", 1, 5, 3},    {"TIM2_CH2", 1, 6, 3},
    {"TIM2_CH3", 1, 1, 3},    {"TIM2_CH4", 1, 6, 3},    {"TIM2_CH4", 1, 7, 3},    {"TIM2_UP", 1, 1, 3},
    {"TIM2_UP", 1, 7, 3},     {"TIM3_CH1", 1, 4, 5},    {"TIM3_CH2", 1, 5, 5},    {"TIM3_CH3", 1, 7, 5},
    {"TIM3_CH4", 1, 2, 5},    {"TIM3_TRIG", 1, 4, 5},   {"TIM3_UP", 1, 2, 5},     {"TIM4_CH1", 1, 0, 2},
    {"TIM4_CH2", 1, 3, 2},    {"TIM4_CH3", 1, 7, 2},    {"TIM4_UP", 1, 6, 2},     {"TIM5_CH1", 1, 2, 6},
    {"TIM5_CH2", 1, 4, 6},    {"TIM5_CH3", 1, 0, 6},    {"TIM5_CH4", 1, 1, 6},    {"TIM5_CH4", 1, 3, 6},
    {"TIM5_TRIG", 1, 1, 6},   {"TIM5_TRIG", 1, 3, 6},   {"TIM5_UP", 1, 0, 6},     {"TIM5_UP", 1, 6, 6},
    {"USART1_RX", 2, 2, 4},   {"USART1_RX", 2, 5, 4},   {"USART1_TX", 2, 7, 4},   {"USART2_RX", 1, 5, 4},
    {"USART2_TX", 1, 6, 4},   {"USART6_RX", 2, 1, 5},   {"USART6_RX", 2, 2, 5},   {"USART6_TX", 2, 6, 5},
    {"USART6_TX", 2, 7, 5},
};

constexpr bool sorted()
{
    for (std::size_t i = 1; i < std::size(kRoutes); ++i) {
        if (kRoutes[i].request < kRoutes[i - 1].request) {
            return false;
        }
    }
    return true;
}
static_assert(sorted(), "the DMA routes must be sorted by request name");

}  // namespace

std::span<const DmaRoute> dma_routes() { return kRoutes; }

std::span<const DmaRoute> dma_routes_of(std::string_view request)
{
    const auto [first, last] =
        std::equal_range(std::begin(kRoutes), std::end(kRoutes), DmaRoute{request, 0, 0, 0},
                         [](const DmaRoute& a, const DmaRoute& b) { return a.request < b.request; });
    return {first, last};
}

}  // namespace f401emu
