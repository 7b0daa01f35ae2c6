// The DMA request mapping of the STM32F401 (the reference manual's DMA1 and DMA2 request
// tables): which stream and channel of which controller each peripheral request reaches. A
// block raises its request by its name ("USART2_TX", "SPI1_RX", "TIM4_UP"); the board hands
// the level to every stream and channel the table lists for it, and each stream serves it if
// its CHSEL selects that channel.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace f401emu {

struct DmaRoute {
    std::string_view request;
    std::uint8_t controller;  // 1 or 2
    std::uint8_t stream;      // 0..7
    std::uint8_t channel;     // 0..7
};

// Every row of both tables, DMA1's first.
std::span<const DmaRoute> dma_routes();
// The rows for one request; empty when the chip has no such request.
std::span<const DmaRoute> dma_routes_of(std::string_view request);

}  // namespace f401emu
