// Idle fast-forward. A loop that polls without effect (at its head the same registers as one
// pass before, RAM as it was, no peripheral write, every peripheral read one whose value can
// only change at a scheduled event, and nothing from outside the CPU in between) would go
// round unchanged until the next event; the clock jumps there instead.
//
// Loop heads are found at backward jumps. Stores are checked without engine hooks: every
// store of the pass must lie at a known offset from SP (the decoder says which), the bytes
// stored are collected from SP at each block start, and at the head they must hold what they
// held one pass before. A head whose passes keep differing is left alone for a while, longer
// each time.
#include "cpu_impl.h"

#include <algorithm>
#include <cstring>

namespace f401emu {
namespace mm = memory_map;

namespace {

constexpr Cycle kMaxPassCycles = 50'000;  // a pass longer than this is no polling loop
constexpr Cycle kFirstBackoff = 2'000;
constexpr Cycle kMaxBackoff = 1'000'000;

constexpr int kSpSlot = 13;
// Not const: the engine's batch read takes a plain pointer. Constant-initialised, so shared
// by every core without a race.
int idle_reg_ids[IdleWatch::kRegs] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,   UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,  UC_ARM_REG_XPSR,
};

void ram_write_cb(uc_engine*, uc_mem_type, std::uint64_t addr, int size, std::int64_t, void* user)
{
    static_cast<Cpu::Impl*>(user)->on_ram_write(static_cast<std::uint32_t>(addr), size);
}

// Sorted, with overlapping and touching ranges merged.
void normalise(std::vector<IdleWatch::Range>& r)
{
    std::sort(r.begin(), r.end());
    std::size_t out = 0;
    for (std::size_t i = 0; i < r.size(); ++i) {
        if (out > 0 && r[i].first <= r[out - 1].second) {
            r[out - 1].second = std::max(r[out - 1].second, r[i].second);
        } else {
            r[out++] = r[i];
        }
    }
    r.resize(out);
}

bool covered(const std::vector<IdleWatch::Range>& inner, const std::vector<IdleWatch::Range>& outer)
{
    for (const IdleWatch::Range& r : inner) {
        // A named range rather than structured bindings: clang before 16 cannot capture those in a lambda.
        const bool in = std::any_of(outer.begin(), outer.end(),
                                    [&r](const IdleWatch::Range& o) { return r.first >= o.first && r.second <= o.second; });
        if (!in) {
            return false;
        }
    }
    return true;
}

// Out of line: the jump itself stays as cheap as without a trace.
[[gnu::cold, gnu::noinline]] void announce_idle(const TraceFn& trace, Cycle from, Cycle until)
{
    trace(TraceEvent::IdleStart, from, 0);
    trace(TraceEvent::IdleEnd, until, 0);
}

}  // namespace

// The store watch keeps one write hook for as long as it is on: hooks removed while the
// engine runs are only freed when it returns, so they must not come and go per loop pass.
void Cpu::Impl::set_write_hook(bool on)
{
    if (on == write_hook_on) {
        return;
    }
    if (on) {
        write_hook_on = uc_hook_add(uc, &write_hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(ram_write_cb), this,
                                    mm::kSramBase, mm::kSramBase + mm::kSramSize - 1) == UC_ERR_OK;
        if (write_hook_on) {
            engine_patches::store_hooks_changed(engine_cpu, +1);
        }
    } else {
        uc_hook_del(uc, write_hook);
        write_hook_on = false;
        engine_patches::store_hooks_changed(engine_cpu, -1);
    }
}

void Cpu::Impl::read_idle_regs(std::array<std::uint32_t, IdleWatch::kRegs>& out) const
{
    if (core_regs != nullptr) {
        std::memcpy(out.data(), core_regs, 15 * sizeof(std::uint32_t));
        out[15] = xpsr_now();
        return;
    }
    void* ptrs[IdleWatch::kRegs];
    for (int i = 0; i < IdleWatch::kRegs; ++i) {
        ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc, idle_reg_ids, ptrs, IdleWatch::kRegs);
}

// The RAM this block loads from: what the pass depends on besides its registers. Addresses
// come from the registers at the block start. Stack slots below the loop's stack pointer are
// left out, as for stores: the pass writes them before it reads them.
void Cpu::Impl::idle_note_loads(const Block& b)
{
    if (b.loads_unknown) {
        idle.loads_unknown = true;
        return;
    }
    const std::uint32_t floor = idle.regs[kSpSlot];
    std::uint32_t entry[16];
    std::uint16_t have = 0;
    const auto at_entry = [&](unsigned r) {
        if (!(have & (1u << r))) {
            entry[r] = core(r);
            have = static_cast<std::uint16_t>(have | (1u << r));
        }
        return entry[r];
    };
    for (const MemAccess& a : b.accesses) {
        if (a.store || a.base == kRegPc) {
            continue;
        }
        std::uint32_t ea = a.base_src == BaseSource::Constant ? a.base_value : at_entry(a.base) + a.base_value;
        if (a.index != kNoReg) {
            ea += at_entry(a.index) << a.shift;
        }
        ea += static_cast<std::uint32_t>(a.imm);
        const std::uint32_t span = std::uint32_t{a.size} * a.count;
        const std::uint32_t lo = a.descending ? ea - span : ea;
        const std::uint32_t hi = lo + span;
        if (mm::in_flash(lo) || mm::in_boot_alias(lo)) {
            continue;  // flash does not change under the program
        }
        if (mm::in_peripherals(lo) && hi - mm::kPeripheralBase <= mm::kPeripheralSize) {
            continue;  // what a peripheral read gives is noted when it is made (peripheral_read)
        }
        if (!mm::in_sram(lo) || hi - mm::kSramBase > mm::kSramSize) {
            idle.read_peripheral = true;  // a conditional access the engine may have skipped
            continue;
        }
        if (a.base != kRegSp) {
            idle.loads.emplace_back(lo, hi);
        } else if (hi > floor) {
            idle.loads.emplace_back(std::max(lo, floor), hi);
        }
    }
    if (idle.loads.size() > IdleWatch::kMaxRanges) {
        normalise(idle.loads);
        if (idle.loads.size() > IdleWatch::kMaxRanges) {
            idle.loads_unknown = true;
        }
    }
}

// The masks are no part of the compared registers: a pass that may change them is not idle.
void Cpu::Impl::idle_note_block(const Block& b)
{
    if (idle.dirty) {
        return;  // this pass is no idle one whatever else it does: the next head visit starts anew
    }
    if (b.has_load && !idle.loads_unknown) {
        idle_note_loads(b);
    }
    if (b.stores_elsewhere || b.sets_masks) {
        idle.dirty = true;
        return;
    }
    if ((b.stack_stores.empty() && !b.located_stores) || idle.dirty) {
        return;
    }
    // Bytes below the stack pointer at the loop head are no state of the loop: any interrupt
    // may overwrite them, so no correct program reads them before writing them.
    const std::uint32_t floor = idle.regs[kSpSlot];
    const std::uint32_t sp = core(kRegSp);
    for (const StackStore& st : b.stack_stores) {
        const std::uint32_t lo = sp + static_cast<std::uint32_t>(st.offset);
        const std::uint32_t hi = lo + st.length;
        if (hi > floor) {
            idle.stores.emplace_back(std::max(lo, floor), hi);
        }
    }
    if (b.located_stores) {
        // A pass that stores, time after time, the same values to the same cells (a debug
        // build keeps its locals in a frame it addresses through R7) changes nothing: the
        // cells it stored are compared with their contents one pass earlier at the head.
        for (const MemAccess& a : b.accesses) {
            if (!a.store || (a.base == kRegSp && a.base_src == BaseSource::Entry)) {
                continue;
            }
            std::uint32_t ea = a.base_src == BaseSource::Constant ? a.base_value : core(a.base & 15) + a.base_value;
            if (a.index != kNoReg) {
                ea += core(a.index & 15) << a.shift;
            }
            ea += static_cast<std::uint32_t>(a.imm);
            const std::uint32_t span = std::uint32_t{a.size} * a.count;
            const std::uint32_t lo = a.descending ? ea - span : ea;
            if (!mm::in_sram(lo) || lo + span - mm::kSramBase > mm::kSramSize) {
                idle.dirty = true;  // a peripheral store (or a fault): no idle pass
                return;
            }
            idle.stores.emplace_back(lo, lo + span);
        }
    }
    if (idle.stores.size() > IdleWatch::kMaxRanges) {
        normalise(idle.stores);
        if (idle.stores.size() > IdleWatch::kMaxRanges) {
            idle.dirty = true;
        }
    }
}

bool Cpu::Impl::idle_unchanged() const
{
    std::size_t at = 0;
    for (const auto& [lo, hi] : idle.ref_stores) {
        const std::size_t n = hi - lo;
        if (std::memcmp(sram.data() + (lo - mm::kSramBase), idle.ref_bytes.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

// This pass becomes the reference for the next one: its registers at the head, and the bytes
// it stored as they stand now. After a disturbed pass (an interrupt, an event) the places the
// loop stored to before are kept as well: the next pass most likely stores there again.
void Cpu::Impl::idle_reference(const std::array<std::uint32_t, IdleWatch::kRegs>& regs, bool keep_places)
{
    idle.regs = regs;
    idle.epoch = epoch;
    idle.since = cycles;
    if (keep_places) {
        idle.ref_stores.insert(idle.ref_stores.end(), idle.stores.begin(), idle.stores.end());
    } else {
        idle.ref_stores.swap(idle.stores);
    }
    idle.stores.clear();
    idle.proven = false;
    idle_new_pass();
    normalise(idle.ref_stores);
    if (idle.ref_stores.size() > IdleWatch::kMaxRanges) {
        idle.ref_stores.clear();
    }
    idle.ref_bytes.clear();
    for (const auto& [lo, hi] : idle.ref_stores) {
        if (!(mm::in_sram(lo) && hi - mm::kSramBase <= mm::kSramSize && hi >= lo)) {
            idle.dirty = true;  // stores off RAM fault; no such pass is idle
            idle.ref_stores.clear();
            idle.ref_bytes.clear();
            return;
        }
        const std::uint8_t* p = sram.data() + (lo - mm::kSramBase);
        idle.ref_bytes.insert(idle.ref_bytes.end(), p, p + (hi - lo));
    }
    idle.dirty = false;
}

void Cpu::Impl::idle_new_pass()
{
    idle.loads.clear();
    idle.peripheral_reads.clear();
    idle.loads_unknown = false;
    idle.read_peripheral = false;
}

bool Cpu::Impl::idle_still_proven() const
{
    for (const IdleWatch::PeripheralRead& r : idle.proven_reads) {
        std::uint32_t now = 0;
        if (!mmio.mmio_peek(r.addr, r.size, now) || now != r.value) {
            return false;
        }
    }
    std::size_t at = 0;
    for (const auto& [lo, hi] : idle.proven_loads) {
        const std::size_t n = hi - lo;
        if (std::memcmp(sram.data() + (lo - mm::kSramBase), idle.proven_bytes.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return idle_unchanged();
}

// The loop is idle: jump to the next event. The head runs again after the events now due.
// `from` is where the idle time began: the start of the pass that proved it, or now.
bool Cpu::Impl::idle_jump(Block& b, Cycle from)
{
    // The slice end is only ever lowered while the CPU runs; the scheduler itself says
    // where the next event is, so that none can be jumped over.
    slice_end = std::min({slice_end, cycle_of(sched.next_deadline()), limit});
    stats.idle_cycles += slice_end - from;
    ++stats.idle_skips;
    if (trace) {
        announce_idle(trace, time_of(from), time_of(slice_end));
    }
    cycles = slice_end;
    idle.head_size = b.size;
    idle.pass_ran = false;
    b.idle_backoff = 0;
    idle.misses = 0;
    idle.since = cycles;
    idle.stores.clear();  // the next pass starts again at this head, references kept
    idle_new_pass();
    return true;
}

void Cpu::Impl::idle_stop()
{
    idle.head = 0;
    idle.head_size = 0;
    idle.proven = false;
    idle.stores.clear();
    idle.ref_stores.clear();
    idle.ref_bytes.clear();
}

void Cpu::Impl::idle_watch(std::uint32_t head, Block& b)
{
    std::array<std::uint32_t, IdleWatch::kRegs>& regs = idle.now;
    read_idle_regs(regs);
    idle.head = head;
    idle.head_size = 0;
    idle.other = 0;
    idle.ipsr = ipsr;
    idle.misses = 0;
    idle.stores.clear();
    idle.ref_stores.clear();
    idle_reference(regs, false);
    idle.dirty = true;  // the first pass only sets up the reference
    idle.pass_ran = true;
    idle_note_block(b);
}

void Cpu::Impl::idle_elsewhere(std::uint32_t addr, Block& b)
{
    const bool backward = addr <= prev_block && cycles >= b.idle_retry_at;
    if (idle.head == 0) {
        if (backward) {
            idle_watch(addr, b);
        }
        return;
    }
    if (cycles - idle.since > kMaxPassCycles) {
        idle_stop();
        return;
    }
    if (ipsr != idle.ipsr) {
        return;  // a handler's effects come with a disturbance anyway
    }
    // A loop that closes twice elsewhere before the head comes round: the program has moved
    // on to it (or the head's pass has a loop inside, which soon proves not idle).
    if (backward) {
        if (addr == idle.other) {
            idle_watch(addr, b);
            return;
        }
        idle.other = addr;
    }
    if (b.has_store || b.has_load || b.sets_masks) {
        idle_note_block(b);
    }
}

bool Cpu::Impl::idle_at_head(Block& b)
{
    idle.other = 0;
    std::array<std::uint32_t, IdleWatch::kRegs>& regs = idle.now;
    read_idle_regs(regs);
    const bool undisturbed = idle.epoch == epoch;
    if (slice_end != kNever && regs == idle.regs) {
        if (undisturbed && !idle.pass_ran) {
            // Back at the head after a jump with no pass in between and nothing changed
            // (the slice ended where no event was left): still idle, and no pass ran that
            // could tell anything new about what the loop reads.
            return idle_jump(b, cycles);
        }
        if (undisturbed && !idle.dirty) {
            normalise(idle.stores);
            if (covered(idle.stores, idle.ref_stores) && idle_unchanged()) {
                // Keep what this pass read, to trust it after a disturbance that left it alone.
                normalise(idle.loads);
                idle.proven = !idle.loads_unknown && !idle.read_peripheral;
                if (idle.proven) {
                    idle.proven_loads = idle.loads;
                    idle.proven_reads = idle.peripheral_reads;
                    idle.proven_bytes.clear();
                    for (const auto& [lo, hi] : idle.proven_loads) {
                        const std::uint8_t* p = sram.data() + (lo - mm::kSramBase);
                        idle.proven_bytes.insert(idle.proven_bytes.end(), p, p + (hi - lo));
                    }
                }
                return idle_jump(b, idle.since);
            }
        } else if (!undisturbed && idle.proven && idle_still_proven()) {
            idle.epoch = epoch;
            idle.dirty = false;
            return idle_jump(b, cycles);
        }
    }
    if (undisturbed && ++idle.misses > IdleWatch::kMaxMisses) {
        b.idle_backoff = b.idle_backoff == 0 ? kFirstBackoff : std::min(2 * b.idle_backoff, kMaxBackoff);
        b.idle_retry_at = cycles + b.idle_backoff;
        idle_stop();
        return false;
    }
    idle_reference(regs, !undisturbed);
    idle_note_block(b);
    idle.pass_ran = true;
    return false;
}

}  // namespace f401emu
