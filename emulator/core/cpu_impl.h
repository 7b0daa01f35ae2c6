// Internal state of the Cpu, shared by the files that implement it: cpu.cpp (set-up, image,
// debugger access), run_loop.cpp, engine_hooks.cpp, exceptions.cpp, idle_loop.cpp.
#pragma once

#include "cpu.h"
#include "block_cache.h"
#include "debug_blocks.h"
#include "elf_image.h"
#include "engine_patches.h"
#include "exec_observer.h"
#include "memory_map.h"
#include "nvic.h"
#include "store_watch.h"
#include "system_control_block.h"
#include "systick.h"
#include "thumb_decoder.h"
#include "sim/time_units.h"

#include <unicorn/unicorn.h>

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace f401emu {

inline constexpr Cycle kBranchRefill = 2;

// Engine register ids of R0..R15 (R13 = SP, R14 = LR, R15 = PC).
inline constexpr int kCoreRegIds[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC,
};
inline constexpr Cycle kExceptionEntryCycles = 12;
inline constexpr Cycle kExceptionReturnCycles = 10;
inline constexpr Cycle kTailChainCycles = 6;

// The idle-loop watch: a loop head seen again with the same registers, the same RAM and
// nothing read that could have changed means the loop would go round unchanged until the
// next event. RAM is checked without store hooks: a pass may only store at known offsets
// from SP, and the bytes it stored are compared with their contents one pass earlier.
struct IdleWatch {
    static constexpr int kRegs = 16;  // R0..R12, SP, LR, xPSR
    static constexpr std::size_t kMaxRanges = 32;
    static constexpr int kMaxMisses = 4;
    using Range = std::pair<std::uint32_t, std::uint32_t>;  // [first, second)

    std::uint32_t head = 0;           // 0: not watching
    std::uint32_t head_size = 0;      // the head's block, when the loop was last found idle
    int ipsr = 0;                     // the exception (or thread mode) the loop runs in
    std::uint32_t other = 0;          // a loop closing elsewhere since the head was passed
    Cycle since = 0;                  // when the head was last passed
    std::uint64_t epoch = 0;
    std::array<std::uint32_t, kRegs> regs{};
    std::array<std::uint32_t, kRegs> now{};  // scratch for the registers at this visit
    bool dirty = false;               // a peripheral write, an unstable read, a store elsewhere, CPS/MSR
    bool pass_ran = false;            // the head ran since the last jump: the pass's reads are real
    int misses = 0;
    std::vector<Range> stores;        // what this pass stored
    std::vector<Range> ref_stores;    // what the pass before stored ...
    std::vector<std::uint8_t> ref_bytes;  // ... and those bytes as this pass found them

    // What this pass read, so that a pass found idle can be trusted to be idle again after an
    // interrupt or an event that changed none of it (its registers, the RAM it loads, the RAM
    // it stores, the stable peripheral registers it reads) without running it once more.
    // Reads of stable registers (MmioHandler::mmio_read_is_stable) go with their values: such
    // a register changes only at an event or by a write, and the board can say its value
    // again without reading it as the program does (mmio_peek). Not for passes that make any
    // other peripheral read.
    struct PeripheralRead {
        std::uint32_t addr;
        unsigned size;
        std::uint32_t value;
    };
    static constexpr std::size_t kMaxPeripheralReads = 8;
    std::vector<Range> loads;
    std::vector<PeripheralRead> peripheral_reads;
    bool loads_unknown = false;
    bool read_peripheral = false;     // a read whose value cannot be told again
    bool proven = false;              // the last pass was idle and its reads are known
    std::vector<Range> proven_loads;
    std::vector<std::uint8_t> proven_bytes;
    std::vector<PeripheralRead> proven_reads;
};

struct PendingFault {
    bool valid = false;
    FaultKind kind = FaultKind::DataBusError;
    std::uint32_t addr = 0;
    std::uint32_t pc = 0;
};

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
    std::uint32_t core(unsigned n) const { return core_regs != nullptr ? core_regs[n] : reg(kCoreRegIds[n]); }
    // The engine's xPSR and CONTROL as its API gives them: straight from its CPU object when
    // their places are known.
    std::uint32_t xpsr_now() const { return status.found() ? status.xpsr() : reg(UC_ARM_REG_XPSR); }
    std::uint32_t control_now() const { return status.found() ? status.control_reg() : reg(UC_ARM_REG_CONTROL); }
    void set_reg(int id, std::uint32_t v);
    void invalidate_code(std::uint32_t addr, std::size_t len);

    // --- snapshots (cpu_snapshot.cpp) ---
    template <class Ar>
    void state(Ar& ar);
    std::uint64_t code_generation = 0;  // bumped whenever the flash's code changes

    // --- run loop (run_loop.cpp) ---
    StopReason run_until(Cycle limit);
    void handle_engine_error(uc_err err);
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
    void serve_io_directly();  // peripheral accesses from the engine's helpers, once core_regs is known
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
            masks_known = false;
        }
        if (observer != nullptr) [[unlikely]] {
            observer->block(b, b.observer_slot, block_start);
        }
        if (b.sends_event) {
            event_register = true;
        }
    }
    // The usual block start, in one place: code in flash, nothing of a debugger's, nothing
    // pending, nothing falling due before the block's end, not the idle loop's head, no FP
    // instruction and no point where the block must end. Does what on_block() would do and
    // returns true; false leaves everything to on_block().
    bool plain_block_start(std::uint32_t addr, std::uint32_t size)
    {
        if (debug_stepping || sp_reread || checked_addr != 0 || limited_addr != 0 || failed || candidate != 0 ||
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
        idle_elsewhere(addr, b);
        charge(b, addr, size);
        return true;
    }
    unsigned block_end(const Block& b);
    bool wfe_completes(std::uint32_t addr, Block& b);
    bool fpu_granted();
    void lazy_fp_save();
    void note_pend_by_access();
    Cycle begin_access(std::uint32_t addr, unsigned size, bool store);
    void end_access();
    std::uint32_t locate_access(std::uint32_t addr, unsigned size, bool store, Cycle& when);
    void on_interrupt(std::uint32_t intno);
    void resume_idle_loop();
    bool on_invalid_memory(uc_mem_type type, std::uint32_t addr, int size);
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

    // --- exceptions (exceptions.cpp) ---
    void nvic_changed();
    void read_masks();
    int execution_priority();
    bool try_take_interrupt(std::uint32_t return_addr);
    bool enter_exception(int exc, std::uint32_t return_addr, bool tail_chain, std::uint32_t exc_return = 0,
                         bool outside_it_only = false);
    void exception_return(std::uint32_t exc_return);
    void take_fault(FaultKind kind, std::uint32_t addr, std::uint32_t pc);
    void save_fp_registers(std::uint32_t at);
    void restore_fp_registers(std::uint32_t at);
    void supervisor_call(std::uint32_t return_addr);
    void account_context();
    void lockup(const std::string& why);
    int stacking_failed(int exc, std::uint32_t sp);
    void invalid_return(int returning, std::uint32_t exc_return);
    void set_engine_mode(std::uint32_t exc, std::uint32_t control, std::uint32_t msp, std::uint32_t psp,
                         bool keep_msp, bool keep_psp);
    std::uint32_t engine_psp();
    void rebuild_engine_flags();
    void redirect(std::uint32_t pc);
    // The next instruction is at `pc`. From a hook of the engine, without the engine's return
    // to the run loop that an API write of the PC costs (see engine_patches::leave_block).
    void jump_to(std::uint32_t pc);

    // --- idle fast-forward (idle_loop.cpp) ---
    // True when the clock jumped to the next event: look again at this block.
    bool idle_at_block(std::uint32_t addr, Block& b)
    {
        if (addr == idle.head && addr != 0) {
            return idle_at_head(b);
        }
        idle_elsewhere(addr, b);
        return false;
    }
    bool idle_at_head(Block& b);
    void idle_elsewhere(std::uint32_t addr, Block& b);
    void idle_watch(std::uint32_t head, Block& b);
    void idle_note_block(const Block& b);
    void idle_note_loads(const Block& b);
    void idle_new_pass();
    bool idle_still_proven() const;
    bool idle_jump(Block& b, Cycle from);
    void idle_reference(const std::array<std::uint32_t, IdleWatch::kRegs>& regs, bool keep_places);
    bool idle_unchanged() const;
    void idle_stop();
    void read_idle_regs(std::array<std::uint32_t, IdleWatch::kRegs>& out) const;

    void set_write_hook(bool on);
    void run_events();

    Cpu& self;
    Scheduler& sched;
    MmioHandler& mmio;
    uc_engine* uc = nullptr;
    std::vector<uc_hook> hooks;
    uc_hook write_hook = 0;
    bool write_hook_on = false;

    std::vector<std::uint8_t> flash;
    std::vector<std::uint8_t> sram;
    std::vector<LoadSegment> sram_image;  // segments placed in SRAM by the image
    SymbolTable symbols;
    std::string image_name;
    bool image_loaded = false;

    Nvic nvic;
    SystemControlBlock scb;
    // The core's clock, HCLK: the core counts its own cycles (`cycles`, the slice end and the
    // limit below); this converts them to and from the board's time.
    ClockDomain hclk;
    Cycle time_of(Cycle core_cycles) const { return hclk.time_of(core_cycles); }
    Cycle cycle_of(Cycle time) const { return hclk.cycles_reaching(time); }
    SysTick systick;
    DebugBlocks debug_blocks;

    // Clock and current block, in core cycles.
    Cycle cycles = 0;          // CPU time at the start of the next block
    Cycle block_start = 0;
    Cycle slice_end = 0;
    Cycle limit = 0;
    Cycle limit_time = 0;      // the limit as the board's time
    void set_core_clock(std::uint64_t hz, Cycle when);
    std::uint32_t next_seq = 0;     // where the next block starts if no branch is taken
    std::uint32_t prev_block = 0;   // start of the block that ran last
    Block* cur = nullptr;
    unsigned cursor = 0;            // last access of `cur` attributed, and how often
    unsigned cursor_uses = 0;
    bool sp_reread = false;

    // Exceptions.
    std::vector<int> active_stack;
    int ipsr = 0;
    int candidate = 0;         // pending exception that beats the running priority (masks aside)
    bool masks_known = false;  // masks[] holds PRIMASK, BASEPRI, FAULTMASK
    std::uint32_t masks[3] = {0, 0, 0};
    Cycle context_since = 0;
    bool sleeping = false;     // WFI/WFE: waiting for an interrupt
    bool sleeping_wfe = false; // ... in WFE: for an event
    bool event_register = false;  // set by SEV, exception entry and return, a pend with SEVONPEND
    std::uint64_t pends_seen = 0;
    PendingFault fault;
    bool exc_return_pending = false;
    std::uint32_t exc_return_value = 0;

    // Blocks cut short where an interrupt may fall due.
    engine_patches::EngineCpu engine_cpu;
    std::uint32_t* core_regs = nullptr;  // see core()
    engine_patches::EngineStatus status;  // see xpsr_now(), found with core_regs
    bool core_regs_looked_for = false;
    enum class Hook { None, Block, Interrupt } in_hook = Hook::None;
    bool left_block = false;             // jump_to() from a block hook: the block must be left
    std::uint32_t limited_addr = 0;   // a block limited to limited_size bytes comes next
    std::uint32_t limited_size = 0;
    // A block start already looked at from the exception-return hook (resume_idle_loop()):
    // when the engine enters that block next, it is only charged.
    std::uint32_t checked_addr = 0;
    std::uint32_t checked_size = 0;
    bool looking_ahead = false;  // on_block() called for the block the engine enters next
    // Without the engine patches the engine cannot be told to end a block early; instead an
    // instruction hook on all code stops the engine right before the instruction at
    // `stop_at` (the hook runs before the instruction, with the PC set to it), which keeps
    // interrupts and the FPU access check at the exact instruction. A stop asked for from a
    // block hook goes the same way, at the block's first instruction: with an instruction
    // hook present the engine no longer puts the PC back to a block's start when it leaves
    // the block before running any of it.
    uc_hook exact_hook = 0;
    bool exact_hook_on = false;
    bool want_exact_hook = false;  // the patches turned out unusable: install it between runs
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

    // Idle.
    IdleWatch idle;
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
