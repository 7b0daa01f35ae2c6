// The engine-internal functions that the core replaces or reaches, and why. All of them are
// checked against the engine version they were read from (Debian's Unicorn 2.0.1) and hand
// over to the engine's own code otherwise. The engine calls them through its dynamic symbol
// table, so definitions in the program take their place.
//
// 1. RAM stores. Every store the CPU makes to RAM takes the engine's "not dirty" slow path:
//    this engine build keeps no dirty-page bits, so no RAM page ever becomes directly
//    writable in its TLB. On that path the engine first takes a collection of page locks, a
//    tree allocated and freed for each store, then looks for translated code in the page to
//    throw away. The engine runs one CPU on one thread, so the locks guard nothing; and the
//    only RAM the CPU can store to is SRAM (flash and its alias are mapped read-only), where
//    no code has been translated until the CPU has run code outside flash, so until then the
//    search finds nothing. Together that is most of the cost of a store.
//
// 2. Blocks that end where an interrupt falls due. The engine takes nothing between the
//    instructions of a translated block, and its public way to stop at an address (`until`)
//    translates the block again at every use. Its CPU object has a field that limits the
//    instruction count of the next block it enters, and it keeps blocks so limited apart
//    from the full ones. The field is found by its place in the CPU object that the engine
//    passes to its translator, and the place is checked against the values it must hold.
#include "engine_patches.h"

#include <unicorn/unicorn.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#ifndef F401_ENGINE_PATCHES
#define F401_ENGINE_PATCHES 1
#endif

#if F401_ENGINE_PATCHES
#include <dlfcn.h>
#endif

namespace f401emu::engine_patches {
namespace {

// Set before the first engine opens (no engine calls these earlier); a plain flag, as the
// store functions run on every store.
bool engine_checked_flag = false;
std::atomic<bool> code_outside_flash{false};
thread_local EngineCpu* running = nullptr;

// CPUState of Unicorn 2.0.1 on a 64-bit host: nr_cores and nr_threads (both 1) open it, and
// cflags_next_tb (-1 when no limit is set) lies at byte 24.
constexpr std::size_t kNrCores = 0;
constexpr std::size_t kNrThreads = 4;
constexpr std::size_t kCflagsNextTb = 24;
constexpr std::uint32_t kCountMask = 0x1FF;  // CF_COUNT_MASK: the instruction limit

std::uint32_t field(const void* state, std::size_t at)
{
    std::uint32_t v = 0;
    std::memcpy(&v, static_cast<const char*>(state) + at, 4);
    return v;
}

#if F401_ENGINE_PATCHES
char no_page_locks;  // what the engine gets for a collection of pages it does not lock

template <class Fn>
Fn engine_own(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}
#endif

}  // namespace

void check_engine_version()
{
    const unsigned v = uc_version(nullptr, nullptr);
    engine_checked_flag = (v >> 24) == 2 && ((v >> 16) & 0xFF) == 0 && sizeof(void*) == 8 && F401_ENGINE_PATCHES;
}

RunScope::RunScope(EngineCpu& cpu) : outer_(running) { running = &cpu; }

RunScope::~RunScope() { running = outer_; }

bool limit_next_block(EngineCpu& cpu, unsigned instructions)
{
    if (!engine_checked_flag || cpu.state == nullptr || cpu.unusable || instructions == 0 ||
        instructions > kCountMask) {
        return false;
    }
    const std::uint32_t v = instructions;
    std::memcpy(static_cast<char*>(cpu.state) + kCflagsNextTb, &v, 4);
    return true;
}

void note_code_outside_flash() { code_outside_flash.store(true, std::memory_order_relaxed); }

}  // namespace f401emu::engine_patches

#if F401_ENGINE_PATCHES
namespace ep = f401emu::engine_patches;

extern "C" {
struct page_collection;

__attribute__((visibility("default"))) page_collection* page_collection_lock_arm(void* uc, std::uint64_t start,
                                                                                std::uint64_t end)
{
    if (!ep::engine_checked_flag) {
        using Fn = page_collection* (*)(void*, std::uint64_t, std::uint64_t);
        static const Fn real = ep::engine_own<Fn>("page_collection_lock_arm");
        return real(uc, start, end);
    }
    return reinterpret_cast<page_collection*>(&ep::no_page_locks);
}

__attribute__((visibility("default"))) void page_collection_unlock_arm(page_collection* set)
{
    if (!ep::engine_checked_flag) {
        using Fn = void (*)(page_collection*);
        static const Fn real = ep::engine_own<Fn>("page_collection_unlock_arm");
        real(set);
    }
}

__attribute__((visibility("default"))) void tb_invalidate_phys_page_fast_arm(void* uc, page_collection* pages,
                                                                            std::uint64_t start, int len,
                                                                            std::uintptr_t retaddr)
{
    if (ep::engine_checked_flag && !ep::code_outside_flash.load(std::memory_order_relaxed)) {
        return;
    }
    using Fn = void (*)(void*, page_collection*, std::uint64_t, int, std::uintptr_t);
    static const Fn real = ep::engine_own<Fn>("tb_invalidate_phys_page_fast_arm");
    real(uc, pages, start, len, retaddr);
}

// The translator: called with the CPU object whenever a block is translated. Target
// addresses are passed in full registers whatever their width, so they go through as such.
__attribute__((visibility("default"))) void* tb_gen_code_arm(void* cpu, std::uintptr_t pc, std::uintptr_t cs_base,
                                                            std::uint32_t flags, int cflags)
{
    using Fn = void* (*)(void*, std::uintptr_t, std::uintptr_t, std::uint32_t, int);
    static const Fn real = ep::engine_own<Fn>("tb_gen_code_arm");
    ep::EngineCpu* owner = ep::running;
    if (owner != nullptr && owner->state != cpu && !owner->unusable) {
        // The limit is consumed (reset to -1) before the engine looks for the block.
        const bool layout = ep::field(cpu, ep::kNrCores) == 1 && ep::field(cpu, ep::kNrThreads) == 1 &&
                            ep::field(cpu, ep::kCflagsNextTb) == 0xFFFFFFFFu;
        owner->state = layout ? cpu : nullptr;
        owner->unusable = !layout;
    }
    return real(cpu, pc, cs_base, flags, cflags);
}
}
#endif
