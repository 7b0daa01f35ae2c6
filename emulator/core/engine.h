// The engine adapter: the one way the core reaches the Unicorn engine. It opens the engine
// as a Cortex-M4, maps memory into it, adds and removes its hooks, reads and writes its
// registers, runs and stops it and saves its CPU context; and it holds the engine state the
// core keeps beside it: the hooks it added, the engine's CPU object as the engine patches
// found it (the core registers and status fields read straight from it), and the
// instruction hook that stands in for the patches without them. Only engine.cpp and
// engine_patches.cpp see the engine's own header; the numbers below are the engine's
// (engine.cpp checks each against that header when it compiles).
#pragma once

#include "engine_patches.h"

#include <cstdint>
#include <memory>
#include <vector>

struct uc_struct;  // the engine's own type

namespace f401emu {

// The engine's register numbers for an ARM M-profile core.
namespace engine_reg {
inline constexpr int R0 = 66;
inline constexpr int R1 = 67;
inline constexpr int R2 = 68;
inline constexpr int R3 = 69;
inline constexpr int R4 = 70;
inline constexpr int R5 = 71;
inline constexpr int R6 = 72;
inline constexpr int R7 = 73;
inline constexpr int R8 = 74;
inline constexpr int R9 = 75;
inline constexpr int R10 = 76;
inline constexpr int R11 = 77;
inline constexpr int R12 = 78;
inline constexpr int Sp = 12;
inline constexpr int Lr = 10;
inline constexpr int Pc = 11;
inline constexpr int Apsr = 1;
inline constexpr int ApsrNzcv = 2;
inline constexpr int ApsrG = 128;
inline constexpr int Xpsr = 120;
inline constexpr int Ipsr = 114;
inline constexpr int Msp = 115;
inline constexpr int Psp = 116;
inline constexpr int Control = 117;
inline constexpr int Primask = 123;
inline constexpr int Basepri = 124;
inline constexpr int Faultmask = 126;
inline constexpr int Fpscr = 6;
inline constexpr int S0 = 79;  // S0..S15 are S0 + n
inline constexpr int D0 = 14;  // D0..D15 are D0 + n
}  // namespace engine_reg

// The engine's kinds of memory access, as its memory hooks are told them.
namespace engine_mem {
inline constexpr int Read = 16;
inline constexpr int Write = 17;
inline constexpr int ReadUnmapped = 19;
inline constexpr int WriteUnmapped = 20;
inline constexpr int FetchUnmapped = 21;
inline constexpr int WriteProt = 22;
inline constexpr int ReadProt = 23;
inline constexpr int FetchProt = 24;
}  // namespace engine_mem

// What a run of the engine ended with.
namespace engine_err {
inline constexpr int Ok = 0;
inline constexpr int InvalidInstruction = 10;
inline constexpr int Exception = 21;
}  // namespace engine_err

// Engine R0..R15 (R13 = SP, R14 = LR, R15 = PC).
inline constexpr int kCoreRegIds[16] = {
    engine_reg::R0,  engine_reg::R1, engine_reg::R2, engine_reg::R3, engine_reg::R4,  engine_reg::R5,
    engine_reg::R6,  engine_reg::R7, engine_reg::R8, engine_reg::R9, engine_reg::R10, engine_reg::R11,
    engine_reg::R12, engine_reg::Sp, engine_reg::Lr, engine_reg::Pc,
};

// The engine's callbacks, as it calls them (the first argument is the engine itself).
using EngineCodeFn = void (*)(void* engine, std::uint64_t addr, std::uint32_t size, void* user);
using EngineInterruptFn = void (*)(void* engine, std::uint32_t intno, void* user);
using EngineMemFn = void (*)(void* engine, int type, std::uint64_t addr, int size, std::int64_t value, void* user);
using EngineInvalidFn = bool (*)(void* engine, int type, std::uint64_t addr, int size, std::int64_t value, void* user);
using EngineMmioReadFn = std::uint64_t (*)(void* engine, std::uint64_t offset, unsigned size, void* user);
using EngineMmioWriteFn = void (*)(void* engine, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);

class Engine {
public:
    using Hook = std::uintptr_t;

    // Opens the engine as a Cortex-M4 in Thumb M-profile mode; throws if it cannot.
    Engine();
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The engine itself, for the engine patches' look into its CPU object.
    void* handle() const { return uc_; }

    // Registers through the engine's API.
    std::uint32_t reg(int id) const;
    void set_reg(int id, std::uint32_t v);
    std::uint64_t reg64(int id) const;
    void set_reg64(int id, std::uint64_t v);
    void read_regs(const int* ids, void* const* values, int n) const;
    void write_regs(const int* ids, const void* const* values, int n);

    // Memory: host memory the engine reads and writes itself, or callbacks for a region.
    void map_host(std::uint32_t base, std::uint32_t size, bool writable, void* host, const char* what);
    void map_mmio(std::uint32_t base, std::uint32_t size, EngineMmioReadFn read, EngineMmioWriteFn write, void* user,
                  const char* what);

    // Hooks; `begin` > `end` covers every address. The first three throw if refused.
    Hook hook_blocks(EngineCodeFn fn, void* user);
    Hook hook_interrupts(EngineInterruptFn fn, void* user);
    Hook hook_invalid_memory(EngineInvalidFn fn, void* user);
    bool hook_code(EngineCodeFn fn, void* user, std::uint64_t begin, std::uint64_t end, Hook& out);
    bool hook_memory(bool reads, bool writes, EngineMemFn fn, void* user, std::uint64_t begin, std::uint64_t end,
                     Hook& out);
    void unhook(Hook h);

    // Drops the translations of code in [begin, end).
    void drop_translations(std::uint64_t begin, std::uint64_t end);

    // Runs from `pc` (with the Thumb bit) until stopped; an engine_err value.
    int run_from(std::uint32_t pc);
    // Runs the one instruction at `pc` (with the Thumb bit); an engine_err value.
    int step_from(std::uint32_t pc);
    // Lets the engine's own stores into [base, base + size) through, or refuses them again.
    bool set_writable(std::uint32_t base, std::uint32_t size, bool writable);
    void stop();
    static const char* error_text(int err);

    // The engine's CPU context, as plain data the engine gives and takes back.
    std::shared_ptr<void> save_context() const;  // throws if the engine cannot
    bool restore_context(const void* context);

    // --- engine state the core keeps beside the engine ---
    std::vector<Hook> hooks;  // block, interrupt and invalid-access hooks, for the engine's lifetime
    Hook write_hook = 0;      // the idle watch's store hook on SRAM
    bool write_hook_on = false;
    engine_patches::EngineCpu engine_cpu;
    std::uint32_t* core_regs = nullptr;   // R0..R15 in the engine's CPU object, once found
    engine_patches::EngineStatus status;  // xPSR and CONTROL there, found with core_regs
    bool core_regs_looked_for = false;
    // Without the engine patches the engine cannot be told to end a block early; instead an
    // instruction hook on all code stops the engine right before the instruction at
    // `stop_at` (the hook runs before the instruction, with the PC set to it), which keeps
    // interrupts and the FPU access check at the exact instruction. A stop asked for from a
    // block hook goes the same way, at the block's first instruction: with an instruction
    // hook present the engine no longer puts the PC back to a block's start when it leaves
    // the block before running any of it.
    Hook exact_hook = 0;
    bool exact_hook_on = false;
    bool want_exact_hook = false;  // the patches turned out unusable: install it between runs

private:
    ::uc_struct* uc_ = nullptr;
};

}  // namespace f401emu
