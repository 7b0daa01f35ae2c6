// Where the core reaches into the Unicorn engine below its API (engine_patches.cpp says why,
// for each). Built with F401_ENGINE_PATCHES (the default); without it, on an engine version
// they were not read from, or when switched off at run time (engine_mode.h),
// every function here reports itself unavailable and the core takes the engine's public
// paths: slower, and just as exact (cpu.cpp, the instruction hook).
#pragma once

#include "engine_mode.h"
#include "translated_count.h"

#include <cstddef>
#include <cstdint>

namespace f401emu::engine_patches {

// The engine's own CPU object for one core, learnt the first time that core's engine
// translates code (which happens only inside a run).
struct EngineCpu {
    void* state = nullptr;
    // How many bytes of it may be read: the engine allocates the object whole, so the
    // allocator knows where it ends. Whatever lies after it is some other allocation, or no
    // memory at all, so no search for a field goes past this.
    std::size_t state_size = 0;
    bool unusable = false;  // its layout was not the one expected, or a limit did not take
    // The RAM the CPU stores to (whole pages), made directly writable in the engine's TLB
    // while no store hook is set and no code has been translated outside flash.
    const std::uint8_t* ram_host = nullptr;  // the core's buffer the engine maps there
    std::uint32_t ram_base = 0;
    std::uint32_t ram_size = 0;
    int store_hooks = 0;
    bool code_outside_flash = false;
    // Loads and stores of the peripheral and private peripheral bus regions, served straight
    // from the engine's load and store helpers (engine_patches.cpp, 4.). Set by the core once
    // it has found the engine's registers; `env` is where they open.
    const void* env = nullptr;
    std::uint32_t (*io_read)(void* owner, std::uint32_t addr, unsigned size) = nullptr;
    void (*io_write)(void* owner, std::uint32_t addr, unsigned size, std::uint32_t value) = nullptr;
    void* io_owner = nullptr;
    int data_watches = 0;  // the debugger's memory hooks: while one is set, accesses go the engine's way
    // Counting in the translated code (translated_count.h): the counters, once the core has
    // given them; the core's block-hook function, by which the engine's call to it is known;
    // the engine's code generator, learnt at the first block it generates; the slots given
    // out; and the constants of the block being translated that its size goes into.
    TranslatedCounters* counters = nullptr;
    const void* block_callback = nullptr;
    void* codegen = nullptr;
    std::uint32_t slots_used = 1;
    bool count_runs = false;  // each block's runs counted too (translations made from then on)
    struct SizePatch {
        void* size_from = nullptr;  // the engine's constant, which it sets to the block's size
        void* size_to = nullptr;    // the call's size argument (with the slot)
        void* end = nullptr;        // the block's end address
        std::uint32_t pc = 0;
        std::uint32_t slot = 0;
    } patch;
};

// The core whose run is on this thread (RunScope), or null.
EngineCpu* running_cpu();

// Whether blocks may be counted in the translated code: the patches in use, no fault asked
// for (F401EMU_ENGINE_FAULT=counting) and no check of it failed.
bool counting_allowed();
// A check of the engine's intermediate code failed: said once on stderr; no block is counted
// from then on (the blocks counted so far call the core at every start).
void refuse_counting(const char* what);

// While one lives, translations on this thread belong to `cpu`.
class RunScope {
public:
    explicit RunScope(EngineCpu& cpu);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;

private:
    EngineCpu* outer_;
};

// Makes the next block the engine enters hold at most `instructions` instructions (the
// engine keeps such a block apart from the full one, so each is translated once). False if
// this engine cannot be told so.
bool limit_next_block(EngineCpu& cpu, unsigned instructions);

// Leaves the block the engine is in (from a block hook) for the PC in the CPU object's R15,
// without returning to the run loop: the engine looks up the block there and goes on. Only
// when find_core_registers() found the registers.
[[noreturn]] void leave_block(EngineCpu& cpu);

// The engine's R0..R15 as an array, once the CPU object is known: found by writing marks
// into R0..R12 through the API and looking for them in the CPU object (the engine keeps
// them there between instructions, which is where its own register API reads them). Called
// outside a run; null if not found. R15 is not kept current inside a block.
std::uint32_t* find_core_registers(EngineCpu& cpu, void* engine);  // Engine::handle()

// The engine's status fields in its CPU object: the flags, Thumb and IT state and exception
// number that make up its xPSR, and the two words its CONTROL is read from. Written only the
// way the engine's own API writes them, which derives nothing else from them.
struct EngineStatus {
    std::uint32_t* nf = nullptr;  // N in bit 31
    std::uint32_t* zf = nullptr;  // zero when Z is set
    std::uint32_t* cf = nullptr;  // 0 or 1
    std::uint32_t* vf = nullptr;  // V in bit 31
    std::uint32_t* qf = nullptr;  // 0 or 1
    std::uint32_t* ge = nullptr;  // GE[3:0]
    std::uint32_t* thumb = nullptr;
    std::uint32_t* condexec = nullptr;  // IT[7:0]
    std::uint32_t* exception = nullptr;
    std::uint32_t* control = nullptr;     // nPRIV, SPSEL
    std::uint32_t* control_fp = nullptr;  // FPCA (bit 2) is kept in another word
    bool found() const { return control_fp != nullptr; }
    // The same values as the engine's API gives for UC_ARM_REG_XPSR and UC_ARM_REG_CONTROL.
    std::uint32_t xpsr() const
    {
        return (*nf & 0x80000000u) | (*zf == 0 ? 0x40000000u : 0u) | ((*cf & 1u) << 29) | ((*vf & 0x80000000u) >> 3) |
               ((*qf & 1u) << 27) | ((*thumb & 1u) << 24) | ((*condexec & 3u) << 25) | ((*condexec & 0xFCu) << 8) |
               ((*ge & 0xFu) << 16) | (*exception & 0x1FFu);
    }
    std::uint32_t control_reg() const { return (*control & ~4u) | (*control_fp & 4u); }

    // Direct writes, as the engine's API makes them. The exception number only while the
    // main stack serves both modes (SPSEL clear): the engine's write would otherwise swap
    // the stack pointers, which these do not.
    bool writable() const { return found() && (*control & 2u) == 0; }
    void write_ipsr(std::uint32_t exc) { *exception = exc & 0x1FFu; }
    // Flags, Q, GE, Thumb, IT state and exception number (the engine's own xPSR write leaves
    // GE alone: its API writes them apart).
    void write_xpsr(std::uint32_t v)
    {
        *ge = (v >> 16) & 0xFu;
        *nf = v;
        *zf = ~v & 0x40000000u;
        *cf = (v >> 29) & 1u;
        *vf = (v << 3) & 0x80000000u;
        *qf = (v >> 27) & 1u;
        *thumb = (v >> 24) & 1u;
        *condexec = ((v >> 25) & 3u) | ((v >> 8) & 0xFCu);
        write_ipsr(v);
    }
    // CONTROL.FPCA (SFPA beside it is the security extension's, never set on this core).
    void write_fpca(bool on) { *control_fp = on ? (*control_fp | 4u) : (*control_fp & ~4u); }
};

// Finds the status fields by writing values through the API and seeing which words of the
// CPU object change, then checks that reading them gives the API's values for a set of
// xPSR and CONTROL values, and that the direct writes give what the API then reads back;
// everything is put back. Called outside a run, once the core registers are known; `out`
// stays empty (found() false) when a field is not found or a check fails.
void find_status_fields(EngineCpu& cpu, void* engine, EngineStatus& out);

// The engine has translated code outside flash: from now on stores to RAM must look for
// translated code to throw away.
void note_code_outside_flash(EngineCpu& cpu);

// A hook on memory writes was added (+1) or removed (-1) on this core's engine. While one is
// set, every store takes the engine's slow path, where the engine calls the hooks.
void store_hooks_changed(EngineCpu& cpu, int delta);

// Called once before the first engine opens: decides whether the patches are used, from the
// build, the engine's version and the run-time choice (engine_mode.h).
void check_engine_version();

// The check of the engine's CPU object at its first translation, as the patches rely on it:
// the core and thread counts (one each) open it, and the limit of the next block holds "none"
// (all ones) at byte 24. `size` is how many bytes of it may be read.
bool cpu_state_layout_ok(const void* state, std::size_t size);

// The extent of a block the engine allocated with the C library's allocator (as this engine
// version allocates its CPU object): at least the size it asked for.
std::size_t allocated_size(const void* block);

// Where the `n` words `words` lie in the first `size` bytes of `object`, at a word boundary;
// null if not there. Reads nothing at or past `size`.
const std::uint32_t* find_words(const void* object, std::size_t size, const std::uint32_t* words, std::size_t n);

// The index of the one word that holds `want_a` in `before` and `want_b` in `now` (both
// `count` words); -1 if none or more than one does.
std::ptrdiff_t the_changed_word(const std::uint32_t* before, const std::uint32_t* now, std::size_t count,
                                std::uint32_t want_a, std::uint32_t want_b);

// The CPU object failed a check during a run; said once on stderr, and in engine_mode().
void note_layout_refused(const char* what);

// An engine was opened or closed: what is remembered of engines' memory maps is forgotten.
void engine_maps_changed();

}  // namespace f401emu::engine_patches
