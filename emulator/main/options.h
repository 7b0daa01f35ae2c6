// The command line of f401emu.
#pragma once

#include "analog_source.h"
#include "board/board.h"
#include "serial_choice.h"
#include "trace/signal_set.h"

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace f401emu {

enum class Speed { Realtime, Max };

struct Options {
    std::string image;
    SerialSpec serial;
    // --usart1 / --usart6 ENDPOINT: USART1 (PA9/PA10) and USART6 (PA11/PA12), each on a wire
    // of its own; none when not given.
    std::optional<SerialSpec> usart1;
    std::optional<SerialSpec> usart6;
    std::vector<std::string> devices;  // --device FILE (repeatable): devices on the SPI and I2C buses
    std::string adc = kDefaultAnalogSource;
    std::vector<std::string> pins;  // --pin PIN=SOURCE, as given
    std::uint64_t seed = 1;
    Speed speed = Speed::Realtime;
    std::optional<Cycle> stop_after;
    std::string script;
    ClockFault fault = ClockFault::None;
    std::string report;
    bool strict = true;
    bool quiet = false;
    std::optional<std::uint16_t> gdb_port;  // --gdb PORT: the GDB server on 127.0.0.1
    bool gdb_wait = false;
    std::string
        engine_patches;  // --engine-patches on|off; empty: as F401EMU_ENGINE_PATCHES says                  // --gdb-wait: halted at reset until a debugger continues
    std::string vcd;     // signal trace file, none when empty
    SignalSet vcd_signals = default_signals();
    std::string record;                        // --record FILE: the run's inputs, as they come
    std::string replay;                        // --replay FILE: run a recording again, without an endpoint
    std::vector<std::string> given;            // the board-shaping options named on the command line
    std::string coverage;                      // lcov tracefile of the image's lines and branches
    std::string profile;                       // callgrind cycle profile of the image
    bool coverage_all = false;                 // the tracefile with the sources not on this machine
    std::array<std::uint32_t, 3> unique_id{};  // --unique-id: the device ID at 0x1FFF7A10; zero: the default
    std::uint64_t hse_hz = 8'000'000;          // --hse: the clock on OSC_IN (0: none)
    bool hse_crystal = false;                  // --hse crystal:HZ
    std::string flash_store;                   // --flash-store FILE: the programmed flash, kept across runs
    std::string itm;                           // --itm FILE: the ITM's SWO stream
    std::string itm_text;                      // --itm-text FILE: the bytes of ITM port 0
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntimeError = 1;
inline constexpr int kExitUsage = 2;

struct ParsedCommandLine {
    Options options;
    std::optional<int> exit_code;  // set when the program should end now (help, version, error)
};

// Help and version go to `out`, errors to `err`.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string version_text();

}  // namespace f401emu
