// The JSON summary written at the end of a run (--report FILE).
#pragma once

#include "board/board.h"
#include "sim/hex.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace f401emu {

// Why the program ended the run.
enum class RunEnd {
    StopAfter,        // simulated time reached --stop-after
    Signal,           // SIGINT or SIGTERM
    OutputClosed,     // standard output was closed by the reader
    StrictViolation,  // an unclaimed access in strict mode
    Halted,           // the board stopped for another reason
    Killed,           // the debugger ended the run (kill)
    TraceFailed,      // the signal trace could not be written
    RecordFailed,     // the recording (--record) could not be written
};

const char* run_end_name(RunEnd end);

struct RunSummary {
    std::string image;
    RunEnd end = RunEnd::StopAfter;
    std::string failure;       // the board's message, empty when none
    Cycle time = 0;            // the board's time at the stop
    std::uint64_t cycles = 0;  // the core's cycles (HCLK) by then
    std::uint64_t instructions = 0;
    std::uint64_t idle_cycles = 0;
    std::uint32_t pc = 0;
    std::optional<std::string> symbol;  // the function or object holding pc
    std::uint32_t symbol_offset = 0;
    bool primask = false;
    std::uint32_t ipsr = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    // The Nucleo's own parts: LD2 (PA5) and the user button B1 (PC13).
    bool ld2_lit = false;
    std::uint64_t ld2_switch_ons = 0;
    double ld2_lit_seconds = 0;
    bool b1_pressed = false;
    std::uint64_t b1_presses = 0;
    std::vector<UnclaimedAccess> unclaimed;
    std::vector<UnclaimedAccess> unclocked;    // registers of peripherals whose clock was off
    std::vector<UnclaimedAccess> unsupported;  // accesses of a width the register does not take
    std::vector<UnmodelledUse> unmodelled;     // features the models do not reproduce
    double wall_seconds = 0;
    // The CPU engine: its version, "patched" or "public-api", and why the patches are not in use.
    std::string engine_version;
    std::string engine_mode;
    std::string engine_why_not;
    // The clocks at the stop: HCLK, the system clock's source, the flash's wait states; and
    // what the board charges for them (see flash_fetch_timing in report.cpp).
    std::uint64_t hclk_hz = 0;
    unsigned sysclk_source = 0;  // 0 HSI, 1 HSE, 2 PLL
    unsigned flash_wait_states = 0;
    bool flash_prefetch = false;
    bool flash_icache = false;
    bool flash_dcache = false;
    // The core's clock (HCLK) at each rate it ran: how long and how many cycles.
    std::vector<Cpu::ClockUse> core_clocks;
    // Time in the low-power modes: Sleep (WFI/WFE with the clocks running) and Stop.
    Cycle sleep_time = 0;
    Cycle stop_time = 0;
    // System resets during the run (the power-on that started it not counted), by cause in
    // ResetCause's order.
    std::array<std::uint64_t, 7> resets{};
};

// At most this many entries are listed per kind; "unclaimed_count" and the like have the
// number of distinct entries (each entry counts its repeats in "count").
inline constexpr std::size_t kReportedUnclaimedLimit = 1000;

RunSummary summarize(Board& board, const std::string& image, RunEnd end, double wall_seconds);

// Valid JSON whatever the strings hold (bytes that are not UTF-8 become U+FFFD).
std::string report_json(const RunSummary& summary);

// Throws std::runtime_error naming the file when it cannot be written.
void write_report(const std::string& path, const RunSummary& summary);

}  // namespace f401emu
