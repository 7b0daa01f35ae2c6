// The emulated board as the debugger sees it: its core through the core's debug interface,
// its memories and its peripheral registers (read and written as a probe on the bus would,
// side effects included). Halted means the run loop must not run the board: simulated time
// stands still.
#pragma once

#include "debug_target.h"
#include "debug_writes.h"
#include "reverse.h"

#include <vector>

namespace f401emu {
class Board;
}

namespace f401emu::gdb {

class BoardTarget final : public DebugTarget {
public:
    explicit BoardTarget(Board& board);

    bool read_register(std::size_t n, std::uint64_t& value) override;
    bool write_register(std::size_t n, std::uint64_t value) override;
    bool read_memory(std::uint32_t addr, std::size_t len, std::string& out) override;
    bool write_memory(std::uint32_t addr, std::string_view bytes) override;
    bool breakpoint(bool insert, std::uint32_t addr) override;
    bool watchpoint(bool insert, std::uint32_t addr, std::uint32_t len, WatchKind kind) override;
    bool breakpoint_address(std::uint32_t addr) override { return CpuDebug::code_address(addr); }
    bool set_chip_limits(bool on) override;
    std::string limits_text() override;
    DebugStop step() override;
    void resume() override;
    void halt() override { halted_ = true; }
    bool reset() override;
    bool in_past() const override { return history_ != nullptr && history_->in_past(); }
    std::string button(bool press) override;
    std::string time_text() override;
    void detach() override;
    void kill() override;

    // The core locked up: it stays halted and executes nothing, a step or a continue gives
    // the same stop again, until a reset. The registers stay as the fault left them.
    void lock_up(DebugStop stop);
    bool locked_up() const { return locked_; }
    const DebugStop& lockup() const { return lockup_; }
    // Reverse execution: the board shown may then be one re-executed in the past.
    void set_reverse(ReverseExecution* history) { history_ = history; }
    bool reverse_supported() const override { return history_ != nullptr; }
    std::optional<HistoryStop> reverse_step() override;
    std::optional<HistoryStop> reverse_continue() override;
    std::optional<DebugStop> run_in_past() override;
    std::string history_text() override;

    bool halted() const { return halted_; }
    bool kill_requested() const { return killed_; }
    CpuDebug& core() { return debug_; }  // the live board's

private:
    bool read_byte(std::uint32_t addr, std::uint8_t& out);
    Board& shown();
    void note_point(bool ok, bool insert, const DebugPoint& p);
    CpuDebug& shown_debug();
    void release_hold();

    Board& board_;
    CpuDebug& debug_;
    ReverseExecution* history_ = nullptr;
    std::vector<DebugPoint> points_;  // as set by the debugger, for the re-executed boards
    bool halted_ = false;
    bool killed_ = false;
    bool holding_ = false;  // the core's per-instruction call, held while the debugger steps
    bool locked_ = false;
    DebugStop lockup_;
    // Peripheral registers are read a word at a time, once per word for one request.
    std::uint32_t cached_word_addr_ = 1;
    std::uint32_t cached_word_ = 0;
};

}  // namespace f401emu::gdb
