// Cpu::Impl, the core's parts put together and what joins them: the engine adapter (engine.h),
// the clock and block accounting (core_clock.h), the exception unit (exception_unit.h), run
// control (run_control.h) and the idle watcher (idle_watcher.h) beside the memories, the
// image's symbols, the NVIC, SCB, SysTick and debug blocks. Its own methods are the set-up
// and memory (cpu.cpp), the run loop (run_loop.cpp), the engine's callbacks and the
// peripheral access path (engine_hooks.cpp), the checks the engine does not make
// (access_checks.cpp), the SRAM bit-band alias (sram_bit_band.cpp), snapshots
// (cpu_snapshot.cpp) and the debugger's hooks into the run (cpu_debug.cpp).
#pragma once

#include "block_cache.h"
#include "core_clock.h"
#include "counted_blocks.h"
#include "cpu.h"
#include "debug_blocks.h"
#include "elf_image.h"
#include "engine.h"
#include "exception_unit.h"
#include "exec_observer.h"
#include "idle_watcher.h"
#include "memory_map.h"
#include "nvic.h"
#include "run_control.h"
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

struct Cpu::Impl {
    Impl(Cpu& self, Scheduler& sched, MmioHandler& mmio);
    ~Impl();

    // --- set-up and memory (cpu.cpp) ---
    void map_memory();
    void load(const ElfImage& img, const std::string& path);
    void reset(bool keep_sram = false);
    std::uint8_t* host_ptr(std::uint32_t addr, std::size_t len);  // flash, alias or SRAM
    bool read_word(std::uint32_t addr, std::uint32_t& v);         // flash, alias or SRAM
    std::uint32_t reg(int id) const;
    // R0..R14 as they stand (between instructions, or in a hook): straight from the engine's
    // CPU object when its place is known, else through the engine's API.
    std::uint32_t core(unsigned n) const
    {
        return engine.core_regs != nullptr ? engine.core_regs[n] : reg(kCoreRegIds[n]);
    }
    // The engine's xPSR and CONTROL as its API gives them: straight from its CPU object when
    // their places are known.
    std::uint32_t xpsr_now() const { return engine.status.found() ? engine.status.xpsr() : reg(engine_reg::Xpsr); }
    std::uint32_t control_now() const
    {
        return engine.status.found() ? engine.status.control_reg() : reg(engine_reg::Control);
    }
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

    // --- blocks counted in the translated code (cpu_counted.cpp, counted_blocks.h) ---
    CountedBlocks counted;
    void counted_setup(const void* block_callback);
    void counted_fold()
    {
        if (counted.armed) [[unlikely]] {
            fold_counted();
        }
    }
    void fold_counted();
    void counted_catch_up(std::int64_t budget);
    void count_block_runs(bool on);
    void counted_fold_at_block(std::uint32_t addr, std::uint32_t slot);
    // Gives the translated code its budget as the engine goes back to it (cpu_counted.cpp);
    // none (every block calls in) while the commonest reasons hold, looked at here first.
    void counted_arm()
    {
        if (!counted.counters) {
            return;
        }
        counted.counters->budget = -1;
        counted.armed = false;
        if (attention || observer != nullptr || !run.running || idle.head != 0) {
            return;
        }
        arm_counted();
    }
    void arm_counted();
    // After a counted block's call in: its charges brought up to date unless they are final.
    void counted_called_in(std::uint32_t slot)
    {
        const auto& k = *counted.counters;
        constexpr std::int64_t kCallIn = engine_patches::TranslatedCounters::kCallIn;
        if (counted.stuck[slot]) {
            return;
        }
        // Backwards it stays kCallIn while its idle backoff has run out (or it never had one).
        if (k.charges[slot] == kCallIn ||
            (k.back_charges[slot] == kCallIn && counted.slot_block[slot]->idle_retry_at > clock.cycles)) {
            counted_refresh(slot);
        }
    }
    // A counted block calls in: the clock brought up, the slot bound to its block. What the
    // core then does at the block start is its usual (counted_called_in() follows it).
    void counted_block_start(std::uint32_t addr, std::uint32_t size, std::uint32_t slot)
    {
        if (counted.armed) [[unlikely]] {
            counted_fold_at_block(addr, slot);
        }
        if (counted.slot_block[slot] == nullptr) [[unlikely]] {
            counted_bind(addr, size, slot);
        }
    }
    void counted_bind(std::uint32_t addr, std::uint32_t size, std::uint32_t slot);
    void counted_refresh(std::uint32_t slot);

    void counted_settle();   // the runs counted in the translated code into the blocks and stats
    void counted_discard();  // those runs dropped (the state they ran in was left)
    void counted_forget();   // settled, and every slot unbound: the decoded blocks are cleared
    void counted_block_changed(const Block& b);
    void clear_blocks();
    // A call of the engine into the core from inside a block: the clock is brought up to date
    // as it starts, and the translated code gets a new budget as it returns.
    struct EngineCall {
        explicit EngineCall(Impl& s) : s_(s) { s_.counted_fold(); }
        ~EngineCall() { s_.counted_arm(); }
        EngineCall(const EngineCall&) = delete;
        EngineCall& operator=(const EngineCall&) = delete;
        Impl& s_;
    };

    // --- engine callbacks (engine_hooks.cpp) ---
    void on_block(std::uint32_t addr, std::uint32_t size);
    Block& block_at(std::uint32_t addr, std::uint32_t size) { return clock.blocks.at(addr, size); }
    std::uint32_t peripheral_read(std::uint32_t addr, unsigned size);
    void peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value);
    void device_write_error(std::uint32_t addr, unsigned size);  // bus_errors.cpp
    void complete_flash_store();                                 // flash_stores.cpp
    static void on_flash_write(void* engine, int type, std::uint64_t addr, int size, std::int64_t value, void* user);
    // A store into flash stopped the engine at its instruction (see flash_stores.cpp).
    struct FlashStep {
        bool pending = false;
        bool active = false;
        std::uint32_t pc = 0;  // the store instruction
        struct Store {
            std::uint32_t addr;
            unsigned size;
            std::uint32_t value;
            std::uint8_t before[8];
        };
        std::vector<Store> stores;
    } flash_step;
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
        clock.start_block(b, addr, size);
        if (b.follows_sp_or_masks) [[unlikely]] {
            if (b.lowers_sp) {
                clock.note_sp(core(kRegSp) - b.sp_descent);
            }
            if (b.sp_unknown) {
                clock.sp_reread = true;
                attention = true;
            }
            if (b.sets_masks) {
                exc.masks_known = false;
            }
        }
        if (observer != nullptr) [[unlikely]] {
            observer->block(b, b.observer_slot, clock.block_start);
        }
        if (b.sends_event) [[unlikely]] {
            exc.event_register = true;
        }
    }
    // Whether a block start needs more than plain_block_start() does: a debugger's step, the
    // SP to read again, a block start looked at or limited ahead, a failure, an exception
    // that would pre-empt. Kept in `attention`, which is set wherever one of them may become
    // true and recomputed after each block start that on_block() handled.
    bool needs_attention() const
    {
        return run.debug_stepping || clock.sp_reread || clock.checked_addr != 0 || clock.limited_addr != 0 ||
               run.failed || exc.candidate != 0;
    }
    void update_attention() { attention = needs_attention(); }
    // The usual block start, in one place: code in flash, nothing needing attention, nothing
    // falling due before the block's end, not the idle loop's head, no FP instruction and no
    // point where the block must end (Block::plain). Does what on_block() would do and
    // returns true; false leaves everything to on_block().
    [[gnu::always_inline]] bool plain_block_start(std::uint32_t addr, std::uint32_t size)
    {
        if (attention || addr == idle.head || !memory_map::in_flash(addr)) {
            return false;
        }
        Block& b = clock.blocks.in_flash(addr, size);
        const Cycle start = clock.cycles + (addr != clock.next_seq ? kBranchRefill : 0);
        // (A block costs at least a cycle: this is also start < slice_end.)
        if (start + b.cycles > clock.slice_end || !b.plain) {
            return false;
        }
        clock.cycles = start;
        // The idle watch has nothing to do for a forward jump while no loop is watched, nor
        // while one is for a forward jump in a block that neither loads, stores nor changes
        // the masks, as long as the pass is not too long.
        // (A backward jump is one to a block start no later than the last, unless the block
        // waits out its idle-watch backoff.)
        if ((addr <= clock.prev_block && clock.cycles >= b.idle_retry_at) ||
            (idle.head != 0 && (b.idle_notes || clock.cycles - idle.since > IdleWatch::kMaxPassCycles))) {
            idle.elsewhere(addr, b);
        }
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

    // --- checks the engine does not make (access_checks.cpp) ---
    bool check_block(std::uint32_t addr, Block& b);
    void not_checked_in_it(const Block& b, unsigned insn, const char* what);
    bool fault_ahead(std::uint32_t addr, Block& b, unsigned insn, FaultKind kind);

    // --- debugger (cpu_debug.cpp) ---
    void debug_step_block(std::uint32_t addr);
    void debug_fault_entered(int exception, std::uint32_t fault_pc);

    void set_write_hook(bool on);  // the store watch's (cpu.cpp)
    void install_exact_hook();     // without the engine patches (cpu.cpp)
    void run_events();
    void set_core_clock(std::uint64_t hz, Cycle when);
    bool sleep_with_clock_stopped();
    std::function<void(Cycle)> deep_sleep;
    std::function<void()> system_reset_request;  // AIRCR.SYSRESETREQ
    std::function<void()> pending_reset;         // run when the engine has stopped
    bool stop_at_reset = false;
    bool in_run = false;  // inside run_until() (a reset waits for the engine to stop)
    bool take_pending_reset();
    bool deep_sleep_seen = false;  // the current sleep's SLEEPDEEP has been told to the board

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

    bool attention = true;              // see needs_attention()
    CoreClock clock;                    // core_clock.h
    ExceptionUnit exc{*this};           // exception_unit.h
    RunControl run{engine, attention};  // run_control.h
    IdleWatcher idle{*this};            // idle_watcher.h
    std::uint64_t epoch = 1;            // bumped by anything outside the CPU's own instructions

    StoreWatch store_watch;
    TraceFn trace;
    ExecObserver* observer = nullptr;
    CpuDebug* debug = nullptr;  // set while a debug interface exists
    bool unalign_trap = false;  // CCR.UNALIGN_TRP: every block is checked as it starts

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
