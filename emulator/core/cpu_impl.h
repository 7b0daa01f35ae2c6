// Internal state of the Cpu, shared by the files that implement it: cpu.cpp (set-up, image,
// debugger access), run_loop.cpp, engine_hooks.cpp, exceptions.cpp, idle_loop.cpp.
#pragma once

#include "cpu.h"
#include "block_cache.h"
#include "debug_blocks.h"
#include "elf_image.h"
#include "engine.h"
#include "exception_unit.h"
#include "exec_observer.h"
#include "idle_watcher.h"
#include "memory_map.h"
#include "nvic.h"
#include "store_watch.h"
#include "system_control_block.h"
#include "systick.h"
#include "thumb_decoder.h"

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace f401emu {

inline constexpr Cycle kBranchRefill = 2;


struct Cpu::Impl {
    Impl(Cpu& self, Scheduler& sched, MmioHandler& mmio);
    ~Impl();

    // --- set-up and memory (cpu.cpp) ---
    void map_memory();
    void load(const ElfImage& img, const std::string& path);
    void reset();
    std::uint8_t* host_ptr(std::uint32_t addr, std::size_t len);  // flash, alias or SRAM
    bool read_word(std::uint32_t addr, std::uint32_t& v);         // flash, alias or SRAM
    std::uint32_t reg(int id) const;
    // R0..R14 as they stand (between instructions, or in a hook): straight from the engine's
    // CPU object when its place is known, else through the engine's API.
    std::uint32_t core(unsigned n) const { return engine.core_regs != nullptr ? engine.core_regs[n] : reg(kCoreRegIds[n]); }
    // The engine's xPSR and CONTROL as its API gives them: straight from its CPU object when
    // their places are known.
    std::uint32_t xpsr_now() const { return engine.status.found() ? engine.status.xpsr() : reg(engine_reg::Xpsr); }
    std::uint32_t control_now() const { return engine.status.found() ? engine.status.control_reg() : reg(engine_reg::Control); }
    void set_reg(int id, std::uint32_t v);
    void invalidate_code(std::uint32_t addr, std::size_t len);

    // --- snapshots (cpu_snapshot.cpp) ---
    template <class Ar>
    void state(Ar& ar);
    std::uint64_t code_generation = 0;  // bumped whenever the flash's code changes

    // --- run loop (run_loop.cpp) ---
    StopReason run_until(Cycle limit);
    void handle_engine_error(int err);
    bool wake_from_sleep();
    void fail(StopReason why, std::string message);
    void request_stop();

    // --- engine callbacks (engine_hooks.cpp) ---
    void on_block(std::uint32_t addr, std::uint32_t size);
    Block& block_at(std::uint32_t addr, std::uint32_t size) { return blocks.at(addr, size); }
    std::uint32_t peripheral_read(std::uint32_t addr, unsigned size);
    void peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    std::uint32_t ppb_read(std::uint32_t addr, unsigned size);
    bool unprivileged_ppb(std::uint32_t addr, bool store);
    void ppb_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    // The SRAM bit-band alias (sram_bit_band.cpp).
    std::uint32_t sram_alias_read(std::uint32_t addr, unsigned size);
    void sram_alias_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    void serve_io_directly();  // peripheral accesses from the engine's helpers, once the core registers are known
    bool scs_read(std::uint32_t offset, unsigned size, std::uint32_t& v, Cycle now, bool debugger);
    bool scs_write(std::uint32_t offset, unsigned size, std::uint32_t v, Cycle now);
    bool end_block_at(const Block& b, unsigned instruction, bool must = false);
    void charge_block(std::uint32_t addr, std::uint32_t size, Block* known = nullptr);
    // The block's cost and what the core follows of it, as it starts.
    void charge(Block& b, std::uint32_t addr, std::uint32_t size)
    {
        ++stats.blocks;
        block_start = cycles;
        cycles += b.cycles;
        stats.instructions += b.instructions;
        ++b.runs;
        cur = &b;
        cursor = 0;
        cursor_uses = 0;
        prev_block = addr;
        next_seq = addr + size;
        if (b.lowers_sp) {
            note_sp(core(kRegSp) - b.sp_descent);
        }
        if (b.sp_unknown) {
            sp_reread = true;
        }
        if (b.sets_masks) {
            exc.masks_known = false;
        }
        if (observer != nullptr) [[unlikely]] {
            observer->block(b, b.observer_slot, block_start);
        }
        if (b.sends_event) {
            exc.event_register = true;
        }
    }
    // The usual block start, in one place: code in flash, nothing of a debugger's, nothing
    // pending, nothing falling due before the block's end, not the idle loop's head, no FP
    // instruction and no point where the block must end. Does what on_block() would do and
    // returns true; false leaves everything to on_block().
    bool plain_block_start(std::uint32_t addr, std::uint32_t size)
    {
        if (debug_stepping || sp_reread || checked_addr != 0 || limited_addr != 0 || failed || exc.candidate != 0 ||
            addr == idle.head || !memory_map::in_flash(addr)) {
            return false;
        }
        const Cycle start = addr != next_seq ? cycles + kBranchRefill : cycles;
        Block& b = block_at(addr, size);
        if (start >= slice_end || start + b.cycles > slice_end || b.check_at_start || !b.pends_after.empty() ||
            !b.learnt_pends.empty()) {
            return false;
        }
        cycles = start;
        idle.elsewhere(addr, b);
        charge(b, addr, size);
        return true;
    }
    unsigned block_end(const Block& b);
    bool wfe_completes(std::uint32_t addr, Block& b);
    void note_pend_by_access();
    Cycle begin_access(std::uint32_t addr, unsigned size, bool store);
    void end_access();
    std::uint32_t locate_access(std::uint32_t addr, unsigned size, bool store, Cycle& when);
    void on_interrupt(std::uint32_t intno);
    void resume_idle_loop();
    bool on_invalid_memory(int type, std::uint32_t addr, int size);
    bool note_system_memory_fetch(std::uint32_t addr);
    void on_ram_write(std::uint32_t addr, int size);
    void note_sp(std::uint32_t sp)
    {
        if (sp < stats.msp_lowest) {
            stats.msp_lowest = sp;
        }
    }

    // --- checks the engine does not make (access_checks.cpp) ---
    bool check_block(std::uint32_t addr, Block& b);
    void not_checked_in_it(const Block& b, unsigned insn, const char* what);
    bool fault_ahead(std::uint32_t addr, Block& b, unsigned insn, FaultKind kind);

    // --- debugger (cpu_debug.cpp) ---
    void debug_step_block(std::uint32_t addr);
    void debug_fault_entered(int exception, std::uint32_t fault_pc);

    void set_write_hook(bool on);
    void run_events();

    Cpu& self;
    Scheduler& sched;
    MmioHandler& mmio;
    Engine engine;

    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> sram;
    std::vector<LoadSegment> sram_image;  // segments placed in SRAM by the image
    SymbolTable symbols;
    std::string image_name;
    bool image_loaded = false;

    Nvic nvic;
    SystemControlBlock scb;
    SysTick systick;
    DebugBlocks debug_blocks;

    // Clock and current block.
    Cycle cycles = 0;          // CPU time at the start of the next block
    Cycle block_start = 0;
    Cycle slice_end = 0;
    Cycle limit = 0;
    std::uint32_t next_seq = 0;     // where the next block starts if no branch is taken
    std::uint32_t prev_block = 0;   // start of the block that ran last
    Block* cur = nullptr;
    unsigned cursor = 0;            // last access of `cur` attributed, and how often
    unsigned cursor_uses = 0;
    bool sp_reread = false;

    // Exceptions (exception_unit.h).
    ExceptionUnit exc{*this};

    // Blocks cut short where an interrupt may fall due.
    enum class Hook { None, Block, Interrupt } in_hook = Hook::None;
    bool left_block = false;             // jump_to() from a block hook: the block must be left
    std::uint32_t limited_addr = 0;   // a block limited to limited_size bytes comes next
    std::uint32_t limited_size = 0;
    // A block start already looked at from the exception-return hook (resume_idle_loop()):
    // when the engine enters that block next, it is only charged.
    std::uint32_t checked_addr = 0;
    std::uint32_t checked_size = 0;
    bool looking_ahead = false;  // on_block() called for the block the engine enters next
    // Without the engine patches: the instruction before which the instruction hook stops
    // the engine (see Engine::exact_hook).
    std::uint32_t stop_at = 0;
    std::uint32_t hook_block_addr = 0;  // the block whose hook runs
    void install_exact_hook();

    // Run control.
    bool running = false;
    bool stop_requested = false;
    bool failed = false;
    StopReason failed_why = StopReason::Halted;
    std::string failure;
    bool in_access = false;
    std::uint32_t access_pc = 0;
    bool resume_pc_valid = false;
    std::uint32_t resume_pc = 0;

    // Blocks.
    BlockCache blocks;

    // Idle (idle_watcher.h).
    IdleWatcher idle{*this};
    std::uint64_t epoch = 1;            // bumped by anything outside the CPU's own instructions

    // Stores.
    StoreWatch store_watch;



    CpuStats stats;
    TraceFn trace;
    ExecObserver* observer = nullptr;
    CpuDebug* debug = nullptr;   // set while a debug interface exists
    bool debug_stepping = false; // a debugger's single step is running
    bool unalign_trap = false;   // CCR.UNALIGN_TRP: every block is checked as it starts

    struct Lines : InterruptLines {
        Nvic* nvic = nullptr;
        void set_irq_level(int irq, bool level) override { nvic->set_irq_level(irq, level); }
    } lines;
    struct Bus : BusMaster {
        Impl* s = nullptr;
        bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override;
        bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override;
    } bus;
};

}  // namespace f401emu
