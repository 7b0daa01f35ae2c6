// The fixture of the system tests: the real firmware image booted on the emulated board, with
// everything the board sends collected as lines (with their cycle times) and parsed strictly
// as records, helpers that drive the serial line and simulated time, and debugger-like peeks
// and pokes of the image's symbols and the device registers.
#pragma once

#include "record.h"

#include "board/board.h"
#include "insight/run_insight.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace f401sys {

using f401emu::Cycle;

// Times are the board's (sim/time_units.h).
inline constexpr Cycle kTicksPerMs = f401emu::from_ms(1);
inline constexpr Cycle kTicksPerUs = f401emu::from_us(1);
// One 10-bit frame at USART2->BRR = 139: 139 cycles of the 16 MHz PCLK1 per bit.
inline constexpr Cycle kFrameTime = f401emu::hsi_cycles(1'390);

constexpr Cycle ms(double v) { return f401emu::from_seconds(v / 1e3); }
constexpr Cycle us(double v) { return f401emu::from_seconds(v / 1e6); }

struct TxByte {
    std::uint8_t byte = 0;
    Cycle written = 0;  // written into USART2->DR
    Cycle end = 0;      // its stop bit ended
};

// One line the board sent, up to and including its line feed.
struct TxLine {
    std::string text;
    Cycle first_write = 0;  // its first byte went into USART2->DR
    Cycle first_end = 0;
    Cycle last_end = 0;  // the line feed left the line
    std::optional<Record> record;
};

struct Conversion {
    Cycle when = 0;
    std::uint32_t value = 0;
};

// The longest time the image takes to handle one of a few command lines: from the line's last
// byte received to the main loop polling with nothing to do again (the idle fast-forward's
// start), on a board of its own. Measured once per image and process.
Cycle handle_time_of(const std::string& elf);

// Path of the image under test: $F401_FIRMWARE_ELF, else the one the build named.
std::string firmware_elf_path();

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual f401emu::BoardOptions board_options() const { return {}; }
    // Most tests begin once the firmware's start-up is over (it takes well under 10 ms);
    // the reset-state tests begin at the reset vector.
    virtual bool run_start_up() const { return true; }
    // Whether each block's runs are counted from the start (Cpu::profile() needs them).
    virtual bool count_block_runs() const { return false; }

    f401emu::Board& board() { return *board_; }
    Cycle now() const { return board_->now(); }

    ::testing::AssertionResult run_to(Cycle until);
    ::testing::AssertionResult run_for(double seconds) { return run_to(now() + ms(seconds * 1000.0)); }

    // Runs in slices of `step_s` until done() holds, at most `timeout_s` of simulated time.
    template <class Pred>
    ::testing::AssertionResult run_until(Pred done, double timeout_s, double step_s = 1e-4)
    {
        const Cycle deadline = now() + ms(timeout_s * 1000.0);
        const Cycle step = std::max<Cycle>(1, ms(step_s * 1000.0));
        while (!done()) {
            if (now() >= deadline) {
                return ::testing::AssertionFailure()
                       << "condition not met within " << timeout_s << " s of simulated time";
            }
            auto r = run_to(std::min(now() + step, deadline));
            if (!r) {
                return r;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // Puts the bytes on the board's receive line, back to back at the line rate, and runs
    // until the last of them has been received, then handle_time() more for the interrupt and
    // the loop to handle it. Returns the cycle at which the last byte was received.
    Cycle send(std::string_view bytes);
    // How long the image under test takes from a command line's last byte to its main loop's
    // return to polling, measured once per image (handle_time_of()) with a quarter added: an
    // -O0 build takes several times as long as the size-optimised one.
    Cycle handle_time() const { return handle_time_; }
    // Runs until the board has sent `total` lines since reset.
    ::testing::AssertionResult wait_for_lines(std::size_t total, double timeout_s);

    const std::vector<TxLine>& lines() const { return lines_; }
    // The records among lines [first, end), in order; a malformed line fails the test.
    std::vector<TxLine> records_from(std::size_t first) const;
    const std::vector<TxByte>& tx_bytes() const { return tx_; }
    const std::vector<std::pair<Cycle, std::uint8_t>>& received() const { return rx_; }
    const std::vector<Cycle>& sample_ready_events() const { return sample_ready_; }
    const std::vector<Conversion>& conversions() const { return conversions_; }
    // The latest sample-ready event at or before t, if any.
    std::optional<Cycle> sample_ready_before(Cycle t) const;

    // Symbols of the image and RAM peeks.
    std::uint32_t sym(std::string_view name) const { return board_->symbol_addr(name); }
    std::uint32_t peek_u32(std::string_view name, std::uint32_t offset = 0) const;
    std::int32_t peek_i32(std::string_view name, std::uint32_t offset = 0) const;
    std::uint16_t peek_u16(std::string_view name) const;
    std::uint8_t peek_u8(std::string_view name, std::uint32_t offset = 0) const;
    std::vector<std::uint8_t> peek_bytes(std::uint32_t addr, std::size_t n) const;
    void poke_u32(std::string_view name, std::uint32_t value);

    // Device registers, through the bus as a debugger reaches them.
    std::uint32_t read_reg(std::uint32_t addr);
    void write_reg(std::uint32_t addr, std::uint32_t value);

    // Name of the function the program counter lies in ("?" when none).
    std::string pc_function() const;
    // Whether the program counter lies inside the named function (false when the image has
    // no such symbol). Compared by address, since aliases share one body.
    bool pc_in(std::string_view function) const;
    // The trap handler the program counter lies in, if any.
    std::optional<std::string> trapped_in() const;

private:
    std::unique_ptr<f401emu::Board> board_;
    // With $F401_COVERAGE_DIR set, each test writes the image's coverage there (scripts/coverage).
    std::unique_ptr<f401emu::insight::RunInsight> coverage_;
    std::vector<TxByte> tx_;
    std::vector<Cycle> dr_writes_;
    std::vector<TxLine> lines_;
    std::size_t line_start_ = 0;  // index in tx_ of the current line's first byte
    std::vector<std::pair<Cycle, std::uint8_t>> rx_;
    Cycle handle_time_ = 0;
    std::vector<Cycle> sample_ready_;
    std::vector<Conversion> conversions_;
};

// The functions a healthy image never stays in: the fault, spin and clock-failure traps.
inline constexpr std::string_view kTrapHandlers[] = {
    "Error_Handler",    "HardFault_Handler",  "NMI_Handler",     "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", "Default_Handler",
};

}  // namespace f401sys
