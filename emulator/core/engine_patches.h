// Where the core reaches into the Unicorn engine below its API (engine_patches.cpp says why,
// for each). Built with F401_ENGINE_PATCHES (the default); without it every function here
// reports itself unavailable and the core takes the engine's slower public paths.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

namespace f401emu::engine_patches {

// The engine's own CPU object for one core, learnt the first time that core's engine
// translates code (which happens only inside a run).
struct EngineCpu {
    void* state = nullptr;
    bool unusable = false;  // its layout was not the one expected, or a limit did not take
    // The RAM the CPU stores to (whole pages), made directly writable in the engine's TLB
    // while no store hook is set and no code has been translated outside flash.
    const std::uint8_t* ram_host = nullptr;  // the core's buffer the engine maps there
    std::uint32_t ram_base = 0;
    std::uint32_t ram_size = 0;
    int store_hooks = 0;
    bool code_outside_flash = false;
};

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
std::uint32_t* find_core_registers(EngineCpu& cpu, uc_engine* uc);

// The engine has translated code outside flash: from now on stores to RAM must look for
// translated code to throw away.
void note_code_outside_flash(EngineCpu& cpu);

// A hook on memory writes was added (+1) or removed (-1) on this core's engine. While one is
// set, every store takes the engine's slow path, where the engine calls the hooks.
void store_hooks_changed(EngineCpu& cpu, int delta);

// Called once before the first engine opens.
void check_engine_version();

// An engine was opened or closed: what is remembered of engines' memory maps is forgotten.
void engine_maps_changed();

}  // namespace f401emu::engine_patches
