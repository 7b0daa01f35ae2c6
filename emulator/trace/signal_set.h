// The board's signals a trace can hold, by the names the trace gives them, and the choice of
// them on the command line.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

namespace f401emu {

enum class Signal : std::uint8_t {
    Pa2Usart2Tx,
    Pa3Usart2Rx,
    Pa5,
    Tim4Oc4Ref,
    Adc1Eoc,
    Dma2S0Tcif,
    IrqUsart2,
    IrqSystick,
    CpuIdle,
    Tim5Cnt,
    Adc1Dr,
    Ld2,
    B1,
    // The buses' lines, in the order of the board's BusLine events: SPI1..4 SCK, MOSI, MISO,
    // NSS; I2C1..3 SCL, SDA.
    Spi1Sck,
    Spi1Mosi,
    Spi1Miso,
    Spi1Nss,
    Spi2Sck,
    Spi2Mosi,
    Spi2Miso,
    Spi2Nss,
    Spi3Sck,
    Spi3Mosi,
    Spi3Miso,
    Spi3Nss,
    Spi4Sck,
    Spi4Mosi,
    Spi4Miso,
    Spi4Nss,
    I2c1Scl,
    I2c1Sda,
    I2c2Scl,
    I2c2Sda,
    I2c3Scl,
    I2c3Sda,
};
inline constexpr std::size_t kSignalCount = 35;
// The first of the buses' lines: BusLine's signal index counts from here.
inline constexpr Signal kFirstBusSignal = Signal::Spi1Sck;

struct SignalInfo {
    Signal id;
    const char* name;  // as in the dump
    unsigned width;    // 1 for a wire
    std::uint32_t initial;
    bool by_default;  // in the set without --vcd-signals
    const char* what;
};

const std::array<SignalInfo, kSignalCount>& known_signals();
const SignalInfo& signal_info(Signal s);

using SignalSet = std::bitset<kSignalCount>;

inline bool has(const SignalSet& set, Signal s) { return set.test(static_cast<std::size_t>(s)); }

// The one-bit wires: every reader opens them (sigrok's VCD reader of Debian 12 stops at the
// first multi-bit vector).
SignalSet default_signals();

// A comma-separated list of names, or "all". Throws std::invalid_argument naming the unknown
// name and listing the known ones.
SignalSet parse_signal_list(std::string_view list);

// "NAME (what it is)" lines, one per signal, for the help text.
std::string signal_list_text();

}  // namespace f401emu
