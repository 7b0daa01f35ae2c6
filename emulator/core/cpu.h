// The Cortex-M4 core of the emulated board: Unicorn runs the Thumb-2 instructions (reached
// through the engine adapter, engine.h); this class adds what the engine lacks (exception
// entry and return, NVIC, SCB, SysTick, the cycle clock, idle fast-forward) and routes every
// other access to the board. Its parts are put together in cpu_impl.h.
//
// Address map as the CPU sees it:
//   0x00000000  flash again (boot alias), read and execute only
//   0x08000000  flash, 512 KiB, read and execute; a store goes to the flash interface
//   0x20000000  SRAM, 96 KiB, zeroed at reset
//   0x40000000..0x5FFFFFFF  peripherals: every access goes to MmioHandler
//   0xE0000000..0xE00FFFFF  private peripheral bus: the core answers the NVIC, SysTick, SCB,
//               ACTLR, CPACR and FPCCR/FPCAR/FPDSCR itself; any other address there goes to
//               MmioHandler too, so the board's unclaimed-access report covers it
//   anything else: no memory; an access is a BusFault, escalated to HardFault
//
// Time: the core keeps its own count of HCLK cycles and moves the scheduler forward to the
// time that count stands for (the core's ClockDomain converts at HCLK's period). A translated
// block is charged when it starts; an access to a peripheral sees the scheduler at the start
// of its block plus the cost of the instructions before it, and events due by then run first.
// Whatever else comes due runs at the next block boundary.
#pragma once

#include "itm.h"
#include "sim/bus.h"
#include "sim/scheduler.h"
#include "sim/trace.h"
#include "symbols.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

// Why run_until() returned.
enum class StopReason {
    Deadline,         // simulated time reached the limit
    StrictViolation,  // an unclaimed access in strict mode (see Cpu::fail())
    Halted,           // fail() was called for another reason, or the engine failed
    Debug,            // a breakpoint, a watchpoint or a caught fault (see debug().last_stop())
};

class CpuDebug;
class ExecObserver;

struct CpuStats {
    std::uint64_t instructions = 0;
    std::uint64_t idle_cycles = 0;                 // cycles skipped or spent in the detected idle poll
    std::uint32_t msp_lowest = 0;                  // deepest main stack pointer seen
    std::uint64_t exception_cycles[16 + 85] = {};  // cycles spent in each exception, nested time excluded
    std::uint64_t exception_entries[16 + 85] = {};
    std::uint64_t faults = 0;         // processor faults taken (all end in a fault handler)
    std::uint64_t idle_skips = 0;     // times the idle fast-forward jumped ahead
    std::uint64_t blocks = 0;         // translated blocks entered
    std::uint64_t blocks_run_on = 0;  // of those, the ones charged in the translated code alone
    std::uint64_t blocks_cut = 0;     // blocks ended early where an interrupt could fall due
    std::uint64_t engine_runs = 0;    // starts of the engine (each costs a return to the run loop)
    Cycle sleep_time = 0;             // asleep in WFI/WFE with the clock running (Sleep mode)
    Cycle stop_time = 0;              // asleep with HCLK stopped (Stop mode)
};

class Cpu {
public:
    Cpu(Scheduler& sched, MmioHandler& mmio);
    ~Cpu();
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Loads an ARM ELF image into flash (0x08000000, also seen at 0) and RAM (0x20000000, 96 KiB)
    // and reads its symbol table. Throws std::runtime_error naming the file and the problem.
    void load_elf(const std::string& path);

    // Processor reset: SP and PC from the vector table at 0, PRIMASK 0, thread mode, NVIC,
    // SCB and SysTick to their reset values. Does not reload memory.
    void reset();
    // The processor's part of a system reset (AIRCR.SYSRESETREQ, a watchdog, NRST): the same
    // as reset() but SRAM keeps what it holds, as on the chip, and the run's statistics go on.
    void system_reset();
    // The firmware wrote AIRCR.SYSRESETREQ with its key (ARMv7-M B3.2.6): the board's reset
    // path. Without one, the run stops naming the request.
    void on_system_reset_request(std::function<void()> fn);
    // Runs `reset` at the next point the core stands between instructions: at once between
    // runs, else when the engine has stopped (a request made by an instruction's store or by
    // a model's event). The last request made before that point is the one run.
    void request_reset(std::function<void()> reset);
    // With a debugger attached: a reset inside a run ends the run with StopReason::Debug,
    // the core at the reset handler (debug().last_stop() says Reset).
    void stop_at_reset(bool on);

    // Runs the CPU and the scheduler's events until sched.now() reaches `limit` or the run fails.
    // The CPU stops at block boundaries, so the clock may end a few cycles past `limit`; an
    // idle loop is fast-forwarded to `limit` exactly.
    StopReason run_until(Cycle limit);

    // Ends the current run as soon as possible (from a model or a hook), with a message. From
    // inside a peripheral access the run stops at once and the program counter is left at the
    // accessing instruction; the first failure of a run is the one kept.
    void fail(StopReason why, std::string message);
    const std::string& failure() const;
    // The last run ended in lockup: a fault the core could not take (a fault in HardFault or
    // NMI, a frame that could not be stacked, a vector that could not be read). The core
    // executes nothing more until a reset.
    bool locked_up() const;
    // Asleep in WFI or WFE with nothing pending that would wake the core: only an event
    // (a scheduled one, or input from outside) can end the sleep.
    bool asleep() const;

    InterruptLines& irq_lines();
    // The processor's event input (RXEV), driven from outside the core (EXTI's event mask):
    // each pulse sets the event register, which ends a WFE or lets the next one complete.
    void signal_event();
    // The NMI input, driven from outside the core (the RCC's clock security system): while
    // high, the NMI is pending whenever it is not active, so a handler that returns without
    // ending the request is entered again.
    void set_nmi_level(bool high);
    BusMaster& bus();
    // ExceptionEntry and ExceptionReturn, stamped with the cycle at which they begin.
    void set_trace(TraceFn fn);
    // Follows every block run and every exception entry and return (coverage, profile); null
    // ends it. The observer must outlive its use.
    void set_observer(ExecObserver* observer);
    // Each write to an ITM stimulus port that went out, with its SWO packet bytes.
    void on_itm(std::function<void(const ItmPacket&)> fn);

    // Debugger-like access, usable between runs and from model callbacks: flash (also at 0),
    // SRAM, and the core's own registers on the private peripheral bus (aligned words, read
    // without side effects). Peripherals are reached through bus() instead. False if any byte
    // lies elsewhere.
    bool read_mem(std::uint32_t addr, void* out, std::size_t len) const;
    bool write_mem(std::uint32_t addr, const void* in, std::size_t len);
    // Inside a peripheral access: the address of the accessing instruction.
    std::uint32_t pc() const;
    std::uint32_t sp() const;
    bool primask() const;
    std::uint32_t ipsr() const;
    std::uint32_t core_reg(unsigned n) const;  // R0..R15 (13 = SP, 14 = LR, 15 = PC)
    std::uint32_t xpsr() const;                // flags, Thumb bit and the exception number

    std::optional<Symbol> symbol(std::string_view name) const;
    std::optional<Symbol> symbol_at(std::uint32_t addr) const;  // the function or object holding addr
    const std::vector<Symbol>& symbols() const;

    const CpuStats& stats() const;
    // How long the core ran at each HCLK rate it had, and its cycles at that rate, in the
    // order the rates were first used.
    struct ClockUse {
        std::uint64_t hz = 0;
        Cycle time = 0;
        std::uint64_t cycles = 0;
    };
    std::vector<ClockUse> core_clock_use() const;
    // The core's clock, HCLK: its cycles since power-on (the count instruction timing, SysTick,
    // DWT CYCCNT and the profile use), and its rate now.
    std::uint64_t core_cycles() const;
    std::uint64_t core_hz() const;
    // HCLK runs at `hz` from time `when` on (at or after the last change, at or before the
    // core's own time): the core's cycles are charged at that period from then.
    void set_core_clock(std::uint64_t hz, Cycle when);
    // The processor goes to sleep (WFI, WFE, SLEEPONEXIT) with SCB_SCR.SLEEPDEEP set, at time
    // `when`: the board chooses the mode (Stop or Standby). While HCLK is stopped (0 Hz, as the
    // RCC has it in Stop) the core sleeps on without counting, and wakes only once HCLK runs
    // again and an interrupt or event is there for it.
    void on_deep_sleep(std::function<void(Cycle when)> fn);
    // Instructions executed per function (by symbol), for profiling. Needs each block's runs:
    // blocks that run on counted in the translated code count only their cycles and
    // instructions unless count_block_runs(true) was called before they ran (it makes the
    // translations of flash again); profile() throws std::logic_error when runs were missed.
    std::vector<std::pair<std::string, std::uint64_t>> profile() const;
    void count_block_runs(bool on);

    // Counts firmware stores (CPU writes to RAM, the exception frames included) that fall
    // outside every range [first, second) given here. An empty list ends the watch.
    void watch_stores(std::vector<std::pair<std::uint32_t, std::uint32_t>> allowed_ranges);
    std::uint64_t stores_outside() const;

    // The debug interface (cpu_debug.h): breakpoints, watchpoints, stepping, registers.
    CpuDebug& debug();

    // The processor's whole state between two runs: the engine's CPU (registers, banked
    // stack pointers, CONTROL, FPU), SRAM, and the core's own models and bookkeeping (clock,
    // NVIC, SCB, SysTick, DWT, sleep, pending fault, idle-loop watch). Restored only into
    // this same Cpu, and only while the flash holds what it held at the save. Throws
    // std::logic_error when the state cannot be taken or put back exactly.
    struct SavedState {
        std::shared_ptr<void> engine;  // the engine's context
        std::vector<std::uint8_t> sram;
        std::vector<std::uint8_t> fields;
        const void* owner = nullptr;
        std::uint64_t code_generation = 0;
        std::uint64_t blocks_generation = 0;
        std::size_t bytes() const { return sram.size() + fields.size() + 1024; }
    };
    void save_state(SavedState& out) const;
    void restore_state(const SavedState& in);

    struct Impl;  // the engine callbacks reach it; defined in cpu_impl.h, not part of the interface

private:
    std::unique_ptr<Impl> impl_;
    // Made on first use; removes its hooks before impl_ goes. Made and destroyed in
    // cpu_debug.cpp, which depends on this file and not the other way round.
    struct DebugDeleter {
        void operator()(CpuDebug* d) const;
    };
    std::unique_ptr<CpuDebug, DebugDeleter> debug_;
};

}  // namespace f401emu
