// What the protocol handlers need of the thing being debugged. The board implements it
// (board_target.h); the protocol tests use a fake.
#pragma once

#include "core/cpu_debug.h"
#include "reverse.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace f401emu::gdb {

class DebugTarget {
public:
    virtual ~DebugTarget() = default;

    // n as in target_description.h. False for a number there is no register for.
    virtual bool read_register(std::size_t n, std::uint64_t& value) = 0;
    virtual bool write_register(std::size_t n, std::uint64_t value) = 0;
    // False when any byte of the range lies outside every memory and register block.
    virtual bool read_memory(std::uint32_t addr, std::size_t len, std::string& out) = 0;
    virtual bool write_memory(std::uint32_t addr, std::string_view bytes) = 0;
    // False when the limit is reached or the address cannot hold one.
    virtual bool breakpoint(bool insert, std::uint32_t addr) = 0;
    virtual bool watchpoint(bool insert, std::uint32_t addr, std::uint32_t len, WatchKind kind) = 0;
    // Whether a breakpoint can stand at addr at all (code can run there). An insert refused
    // at such an address was refused for want of room.
    virtual bool breakpoint_address(std::uint32_t addr)
    {
        (void)addr;
        return true;
    }
    // The breakpoint and watchpoint limits: the device's own (true) or the emulator's wider
    // ones. False when the target has no such choice.
    virtual bool set_chip_limits(bool on)
    {
        (void)on;
        return false;
    }
    // What the limits are now, one line ("6 breakpoints in flash, ...").
    virtual std::string limits_text() { return {}; }

    // One instruction (or the exception entry due now), with the halted board.
    virtual DebugStop step() = 0;
    // The board runs on; a later stop is reported through Session::target_stopped().
    virtual void resume() = 0;
    // The board stops at the next instruction boundary.
    virtual void halt() = 0;
    // Processor and peripherals to their reset state, halted at the reset vector. False:
    // refused (the board stands in the past).
    virtual bool reset() = 0;
    // "12.345678 s simulated (197530848 cycles)".
    virtual std::string time_text() = 0;
    // The debugger ends the session: detach lets the board run on, kill ends the run.
    virtual void detach() = 0;
    virtual void kill() = 0;

    // Reverse execution, for a target that keeps its history (none by default).
    virtual bool reverse_supported() const { return false; }
    // The board shown stands in the past: it is read-only (writes, resets are refused).
    virtual bool in_past() const { return false; }
    // One instruction back; back to the last breakpoint or watchpoint hit. nullopt: unsupported.
    virtual std::optional<HistoryStop> reverse_step() { return std::nullopt; }
    virtual std::optional<HistoryStop> reverse_continue() { return std::nullopt; }
    // A continue while the board stands in the past runs through history at once: the stop
    // there, or nullopt when it reached the present (or was never in the past) and the board
    // runs on as after resume().
    virtual std::optional<DebugStop> run_in_past() { return std::nullopt; }
    // The board's user button pressed or released ("monitor button press|release"): what
    // happened, one line.
    virtual std::string button(bool press)
    {
        (void)press;
        return "this target has no button";
    }
    // Where in history the board stands ("monitor history").
    virtual std::string history_text() { return "this board keeps no history"; }
};

}  // namespace f401emu::gdb
