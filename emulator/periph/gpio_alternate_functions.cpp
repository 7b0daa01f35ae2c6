#include "gpio_alternate_functions.h"

#include <array>

namespace f401emu {

namespace {

constexpr PinId A(unsigned n) { return {kPortA, static_cast<std::uint8_t>(n)}; }
constexpr PinId B(unsigned n) { return {kPortB, static_cast<std::uint8_t>(n)}; }
constexpr PinId C(unsigned n) { return {kPortC, static_cast<std::uint8_t>(n)}; }
constexpr PinId D(unsigned n) { return {kPortD, static_cast<std::uint8_t>(n)}; }
constexpr PinId E(unsigned n) { return {kPortE, static_cast<std::uint8_t>(n)}; }

// AF0 system (debug port, clock outputs, trace), AF1 TIM1/TIM2, AF2 TIM3/TIM4/TIM5, AF3
// TIM9/TIM10/TIM11, AF4 I2C1..3, AF5 SPI1/SPI2/I2S2/SPI3/I2S3/SPI4, AF6 SPI3/I2S3 and the I2S2
// extension, AF7 USART1/USART2 and the I2S3 extension, AF8 USART6, AF9 I2C2/I2C3, AF10 OTG_FS,
// AF12 SDIO, AF15 EVENTOUT (on every pin, not listed here). PH0 and PH1 (the oscillator pins)
// and PC13..PC15 carry no alternate function.
// clang-format off
constexpr AlternateFunction kTable[] = {
    {A(0), 1, "TIM2_CH1"}, {A(0), 1, "TIM2_ETR"}, {A(0), 2, "TIM5_CH1"}, {A(0), 7, "USART2_CTS"},
    {A(1), 1, "TIM2_CH2"}, {A(1), 2, "TIM5_CH2"}, {A(1), 7, "USART2_RTS"},
    {A(2), 1, "TIM2_CH3"}, {A(2), 2, "TIM5_CH3"}, {A(2), 3, "TIM9_CH1"}, {A(2), 7, "USART2_TX"},
    {A(3), 1, "TIM2_CH4"}, {A(3), 2, "TIM5_CH4"}, {A(3), 3, "TIM9_CH2"}, {A(3), 7, "USART2_RX"},
    {A(4), 5, "SPI1_NSS"}, {A(4), 6, "SPI3_NSS"}, {A(4), 6, "I2S3_WS"}, {A(4), 7, "USART2_CK"},
    {A(5), 1, "TIM2_CH1"}, {A(5), 1, "TIM2_ETR"}, {A(5), 5, "SPI1_SCK"},
    {A(6), 1, "TIM1_BKIN"}, {A(6), 2, "TIM3_CH1"}, {A(6), 5, "SPI1_MISO"},
    {A(7), 1, "TIM1_CH1N"}, {A(7), 2, "TIM3_CH2"}, {A(7), 5, "SPI1_MOSI"},
    {A(8), 0, "MCO_1"}, {A(8), 1, "TIM1_CH1"}, {A(8), 4, "I2C3_SCL"}, {A(8), 7, "USART1_CK"},
    {A(8), 10, "OTG_FS_SOF"},
    {A(9), 1, "TIM1_CH2"}, {A(9), 4, "I2C3_SMBA"}, {A(9), 7, "USART1_TX"}, {A(9), 10, "OTG_FS_VBUS"},
    {A(10), 1, "TIM1_CH3"}, {A(10), 7, "USART1_RX"}, {A(10), 10, "OTG_FS_ID"},
    {A(11), 1, "TIM1_CH4"}, {A(11), 7, "USART1_CTS"}, {A(11), 8, "USART6_TX"}, {A(11), 10, "OTG_FS_DM"},
    {A(12), 1, "TIM1_ETR"}, {A(12), 7, "USART1_RTS"}, {A(12), 8, "USART6_RX"}, {A(12), 10, "OTG_FS_DP"},
    {A(13), 0, "JTMS-SWDIO"},
    {A(14), 0, "JTCK-SWCLK"},
    {A(15), 0, "JTDI"}, {A(15), 1, "TIM2_CH1"}, {A(15), 1, "TIM2_ETR"}, {A(15), 5, "SPI1_NSS"},
    {A(15), 6, "SPI3_NSS"}, {A(15), 6, "I2S3_WS"},

    {B(0), 1, "TIM1_CH2N"}, {B(0), 2, "TIM3_CH3"},
    {B(1), 1, "TIM1_CH3N"}, {B(1), 2, "TIM3_CH4"},
    {B(3), 0, "JTDO-SWO"}, {B(3), 1, "TIM2_CH2"}, {B(3), 5, "SPI1_SCK"}, {B(3), 6, "SPI3_SCK"},
    {B(3), 6, "I2S3_CK"}, {B(3), 9, "I2C2_SDA"},
    {B(4), 0, "NJTRST"}, {B(4), 2, "TIM3_CH1"}, {B(4), 5, "SPI1_MISO"}, {B(4), 6, "SPI3_MISO"},
    {B(4), 7, "I2S3ext_SD"}, {B(4), 9, "I2C3_SDA"},
    {B(5), 2, "TIM3_CH2"}, {B(5), 4, "I2C1_SMBA"}, {B(5), 5, "SPI1_MOSI"}, {B(5), 6, "SPI3_MOSI"},
    {B(5), 6, "I2S3_SD"},
    {B(6), 2, "TIM4_CH1"}, {B(6), 4, "I2C1_SCL"}, {B(6), 7, "USART1_TX"},
    {B(7), 2, "TIM4_CH2"}, {B(7), 4, "I2C1_SDA"}, {B(7), 7, "USART1_RX"},
    {B(8), 2, "TIM4_CH3"}, {B(8), 3, "TIM10_CH1"}, {B(8), 4, "I2C1_SCL"}, {B(8), 12, "SDIO_D4"},
    {B(9), 2, "TIM4_CH4"}, {B(9), 3, "TIM11_CH1"}, {B(9), 4, "I2C1_SDA"}, {B(9), 5, "SPI2_NSS"},
    {B(9), 5, "I2S2_WS"}, {B(9), 12, "SDIO_D5"},
    {B(10), 1, "TIM2_CH3"}, {B(10), 4, "I2C2_SCL"}, {B(10), 5, "SPI2_SCK"}, {B(10), 5, "I2S2_CK"},
    {B(11), 1, "TIM2_CH4"}, {B(11), 4, "I2C2_SDA"},
    {B(12), 1, "TIM1_BKIN"}, {B(12), 4, "I2C2_SMBA"}, {B(12), 5, "SPI2_NSS"}, {B(12), 5, "I2S2_WS"},
    {B(13), 1, "TIM1_CH1N"}, {B(13), 5, "SPI2_SCK"}, {B(13), 5, "I2S2_CK"},
    {B(14), 1, "TIM1_CH2N"}, {B(14), 5, "SPI2_MISO"}, {B(14), 6, "I2S2ext_SD"},
    {B(15), 0, "RTC_REFIN"}, {B(15), 1, "TIM1_CH3N"}, {B(15), 5, "SPI2_MOSI"}, {B(15), 5, "I2S2_SD"},

    {C(2), 5, "SPI2_MISO"}, {C(2), 6, "I2S2ext_SD"},
    {C(3), 5, "SPI2_MOSI"}, {C(3), 5, "I2S2_SD"},
    {C(6), 2, "TIM3_CH1"}, {C(6), 5, "I2S2_MCK"}, {C(6), 8, "USART6_TX"}, {C(6), 12, "SDIO_D6"},
    {C(7), 2, "TIM3_CH2"}, {C(7), 6, "I2S3_MCK"}, {C(7), 8, "USART6_RX"}, {C(7), 12, "SDIO_D7"},
    {C(8), 2, "TIM3_CH3"}, {C(8), 8, "USART6_CK"}, {C(8), 12, "SDIO_D0"},
    {C(9), 0, "MCO_2"}, {C(9), 2, "TIM3_CH4"}, {C(9), 4, "I2C3_SDA"}, {C(9), 5, "I2S_CKIN"},
    {C(9), 12, "SDIO_D1"},
    {C(10), 6, "SPI3_SCK"}, {C(10), 6, "I2S3_CK"}, {C(10), 12, "SDIO_D2"},
    {C(11), 5, "I2S3ext_SD"}, {C(11), 6, "SPI3_MISO"}, {C(11), 12, "SDIO_D3"},
    {C(12), 6, "SPI3_MOSI"}, {C(12), 6, "I2S3_SD"}, {C(12), 12, "SDIO_CK"},

    {D(2), 2, "TIM3_ETR"}, {D(2), 12, "SDIO_CMD"},
    {D(3), 5, "SPI2_SCK"}, {D(3), 5, "I2S2_CK"}, {D(3), 7, "USART2_CTS"},
    {D(4), 7, "USART2_RTS"},
    {D(5), 7, "USART2_TX"},
    {D(6), 5, "SPI3_MOSI"}, {D(6), 5, "I2S3_SD"}, {D(6), 7, "USART2_RX"},
    {D(7), 7, "USART2_CK"},
    {D(12), 2, "TIM4_CH1"},
    {D(13), 2, "TIM4_CH2"},
    {D(14), 2, "TIM4_CH3"},
    {D(15), 2, "TIM4_CH4"},

    {E(0), 2, "TIM4_ETR"},
    {E(2), 0, "TRACECLK"}, {E(2), 5, "SPI4_SCK"},
    {E(3), 0, "TRACED0"},
    {E(4), 0, "TRACED1"}, {E(4), 5, "SPI4_NSS"},
    {E(5), 0, "TRACED2"}, {E(5), 3, "TIM9_CH1"}, {E(5), 5, "SPI4_MISO"},
    {E(6), 0, "TRACED3"}, {E(6), 3, "TIM9_CH2"}, {E(6), 5, "SPI4_MOSI"},
    {E(7), 1, "TIM1_ETR"},
    {E(8), 1, "TIM1_CH1N"},
    {E(9), 1, "TIM1_CH1"},
    {E(10), 1, "TIM1_CH2N"},
    {E(11), 1, "TIM1_CH2"}, {E(11), 5, "SPI4_NSS"},
    {E(12), 1, "TIM1_CH3N"}, {E(12), 5, "SPI4_SCK"},
    {E(13), 1, "TIM1_CH3"}, {E(13), 5, "SPI4_MISO"},
    {E(14), 1, "TIM1_CH4"}, {E(14), 5, "SPI4_MOSI"},
    {E(15), 1, "TIM1_BKIN"},
};
// clang-format on

constexpr bool in_pin_order()
{
    for (std::size_t i = 1; i < std::size(kTable); ++i) {
        if (kTable[i].pin < kTable[i - 1].pin) {
            return false;
        }
    }
    return true;
}
static_assert(in_pin_order(), "the table lists the pins in port and pin order");

constexpr unsigned kEventOut = 15;
constexpr const char* kPortLetters = "ABCDEFGH";

}  // namespace

std::string PinId::name() const { return std::string("P") + kPortLetters[port & 7u] + std::to_string(pin); }

std::optional<PinId> parse_pin(std::string_view name)
{
    if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(name[1] & ~0x20);
    if (letter < 'A' || letter > 'H' || !port_exists(static_cast<unsigned>(letter - 'A'))) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (char c : name.substr(2)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n > 15 || (name.size() == 4 && name[2] == '0')) {
        return std::nullopt;
    }
    return PinId{static_cast<std::uint8_t>(letter - 'A'), static_cast<std::uint8_t>(n)};
}

std::span<const AlternateFunction> alternate_functions() { return kTable; }

std::vector<const char*> signals_at(PinId pin, unsigned af)
{
    std::vector<const char*> out;
    if (af == kEventOut) {
        out.push_back("EVENTOUT");
        return out;
    }
    for (const AlternateFunction& f : kTable) {
        if (f.pin == pin && f.af == af) {
            out.push_back(f.signal);
        }
    }
    return out;
}

std::vector<AlternateFunction> pins_of(std::string_view signal)
{
    std::vector<AlternateFunction> out;
    for (const AlternateFunction& f : kTable) {
        if (signal == f.signal) {
            out.push_back(f);
        }
    }
    return out;
}

}  // namespace f401emu
