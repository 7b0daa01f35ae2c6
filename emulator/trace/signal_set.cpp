#include "signal_set.h"

#include <stdexcept>

namespace f401emu {

namespace {

constexpr std::array<SignalInfo, kSignalCount> kSignals = {{
    {Signal::Pa2Usart2Tx, "PA2_USART2_TX", 1, 1, true, "USART2 transmit line, bit by bit"},
    {Signal::Pa3Usart2Rx, "PA3_USART2_RX", 1, 1, true, "USART2 receive line, bit by bit"},
    {Signal::Pa5, "PA5", 1, 0, true, "PA5 output latch (GPIOA ODR bit 5)"},
    {Signal::Tim4Oc4Ref, "TIM4_OC4REF", 1, 0, true, "TIM4 channel 4 reference, the sample trigger"},
    {Signal::Adc1Eoc, "ADC1_EOC", 1, 0, true, "ADC1 end-of-conversion flag"},
    {Signal::Dma2S0Tcif, "DMA2_S0_TCIF", 1, 0, true, "DMA2 stream 0 transfer-complete flag, the sample-ready flag"},
    {Signal::IrqUsart2, "IRQ_USART2", 1, 0, true, "USART2 interrupt handler active"},
    {Signal::IrqSystick, "IRQ_SYSTICK", 1, 0, true, "SysTick handler active"},
    {Signal::CpuIdle, "CPU_IDLE", 1, 0, true, "main loop polling with nothing to do (idle fast-forward)"},
    {Signal::Tim5Cnt, "TIM5_CNT", 32, 0, false, "TIM5->CNT as last read by the bus, 32 bits"},
    {Signal::Adc1Dr, "ADC1_DR", 12, 0, false, "ADC1->DR as last read by the bus, 12 bits"},
    {Signal::Ld2, "LD2_PA5", 1, 0, true, "the user LED LD2: the level of pin PA5 (1: lit)"},
    {Signal::B1, "B1_PC13", 1, 1, true, "the user button B1's line: the level of pin PC13 (0: pressed)"},
    {Signal::Spi1Sck, "SPI1_SCK", 1, 0, false, "SPI1 clock"},
    {Signal::Spi1Mosi, "SPI1_MOSI", 1, 0, false, "SPI1 master out"},
    {Signal::Spi1Miso, "SPI1_MISO", 1, 1, false, "SPI1 master in (pulled up)"},
    {Signal::Spi1Nss, "SPI1_NSS", 1, 1, false, "SPI1 NSS output (SSOE)"},
    {Signal::Spi2Sck, "SPI2_SCK", 1, 0, false, "SPI2 clock"},
    {Signal::Spi2Mosi, "SPI2_MOSI", 1, 0, false, "SPI2 master out"},
    {Signal::Spi2Miso, "SPI2_MISO", 1, 1, false, "SPI2 master in (pulled up)"},
    {Signal::Spi2Nss, "SPI2_NSS", 1, 1, false, "SPI2 NSS output (SSOE)"},
    {Signal::Spi3Sck, "SPI3_SCK", 1, 0, false, "SPI3 clock"},
    {Signal::Spi3Mosi, "SPI3_MOSI", 1, 0, false, "SPI3 master out"},
    {Signal::Spi3Miso, "SPI3_MISO", 1, 1, false, "SPI3 master in (pulled up)"},
    {Signal::Spi3Nss, "SPI3_NSS", 1, 1, false, "SPI3 NSS output (SSOE)"},
    {Signal::Spi4Sck, "SPI4_SCK", 1, 0, false, "SPI4 clock"},
    {Signal::Spi4Mosi, "SPI4_MOSI", 1, 0, false, "SPI4 master out"},
    {Signal::Spi4Miso, "SPI4_MISO", 1, 1, false, "SPI4 master in (pulled up)"},
    {Signal::Spi4Nss, "SPI4_NSS", 1, 1, false, "SPI4 NSS output (SSOE)"},
    {Signal::I2c1Scl, "I2C1_SCL", 1, 1, false, "I2C1 clock line (open drain, pulled up)"},
    {Signal::I2c1Sda, "I2C1_SDA", 1, 1, false, "I2C1 data line (open drain, pulled up)"},
    {Signal::I2c2Scl, "I2C2_SCL", 1, 1, false, "I2C2 clock line"},
    {Signal::I2c2Sda, "I2C2_SDA", 1, 1, false, "I2C2 data line"},
    {Signal::I2c3Scl, "I2C3_SCL", 1, 1, false, "I2C3 clock line"},
    {Signal::I2c3Sda, "I2C3_SDA", 1, 1, false, "I2C3 data line"},
}};

std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

std::string known_names()
{
    std::string names;
    for (const SignalInfo& s : kSignals) {
        names += (names.empty() ? "" : ", ") + std::string(s.name);
    }
    return names + " (or all)";
}

}  // namespace

const std::array<SignalInfo, kSignalCount>& known_signals() { return kSignals; }

const SignalInfo& signal_info(Signal s) { return kSignals[static_cast<std::size_t>(s)]; }

SignalSet default_signals()
{
    SignalSet set;
    for (const SignalInfo& s : kSignals) {
        set.set(static_cast<std::size_t>(s.id), s.by_default);
    }
    return set;
}

SignalSet parse_signal_list(std::string_view list)
{
    SignalSet set;
    std::string_view rest = list;
    for (;;) {
        const std::size_t comma = rest.find(',');
        const std::string_view name = trimmed(rest.substr(0, comma));
        if (name.empty()) {
            throw std::invalid_argument("an empty name in the signal list '" + std::string(list) +
                                        "'; known signals: " + known_names());
        }
        if (name == "all") {
            set.set();
        } else {
            bool found = false;
            for (const SignalInfo& s : kSignals) {
                if (name == s.name) {
                    set.set(static_cast<std::size_t>(s.id));
                    found = true;
                }
            }
            if (!found) {
                throw std::invalid_argument("unknown signal '" + std::string(name) +
                                            "'; known signals: " + known_names());
            }
        }
        if (comma == std::string_view::npos) {
            return set;
        }
        rest.remove_prefix(comma + 1);
    }
}

std::string signal_list_text()
{
    std::string text;
    for (const SignalInfo& s : kSignals) {
        text += "  " + std::string(s.name);
        text.append(
            s.name[0] != '\0' && std::string_view(s.name).size() < 14 ? 14 - std::string_view(s.name).size() : 1, ' ');
        text += std::string(s.what) + (s.by_default ? "" : " (not by default)") + "\n";
    }
    return text;
}

}  // namespace f401emu
