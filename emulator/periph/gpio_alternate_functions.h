// The STM32F401's alternate-function matrix, as the datasheet's alternate-function mapping
// table gives it: for each pin of ports A to E and H and each of its sixteen alternate
// functions (AFRL/AFRH), the signals of the on-chip blocks the pin then carries. A cell with
// two names ("TIM2_CH1/TIM2_ETR") lists both; every pin carries EVENTOUT on AF15.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

// A pin of the chip: its port as a number (A = 0 ... H = 7, the numbering SYSCFG's EXTICR
// and the RCC's GPIO enable bits use) and its number in the port.
struct PinId {
    std::uint8_t port = 0;
    std::uint8_t pin = 0;
    bool operator==(const PinId&) const = default;
    auto operator<=>(const PinId&) const = default;
    // "PA5", "PC13".
    std::string name() const;
};

inline constexpr std::uint8_t kPortA = 0, kPortB = 1, kPortC = 2, kPortD = 3, kPortE = 4, kPortH = 7;
inline constexpr unsigned kPortSlots = 8;  // A..H; the STM32F401 has no ports F and G
inline constexpr bool port_exists(unsigned port) { return port <= kPortE || port == kPortH; }

// "PA5" -> {0, 5}; nullopt for a name that is no pin of the STM32F401's ports.
std::optional<PinId> parse_pin(std::string_view name);

struct AlternateFunction {
    PinId pin;
    std::uint8_t af;
    const char* signal;  // as the datasheet names it: "TIM2_CH1", "USART2_TX", "I2C1_SDA"
};

// Every cell of the table, one signal per row, in pin order.
std::span<const AlternateFunction> alternate_functions();
// The signals `pin` carries with alternate function `af` (empty: none), EVENTOUT included.
std::vector<const char*> signals_at(PinId pin, unsigned af);
// The pins and alternate functions that carry `signal`.
std::vector<AlternateFunction> pins_of(std::string_view signal);

}  // namespace f401emu
