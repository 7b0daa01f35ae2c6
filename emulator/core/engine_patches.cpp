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
//    search finds nothing. Together that is most of the cost of a store. So, until then and
//    while no hook on memory writes is set (the engine calls those on the slow path only),
//    the first store to a RAM page on that path marks the RAM pages in the TLB as written
//    (the engine's own tlb_set_dirty, which leaves any entry with other flags alone), and
//    later stores to them take the engine's fast path. Setting a write hook or running code
//    outside flash flushes the TLB, so every store takes the slow path again from there on.
//
// 2. Blocks that end where an interrupt falls due. The engine takes nothing between the
//    instructions of a translated block, and its public way to stop at an address (`until`)
//    translates the block again at every use. Its CPU object has a field that limits the
//    instruction count of the next block it enters, and it keeps blocks so limited apart
//    from the full ones. The field is found by its place in the CPU object that the engine
//    passes to its translator, and the place is checked against the values it must hold.
//    Without it the core stops the engine with an instruction hook instead (just as exact,
//    slower); a check that fails during a run hands over to that before the block runs.
//
// 3. The memory map lookup. Every access that leaves the engine's fast path (each store to
//    RAM, as in 1., and each peripheral access) looks up the mapped region by a search over
//    the regions, whose one-entry cache the alternation of RAM and peripherals defeats. The
//    core maps its regions once, when the engine opens, so the answer per page is kept.
//
// 4. Peripheral loads and stores. The translated code sends every access to a peripheral
//    page to the engine's load and store helpers, which look up the page's region, walk the
//    memory hook lists, dispatch through the engine's memory API, adjust the access size and
//    reach the core's callback at last: more work than the peripheral model's own. While no
//    debugger watchpoint is set (the engine calls those from that path), an aligned access
//    by the running core to the peripheral region or the private peripheral bus goes from
//    the helper straight to the core, with the same address, size and value as the
//    callback would get. Anything else takes the engine's own helper.
#include "engine_patches.h"
#include "memory_map.h"

#include <unicorn/unicorn.h>

#include <malloc.h>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef F401_ENGINE_PATCHES
#define F401_ENGINE_PATCHES 1
#endif

#if F401_ENGINE_PATCHES
#include <dlfcn.h>

// The engine's own way out of a translated block (not part of its API): only referenced
// when the patches are built, so a build without them needs nothing but the API.
extern "C" [[noreturn]] void cpu_loop_exit_arm(void* cpu);
#endif

namespace f401emu::engine_patches {
namespace {

static_assert(UC_ARM_REG_R12 == UC_ARM_REG_R0 + 12, "R0..R12 are consecutive engine ids");

// Set before the first engine opens (no engine calls these earlier); a plain flag, as the
// store functions run on every store.
bool engine_checked_flag = false;
// Test fault: F401EMU_ENGINE_FAULT=layout makes the CPU object check at the first translation
// fail, =limit makes block limits be reported as written without writing them, as an engine
// with another layout would; both exercise the change-over to the public paths mid-run.
enum class Fault { None, Layout, Limit, Counting } engine_fault = Fault::None;
std::atomic<bool> counting_refused{false};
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

namespace {
std::once_flag mode_once;
EngineMode mode_decided;
std::atomic<bool> layout_refused{false};
// The program's choice, when it made one before the mode was decided.
std::mutex choice_lock;
bool mode_fixed = false;
int chosen = -1;  // -1: none, else 0 or 1

void decide_mode()
{
    const unsigned v = uc_version(nullptr, nullptr);
    const unsigned major = v >> 24, minor = (v >> 16) & 0xFF, patch = (v >> 8) & 0xFF;
    EngineMode m;
    m.engine_version = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    m.built = F401_ENGINE_PATCHES != 0;
    std::string error;
    int choice = -1;
    {
        const std::lock_guard<std::mutex> hold(choice_lock);
        mode_fixed = true;
        choice = chosen;
    }
    const bool wanted = choice >= 0 ? choice == 1 : engine_patches_wanted(std::getenv("F401EMU_ENGINE_PATCHES"), error);
    m.bad_switch = error;
    if (!m.built) {
        m.why_not = "built without them (F401_ENGINE_PATCHES=OFF)";
    } else if (!error.empty()) {
        m.why_not = error;
    } else if (!wanted) {
        m.why_not = choice >= 0 ? "switched off (--engine-patches off)" : "switched off (F401EMU_ENGINE_PATCHES=off)";
    } else if (major != 2 || minor != 0) {
        m.why_not = "they were read from Unicorn 2.0.x, not " + m.engine_version;
    } else if (sizeof(void*) != 8) {
        m.why_not = "they were read from a 64-bit host";
    }
    m.in_use = m.why_not.empty();
    if (const char* f = std::getenv("F401EMU_ENGINE_FAULT"); f != nullptr) {
        engine_fault = std::strcmp(f, "layout") == 0     ? Fault::Layout
                       : std::strcmp(f, "limit") == 0    ? Fault::Limit
                       : std::strcmp(f, "counting") == 0 ? Fault::Counting
                                                         : Fault::None;
    }
    mode_decided = m;
    engine_checked_flag = m.in_use;
}
}  // namespace

void check_engine_version() { std::call_once(mode_once, decide_mode); }

}  // namespace f401emu::engine_patches

namespace f401emu {
using namespace engine_patches;

bool choose_engine_patches(bool wanted)
{
    const std::lock_guard<std::mutex> hold(choice_lock);
    if (mode_fixed) {
        return false;
    }
    chosen = wanted ? 1 : 0;
    return true;
}

EngineMode engine_mode()
{
    check_engine_version();
    EngineMode m = mode_decided;
    m.layout_refused = layout_refused.load();
    return m;
}

std::string EngineMode::summary() const
{
    std::string s = "Unicorn " + engine_version + ", ";
    if (in_use && !layout_refused) {
        return s + "engine patches in use";
    }
    s += "engine patches not in use: ";
    s += layout_refused ? "the engine's CPU object is not laid out as they expect" : why_not;
    return s + "; public API only, instruction-exact, slower";
}

bool engine_patches_wanted(const char* value, std::string& error)
{
    error.clear();
    if (value == nullptr || *value == 0) {
        return true;
    }
    const std::string v = value;
    if (v == "on" || v == "1") {
        return true;
    }
    if (v == "off" || v == "0") {
        return false;
    }
    error = "F401EMU_ENGINE_PATCHES='" + v.substr(0, 20) + "' is neither on nor off";
    return false;
}

}  // namespace f401emu

namespace f401emu::engine_patches {

bool cpu_state_layout_ok(const void* state, std::size_t size)
{
    return state != nullptr && size >= kCflagsNextTb + 4 && field(state, kNrCores) == 1 &&
           field(state, kNrThreads) == 1 && field(state, kCflagsNextTb) == 0xFFFFFFFFu;
}

bool counting_allowed()
{
    return engine_checked_flag && engine_fault != Fault::Counting && !counting_refused.load(std::memory_order_relaxed);
}

void refuse_counting(const char* what)
{
    if (!counting_refused.exchange(true)) {
        std::fprintf(stderr,
                     "f401emu: blocks no longer counted in the translated code: %s; the core looks at every "
                     "block start (exact, slower)\n",
                     what);
    }
}

void note_layout_refused(const char* what)
{
    if (!layout_refused.exchange(true)) {
        std::fprintf(stderr,
                     "f401emu: engine patches stopped: %s; the core goes on with the engine's public API "
                     "(instruction-exact, slower)\n",
                     what);
    }
}

RunScope::RunScope(EngineCpu& cpu) : outer_(running) { running = &cpu; }

EngineCpu* running_cpu() { return running; }

RunScope::~RunScope() { running = outer_; }

bool limit_next_block(EngineCpu& cpu, unsigned instructions)
{
    if (!engine_checked_flag || cpu.state == nullptr || cpu.unusable || instructions == 0 ||
        instructions > kCountMask) {
        return false;
    }
    if (engine_fault == Fault::Limit) {
        return true;  // as if written where this engine keeps no limit
    }
    const std::uint32_t v = instructions;
    std::memcpy(static_cast<char*>(cpu.state) + kCflagsNextTb, &v, 4);
    return true;
}

std::uint32_t* find_core_registers(EngineCpu& cpu, void* engine)
{
    uc_engine* uc = static_cast<uc_engine*>(engine);
    if (!engine_checked_flag || cpu.state == nullptr || cpu.unusable) {
        return nullptr;
    }
    if (cpu.state_size == 0) {
        return nullptr;
    }
    constexpr int kMarked = 13;
    int ids[kMarked];
    std::uint32_t saved[kMarked];
    std::uint32_t marks[kMarked];
    void* ptrs[kMarked];
    for (int i = 0; i < kMarked; ++i) {
        ids[i] = UC_ARM_REG_R0 + i;
        ptrs[i] = &saved[i];
        marks[i] = 0x5A3C0000u + static_cast<std::uint32_t>(i) * 0x1111u;
    }
    uc_reg_read_batch(uc, ids, ptrs, kMarked);
    for (int i = 0; i < kMarked; ++i) {
        ptrs[i] = &marks[i];
    }
    uc_reg_write_batch(uc, ids, ptrs, kMarked);
    // CPUState (with its 32 KiB jump cache) comes first in the CPU object, then the
    // architectural state that opens with the sixteen core registers.
    auto* found = const_cast<std::uint32_t*>(find_words(cpu.state, cpu.state_size, marks, kMarked));
    for (int i = 0; i < kMarked; ++i) {
        ptrs[i] = &saved[i];
    }
    uc_reg_write_batch(uc, ids, ptrs, kMarked);
    if (found != nullptr && found[0] != saved[0]) {
        found = nullptr;  // not where the API writes
    }
    return found;
}

std::size_t allocated_size(const void* block)
{
    return block == nullptr ? 0 : malloc_usable_size(const_cast<void*>(block));
}

const std::uint32_t* find_words(const void* object, std::size_t size, const std::uint32_t* words, std::size_t n)
{
    const std::size_t bytes = n * sizeof(std::uint32_t);
    const char* base = static_cast<const char*>(object);
    for (std::size_t at = 0; object != nullptr && bytes <= size && at <= size - bytes; at += 4) {
        if (std::memcmp(base + at, words, bytes) == 0) {
            return reinterpret_cast<const std::uint32_t*>(base + at);
        }
    }
    return nullptr;
}

std::ptrdiff_t the_changed_word(const std::uint32_t* before, const std::uint32_t* now, std::size_t count,
                                std::uint32_t want_a, std::uint32_t want_b)
{
    std::ptrdiff_t hit = -1;
    for (std::size_t w = 0; w < count; ++w) {
        if (before[w] == want_a && now[w] == want_b) {
            if (hit >= 0) {
                return -1;
            }
            hit = static_cast<std::ptrdiff_t>(w);
        }
    }
    return hit;
}

namespace {
std::uint32_t api_read(uc_engine* uc, int id)
{
    std::uint32_t v = 0;
    uc_reg_read(uc, id, &v);
    return v;
}

void api_write(uc_engine* uc, int id, std::uint32_t v) { uc_reg_write(uc, id, &v); }

// The one word of the CPU object that holds `want_a` after `id` is written with `a` and
// `want_b` after it is written with `b`; null if none or more than one does.
std::uint32_t* changed_word(const EngineCpu& cpu, uc_engine* uc, int id, std::uint32_t a, std::uint32_t b,
                            std::uint32_t want_a, std::uint32_t want_b, std::vector<std::uint32_t>& snap)
{
    // The CPU object only: the words after it belong to other allocations (this very copy
    // among them, at times) or to no memory at all.
    const std::size_t words = cpu.state_size / 4;
    snap.resize(words);
    api_write(uc, id, a);
    std::memcpy(snap.data(), cpu.state, words * 4);
    api_write(uc, id, b);
    auto* now = static_cast<std::uint32_t*>(cpu.state);
    const std::ptrdiff_t hit = the_changed_word(snap.data(), now, words, want_a, want_b);
    return hit < 0 ? nullptr : now + hit;
}
}  // namespace

void find_status_fields(EngineCpu& cpu, void* engine, EngineStatus& out)
{
    uc_engine* uc = static_cast<uc_engine*>(engine);
    out = EngineStatus{};
    if (!engine_checked_flag || cpu.state == nullptr || cpu.unusable || cpu.state_size == 0) {
        return;
    }
    const std::uint32_t saved_xpsr = api_read(uc, UC_ARM_REG_XPSR);
    const std::uint32_t saved_control = api_read(uc, UC_ARM_REG_CONTROL);
    const std::uint32_t saved_sp = api_read(uc, UC_ARM_REG_SP);
    const std::uint32_t ipsr = saved_xpsr & 0x1FFu;
    constexpr std::uint32_t kT = 1u << 24;
    std::vector<std::uint32_t> snap;
    EngineStatus s;
    const int x = UC_ARM_REG_XPSR;
    const std::uint32_t t = kT | ipsr;
    s.nf = changed_word(cpu, uc, x, t, t | 0x80000000u, t, t | 0x80000000u, snap);
    s.zf = changed_word(cpu, uc, x, t, t | 0x40000000u, 0x40000000u, 0, snap);
    s.cf = changed_word(cpu, uc, x, t, t | 0x20000000u, 0, 1, snap);
    s.vf = changed_word(cpu, uc, x, t, t | 0x10000000u, 0, 0x80000000u, snap);
    s.qf = changed_word(cpu, uc, x, t, t | 0x08000000u, 0, 1, snap);
    s.ge = changed_word(cpu, uc, UC_ARM_REG_APSR_G, 0, 0x000F0000u, 0, 0xF, snap);
    s.thumb = changed_word(cpu, uc, x, t, ipsr, 1, 0, snap);
    constexpr std::uint32_t kIt = 0xB6;  // IT state with bits in both of its xPSR fields
    s.condexec = changed_word(cpu, uc, x, t, t | ((kIt & 3u) << 25) | ((kIt & 0xFCu) << 8), 0, kIt, snap);
    api_write(uc, x, t);
    s.exception = changed_word(cpu, uc, UC_ARM_REG_IPSR, 0, 0x1F, 0, 0x1F, snap);
    // CONTROL in handler mode (IPSR still 0x1F): privileged whatever nPRIV holds, and SPSEL
    // stays as it is, so the stack pointers are not swapped.
    s.control = changed_word(cpu, uc, UC_ARM_REG_CONTROL, 0, 1, 0, 1, snap);
    s.control_fp = changed_word(cpu, uc, UC_ARM_REG_CONTROL, 0, 4, 0, 4, snap);
    bool ok = s.nf && s.zf && s.cf && s.vf && s.qf && s.ge && s.thumb && s.condexec && s.exception && s.control &&
              s.control_fp;
    if (ok) {
        for (const std::uint32_t v : {0u, 1u, 4u, 5u}) {
            api_write(uc, UC_ARM_REG_CONTROL, v);
            ok = ok && s.control_reg() == api_read(uc, UC_ARM_REG_CONTROL) && (s.control_reg() & 5u) == v;
        }
        api_write(uc, UC_ARM_REG_IPSR, ipsr);
        const std::uint32_t xpsrs[] = {t, t | 0xF80F0000u, t | 0x50000000u | (0x2Cu << 8),
                                       t | 0xA8050000u | (2u << 25) | (0xB4u << 8), ipsr | 0x60000000u};
        for (const std::uint32_t v : xpsrs) {
            api_write(uc, x, v);
            api_write(uc, UC_ARM_REG_APSR_G, v);  // the xPSR write leaves GE alone
            ok = ok && s.xpsr() == api_read(uc, x) && s.xpsr() == v;
        }
        // The direct writes, read back through the API (the main stack in use, as at reset).
        ok = ok && s.writable();
        for (const std::uint32_t v : xpsrs) {
            api_write(uc, UC_ARM_REG_APSR_G, v);
            api_write(uc, x, t);
            if (ok) {
                s.write_xpsr(v);
            }
            ok = ok && api_read(uc, x) == v && api_read(uc, UC_ARM_REG_SP) == saved_sp;
        }
        api_write(uc, UC_ARM_REG_IPSR, 0x1F);
        for (const std::uint32_t v : {4u, 0u, 4u, 0u}) {
            if (ok) {
                s.write_fpca(v != 0);
            }
            ok = ok && (api_read(uc, UC_ARM_REG_CONTROL) & 4u) == v;
        }
        if (ok) {
            s.write_ipsr(0x1B);
        }
        ok = ok && (api_read(uc, x) & 0x1FFu) == 0x1B;
    }
    api_write(uc, UC_ARM_REG_IPSR, 0x1F);
    api_write(uc, UC_ARM_REG_CONTROL, saved_control);
    api_write(uc, x, saved_xpsr);
    api_write(uc, UC_ARM_REG_APSR_G, saved_xpsr);
    api_write(uc, UC_ARM_REG_IPSR, ipsr);
    ok = ok && api_read(uc, x) == saved_xpsr && api_read(uc, UC_ARM_REG_CONTROL) == saved_control &&
         api_read(uc, UC_ARM_REG_SP) == saved_sp && s.xpsr() == saved_xpsr && s.control_reg() == saved_control;
    if (ok) {
        out = s;
    }
}

void leave_block(EngineCpu& cpu)
{
    // The engine's way out of a block from a helper, as its own faults take: the block ends
    // where it stands, with nothing of it run after the hook.
#if F401_ENGINE_PATCHES
    cpu_loop_exit_arm(cpu.state);
#else
    (void)cpu;
    std::abort();  // never called: the core registers are not found without the patches
#endif
}

namespace {
std::atomic<std::uint64_t> maps_generation{1};
}  // namespace

void engine_maps_changed() { maps_generation.fetch_add(1, std::memory_order_relaxed); }

namespace {
// The engine's TLB flush, or null when it cannot be used.
void flush_tlb(EngineCpu& cpu)
{
#if F401_ENGINE_PATCHES
    using Fn = void (*)(void*);
    static const Fn flush = engine_own<Fn>("tlb_flush_arm");
    if (engine_checked_flag && cpu.state != nullptr && flush != nullptr) {
        flush(cpu.state);
    }
#else
    (void)cpu;
#endif
}
}  // namespace

void note_code_outside_flash(EngineCpu& cpu)
{
    code_outside_flash.store(true, std::memory_order_relaxed);
    if (!cpu.code_outside_flash) {
        cpu.code_outside_flash = true;
        flush_tlb(cpu);
    }
}

void store_hooks_changed(EngineCpu& cpu, int delta)
{
    const bool had = cpu.store_hooks > 0;
    cpu.store_hooks += delta;
    if (!had && cpu.store_hooks > 0) {
        flush_tlb(cpu);
    }
}

}  // namespace f401emu::engine_patches

#if F401_ENGINE_PATCHES
namespace f401emu::engine_patches {
namespace {
// A store to RAM took the slow path: the RAM pages in the running core's TLB become directly
// writable, unless a write hook is set or code runs outside flash (see 1. above).
void mark_ram_written(void* uc, std::uint64_t ram_addr)
{
    EngineCpu* cpu = running;
    if (cpu == nullptr || cpu->state == nullptr || cpu->unusable || cpu->store_hooks > 0 || cpu->code_outside_flash ||
        cpu->ram_host == nullptr) {
        return;
    }
    // The engine's RAM address (its own numbering of RAM blocks) gives the host byte, which
    // lies in the core's buffer that the engine maps at ram_base.
    using HostFn = std::uint8_t* (*)(void*, void*, std::uint64_t);
    using DirtyFn = void (*)(void*, std::uint32_t);
    static const HostFn host_of = engine_own<HostFn>("qemu_map_ram_ptr_arm");
    static const DirtyFn set_dirty = engine_own<DirtyFn>("tlb_set_dirty_arm");
    if (host_of == nullptr || set_dirty == nullptr) {
        return;
    }
    const std::uint8_t* host = host_of(uc, nullptr, ram_addr);
    if (host < cpu->ram_host || host >= cpu->ram_host + cpu->ram_size) {
        return;
    }
    set_dirty(cpu->state, cpu->ram_base + static_cast<std::uint32_t>(host - cpu->ram_host));
}

// The running core, when an access of `size` bytes at `addr` by the CPU whose registers
// open at `env` is one it serves itself (see 4. above).
inline EngineCpu* direct_io(const void* env, std::uint32_t addr, unsigned size)
{
    namespace mm = f401emu::memory_map;
    EngineCpu* cpu = running;
    if (cpu == nullptr || cpu->env != env || cpu->data_watches != 0 || (addr & (size - 1)) != 0) {
        return nullptr;
    }
    return mm::in_peripherals(addr) || mm::in_ppb(addr) ? cpu : nullptr;
}

// The engine's helpers take the guest address in a full register and the access's memory
// operation index; the loads return the value zero-extended to a host register.
template <unsigned Size>
std::uint64_t direct_load(const char* name, void* env, std::uint32_t addr, std::uint32_t oi, std::uintptr_t ra)
{
    using Fn = std::uint64_t (*)(void*, std::uint64_t, std::uint32_t, std::uintptr_t);
    if (EngineCpu* cpu = direct_io(env, addr, Size)) {
        return cpu->io_read(cpu->io_owner, addr, Size);
    }
    static const Fn real = engine_own<Fn>(name);
    return real(env, addr, oi, ra);
}

template <unsigned Size, class Value>
void direct_store(const char* name, void* env, std::uint32_t addr, Value value, std::uint32_t oi, std::uintptr_t ra)
{
    using Fn = void (*)(void*, std::uint64_t, Value, std::uint32_t, std::uintptr_t);
    if (EngineCpu* cpu = direct_io(env, addr, Size)) {
        cpu->io_write(cpu->io_owner, addr, Size, value);
        return;
    }
    static const Fn real = engine_own<Fn>(name);
    real(env, addr, value, oi, ra);
}

}  // namespace
}  // namespace f401emu::engine_patches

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
    // The running core's own record when there is one; any core's otherwise.
    const ep::EngineCpu* cpu = ep::running;
    const bool code_in_ram =
        cpu != nullptr ? cpu->code_outside_flash : ep::code_outside_flash.load(std::memory_order_relaxed);
    if (ep::engine_checked_flag && !code_in_ram) {
        ep::mark_ram_written(uc, start);
        return;
    }
    using Fn = void (*)(void*, page_collection*, std::uint64_t, int, std::uintptr_t);
    static const Fn real = ep::engine_own<Fn>("tb_invalidate_phys_page_fast_arm");
    real(uc, pages, start, len, retaddr);
}

// The region holding an address, per 4 KiB page (the regions the core maps are whole pages).
__attribute__((visibility("default"))) void* memory_mapping(void* uc, std::uint64_t address)
{
    using Fn = void* (*)(void*, std::uint64_t);
    static const Fn real = ep::engine_own<Fn>("memory_mapping");
    if (!ep::engine_checked_flag) {
        return real(uc, address);
    }
    struct Entry {
        void* uc;
        std::uint64_t page;
        std::uint64_t generation;
        void* region;
    };
    thread_local Entry cache[64] = {};
    const std::uint64_t page = address >> 12;
    const std::uint64_t generation = ep::maps_generation.load(std::memory_order_relaxed);
    Entry& e = cache[(page ^ (page >> 6)) & 63];
    if (e.uc == uc && e.page == page && e.generation == generation) {
        return e.region;
    }
    void* region = real(uc, address);
    e = Entry{uc, page, generation, region};
    return region;
}

__attribute__((visibility("default"))) std::uint64_t helper_ret_ldub_mmu_arm(void* env, std::uint64_t addr,
                                                                             std::uint32_t oi, std::uintptr_t ra)
{
    return ep::direct_load<1>("helper_ret_ldub_mmu_arm", env, static_cast<std::uint32_t>(addr), oi, ra);
}

__attribute__((visibility("default"))) std::uint64_t helper_le_lduw_mmu_arm(void* env, std::uint64_t addr,
                                                                            std::uint32_t oi, std::uintptr_t ra)
{
    return ep::direct_load<2>("helper_le_lduw_mmu_arm", env, static_cast<std::uint32_t>(addr), oi, ra);
}

__attribute__((visibility("default"))) std::uint64_t helper_le_ldul_mmu_arm(void* env, std::uint64_t addr,
                                                                            std::uint32_t oi, std::uintptr_t ra)
{
    return ep::direct_load<4>("helper_le_ldul_mmu_arm", env, static_cast<std::uint32_t>(addr), oi, ra);
}

__attribute__((visibility("default"))) void helper_ret_stb_mmu_arm(void* env, std::uint64_t addr, std::uint8_t value,
                                                                   std::uint32_t oi, std::uintptr_t ra)
{
    ep::direct_store<1>("helper_ret_stb_mmu_arm", env, static_cast<std::uint32_t>(addr), value, oi, ra);
}

__attribute__((visibility("default"))) void helper_le_stw_mmu_arm(void* env, std::uint64_t addr, std::uint16_t value,
                                                                  std::uint32_t oi, std::uintptr_t ra)
{
    ep::direct_store<2>("helper_le_stw_mmu_arm", env, static_cast<std::uint32_t>(addr), value, oi, ra);
}

__attribute__((visibility("default"))) void helper_le_stl_mmu_arm(void* env, std::uint64_t addr, std::uint32_t value,
                                                                  std::uint32_t oi, std::uintptr_t ra)
{
    ep::direct_store<4>("helper_le_stl_mmu_arm", env, static_cast<std::uint32_t>(addr), value, oi, ra);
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
        // The limit is consumed (reset to -1) before the engine looks for the block. The
        // engine version the patches were read from allocates the object whole (calloc), so
        // its extent is known; another version's object is not measured.
        const std::size_t size = ep::engine_checked_flag ? ep::allocated_size(cpu) : ep::kCflagsNextTb + 4;
        const bool layout = ep::cpu_state_layout_ok(cpu, size) && ep::engine_fault != ep::Fault::Layout;
        owner->state = layout ? cpu : nullptr;
        owner->state_size = layout ? size : 0;
        owner->unusable = !layout;
        if (!layout && ep::engine_checked_flag) {
            ep::note_layout_refused("the CPU object does not open with one core, one thread and no block limit");
        }
    }
    return real(cpu, pc, cs_base, flags, cflags);
}
}
#endif
