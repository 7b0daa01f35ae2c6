// The core's debug interface, what a probe's debug port offers on the device: halt, step one
// instruction, breakpoints and watchpoints, and the registers (the core, FPU and special
// registers). Memory goes through Cpu::read_mem/write_mem and the board's debug access.
//
// Breakpoints and watchpoints are engine hooks bound to their addresses, so no byte of the
// image changes and nothing costs anything while none is set. A breakpoint stops the run
// before its instruction executes; a watchpoint stops it after the accessing instruction,
// before the next one, as the device's data watchpoint unit does.
#pragma once

#include "cpu.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace f401emu {

enum class WatchKind { Write, Read, Access };

enum class DebugRegister {
    R0,
    R1,
    R2,
    R3,
    R4,
    R5,
    R6,
    R7,
    R8,
    R9,
    R10,
    R11,
    R12,
    Sp,
    Lr,
    Pc,
    Xpsr,
    Msp,
    Psp,
    Primask,
    Basepri,
    Faultmask,
    Control,
    Fpscr,
};

// Why the core stopped for the debugger.
struct DebugStop {
    enum class Kind { None, Step, Breakpoint, Watchpoint, Fault, Reset };
    Kind kind = Kind::None;
    std::uint32_t pc = 0;  // where the core stands now
    WatchKind watch = WatchKind::Write;
    std::uint32_t data_addr = 0;  // watchpoint: the address accessed
    std::string message;          // fault: what happened and where
};

class CpuDebug {
public:
    // The device's flash patch unit has 6 instruction comparators, which match only in the
    // code region (flash and its alias below 0x20000000); a breakpoint in SRAM is an
    // instruction a probe writes into RAM and needs none. Its data watchpoint unit has 4
    // comparators. These are the limits by default, so a session that works here works on
    // the board; set_limits() lifts them to what the emulator can hold.
    static constexpr std::size_t kChipCodeBreakpoints = 6;
    static constexpr std::size_t kChipWatchpoints = 4;
    static constexpr std::size_t kMaxBreakpoints = 32;
    static constexpr std::size_t kMaxWatchpoints = 8;

    explicit CpuDebug(Cpu::Impl& core);
    ~CpuDebug();
    CpuDebug(const CpuDebug&) = delete;
    CpuDebug& operator=(const CpuDebug&) = delete;

    // False when the limit is reached or the address lies outside the code memories.
    // Setting one that exists already is not an error.
    bool add_breakpoint(std::uint32_t addr);
    // Whether code can run at addr at all (flash, its alias, SRAM): where a breakpoint can stand.
    static bool code_address(std::uint32_t addr);
    bool remove_breakpoint(std::uint32_t addr);
    // False when the limit is reached or len is 0.
    bool add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    bool remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind);
    void clear_all();
    // With chip limits (the default) at most kChipCodeBreakpoints breakpoints in the code
    // region and kChipWatchpoints watchpoints; without, kMaxBreakpoints and kMaxWatchpoints.
    // Points already set stay when the limits shrink; new ones wait for room.
    void set_chip_limits(bool on) { chip_limits_ = on; }
    bool chip_limits() const { return chip_limits_; }
    std::size_t breakpoint_limit() const { return chip_limits_ ? kChipCodeBreakpoints : kMaxBreakpoints; }
    std::size_t watchpoint_limit() const { return chip_limits_ ? kChipWatchpoints : kMaxWatchpoints; }
    std::size_t breakpoints() const { return breakpoints_.size(); }
    std::size_t watchpoints() const { return watchpoints_.size(); }

    // With fault catch on, entering a fault handler (HardFault, MemManage, BusFault,
    // UsageFault) stops the run with StopReason::Debug, halted at the handler's first
    // instruction, as a probe's vector catch does.
    void catch_faults(bool on) { catch_faults_ = on; }
    bool catching_faults() const { return catch_faults_; }

    // With a listener, a breakpoint or watchpoint hit does not stop the run: the listener is
    // told the stop and the cycle it stands at (a breakpoint before its instruction, a
    // watchpoint after the access), and the run goes on. For scanning history for hits: the
    // engine's translations stay as they are, however many hits there are. Empty: hits stop.
    void note_hits(std::function<void(const DebugStop& stop, Cycle at)> fn) { noting_ = std::move(fn); }

    // A step calls in before every instruction, and that call comes and goes with the step:
    // each time, the engine's translations of the code are dropped and made again (they
    // take new room in its code buffer, which is not reused until it is full). Held, the
    // call stays between steps, so a run of steps drops them once; the runs between the
    // steps are slower meanwhile (every instruction calls in, as with a watchpoint set).
    // Holds count: each hold(true) is ended by one hold(false).
    void hold_instruction_hook(bool on);

    // Executes one instruction, or enters the exception that is due at this boundary (then
    // the core stands at the handler's first instruction). Events due meanwhile run; the
    // cycle clock advances by what the instruction costs.
    DebugStop step();

    // After Cpu::run_until() returned StopReason::Debug: why. Reset by the next run or step.
    const DebugStop& last_stop() const { return stop_; }

    std::uint32_t reg(DebugRegister r) const;
    void set_reg(DebugRegister r, std::uint32_t v);
    std::uint64_t fp_double(unsigned n) const;  // D0..D15 (S2n, S2n+1)
    void set_fp_double(unsigned n, std::uint64_t v);

    // Engine callbacks.
    void on_breakpoint(std::uint32_t addr);
    void on_data_access(bool write, std::uint32_t addr, unsigned size);
    void on_instruction(std::uint32_t addr);
    void on_fault_entered(int exception, std::uint32_t fault_pc, std::uint32_t handler);
    // The board was reset inside a run: a probe sees the core halted at the reset handler.
    void on_reset(std::uint32_t handler);
    bool stepping() const { return stepping_; }
    // A breakpoint, a watchpoint or the instruction hook is set: the engine calls in between
    // blocks' instructions, so no block runs on counted in the translated code.
    bool any_hook() const { return !breakpoints_.empty() || !watchpoints_.empty() || instruction_hook_on_; }

private:
    struct Breakpoint {
        std::uint32_t addr;
        std::uintptr_t hook;
    };
    struct Watchpoint {
        std::uint32_t addr;
        std::uint32_t len;
        WatchKind kind;
        std::uintptr_t hook;
    };
    void stop_before(std::uint32_t addr, DebugStop stop);
    bool cycle_before(std::uint32_t addr, Cycle& at, std::uint32_t& ran);
    void step_instruction(std::uint32_t addr);
    std::uint16_t charge_instruction(std::uint32_t addr);
    // True when the hook came or went (the code's translations were dropped then).
    bool update_instruction_hook();
    void drop_code_translations();

    Cpu::Impl& core_;
    std::vector<Breakpoint> breakpoints_;
    std::vector<Watchpoint> watchpoints_;
    std::uintptr_t instruction_hook_ = 0;
    bool instruction_hook_on_ = false;
    bool catch_faults_ = false;
    bool chip_limits_ = true;
    bool stepping_ = false;
    unsigned holds_ = 0;
    unsigned step_instructions_ = 0;  // run so far in this step
    unsigned it_left_ = 0;            // instructions of the stepped IT block still to run
    bool watch_hit_ = false;
    WatchKind hit_kind_ = WatchKind::Write;
    std::uint32_t hit_addr_ = 0;
    DebugStop stop_;
    std::function<void(const DebugStop&, Cycle)> noting_;
};

}  // namespace f401emu
