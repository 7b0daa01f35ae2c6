// The idle watcher (idle_watcher.h): idle fast-forward. A loop that polls without effect (at
// its head the same registers as one pass before, RAM as it was, no peripheral write, every
// peripheral read one whose value can only change at a scheduled event, and nothing from
// outside the CPU in between) would go round unchanged until the next event; the clock jumps
// there instead.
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

constexpr Cycle kFirstBackoff = 2'000;
constexpr Cycle kMaxBackoff = 1'000'000;
// After a pass too long for a polling loop: such a loop is looked at again far less often.
constexpr Cycle kMaxLongPassBackoff = 16'000'000;

constexpr int kSpSlot = 13;
constexpr int idle_reg_ids[IdleWatch::kRegs] = {
    engine_reg::R0,  engine_reg::R1, engine_reg::R2, engine_reg::R3,   engine_reg::R4,  engine_reg::R5,
    engine_reg::R6,  engine_reg::R7, engine_reg::R8, engine_reg::R9,   engine_reg::R10, engine_reg::R11,
    engine_reg::R12, engine_reg::Sp, engine_reg::Lr, engine_reg::Xpsr,
};

// Sorted, with overlapping and touching ranges merged.
void normalise_more(std::vector<IdleWatch::Range>& r);
inline void normalise(std::vector<IdleWatch::Range>& r)
{
    if (r.size() > 1) {
        normalise_more(r);  // none or one range: nothing to sort or merge
    }
}

void normalise_more(std::vector<IdleWatch::Range>& r)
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
        const bool in = std::any_of(outer.begin(), outer.end(), [&r](const IdleWatch::Range& o) {
            return r.first >= o.first && r.second <= o.second;
        });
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

void IdleWatcher::read_regs(std::array<std::uint32_t, IdleWatch::kRegs>& out) const
{
    if (cpu.engine.core_regs != nullptr) {
        std::memcpy(out.data(), cpu.engine.core_regs, 15 * sizeof(std::uint32_t));
        out[15] = cpu.xpsr_now();
        return;
    }
    void* ptrs[IdleWatch::kRegs];
    for (int i = 0; i < IdleWatch::kRegs; ++i) {
        ptrs[i] = &out[i];
    }
    cpu.engine.read_regs(idle_reg_ids, ptrs, IdleWatch::kRegs);
}

// The RAM this block loads from: what the pass depends on besides its registers. Addresses
// come from the registers at the block start. Stack slots below the loop's stack pointer are
// left out, as for stores: the pass writes them before it reads them.
void IdleWatcher::note_loads(const Block& b)
{
    if (b.loads_unknown) {
        loads_unknown = true;
        return;
    }
    const std::uint32_t floor = this->regs[kSpSlot];
    std::uint32_t entry[16];
    std::uint16_t have = 0;
    const auto at_entry = [&](unsigned r) {
        if (!(have & (1u << r))) {
            entry[r] = cpu.core(r);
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
            read_peripheral = true;  // a conditional access the engine may have skipped
            continue;
        }
        if (a.base != kRegSp) {
            loads.emplace_back(lo, hi);
        } else if (hi > floor) {
            loads.emplace_back(std::max(lo, floor), hi);
        }
    }
    if (loads.size() > IdleWatch::kMaxRanges) {
        normalise(loads);
        if (loads.size() > IdleWatch::kMaxRanges) {
            loads_unknown = true;
        }
    }
}

// The masks are no part of the compared registers: a pass that may change them is not
void IdleWatcher::note_block(const Block& b)
{
    if (dirty) {
        return;  // this pass is no idle one whatever else it does: the next head visit starts anew
    }
    if (b.has_load && !loads_unknown) {
        note_loads(b);
    }
    if (b.stores_elsewhere || b.sets_masks) {
        dirty = true;
        return;
    }
    if ((b.stack_stores.empty() && !b.located_stores) || dirty) {
        return;
    }
    // Bytes below the stack pointer at the loop head are no state of the loop: any interrupt
    // may overwrite them, so no correct program reads them before writing them.
    const std::uint32_t floor = this->regs[kSpSlot];
    const std::uint32_t sp = cpu.core(kRegSp);
    for (const StackStore& st : b.stack_stores) {
        const std::uint32_t lo = sp + static_cast<std::uint32_t>(st.offset);
        const std::uint32_t hi = lo + st.length;
        if (hi > floor) {
            stores.emplace_back(std::max(lo, floor), hi);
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
            std::uint32_t ea = a.base_src == BaseSource::Constant ? a.base_value : cpu.core(a.base & 15) + a.base_value;
            if (a.index != kNoReg) {
                ea += cpu.core(a.index & 15) << a.shift;
            }
            ea += static_cast<std::uint32_t>(a.imm);
            const std::uint32_t span = std::uint32_t{a.size} * a.count;
            const std::uint32_t lo = a.descending ? ea - span : ea;
            if (!mm::in_sram(lo) || lo + span - mm::kSramBase > mm::kSramSize) {
                dirty = true;  // a peripheral store (or a fault): no idle pass
                return;
            }
            stores.emplace_back(lo, lo + span);
        }
    }
    if (stores.size() > IdleWatch::kMaxRanges) {
        normalise(stores);
        if (stores.size() > IdleWatch::kMaxRanges) {
            dirty = true;
        }
    }
}

bool IdleWatcher::unchanged() const
{
    std::size_t at = 0;
    for (const auto& [lo, hi] : ref_stores) {
        const std::size_t n = hi - lo;
        if (std::memcmp(cpu.sram.data() + (lo - mm::kSramBase), ref_bytes.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return true;
}

// This pass becomes the reference for the next one: its registers at the head, and the bytes
// it stored as they stand now. After a disturbed pass (an interrupt, an event) the places the
// loop stored to before are kept as well: the next pass most likely stores there again.
void IdleWatcher::reference(const std::array<std::uint32_t, IdleWatch::kRegs>& regs, bool keep_places)
{
    this->regs = regs;
    epoch = cpu.epoch;
    since = cpu.clock.cycles;
    if (keep_places) {
        ref_stores.insert(ref_stores.end(), stores.begin(), stores.end());
    } else {
        ref_stores.swap(stores);
    }
    stores.clear();
    proven = false;
    new_pass();
    normalise(ref_stores);
    if (ref_stores.size() > IdleWatch::kMaxRanges) {
        ref_stores.clear();
    }
    ref_bytes.clear();
    for (const auto& [lo, hi] : ref_stores) {
        if (!(mm::in_sram(lo) && hi - mm::kSramBase <= mm::kSramSize && hi >= lo)) {
            dirty = true;  // stores off RAM fault; no such pass is idle
            ref_stores.clear();
            ref_bytes.clear();
            return;
        }
        const std::uint8_t* p = cpu.sram.data() + (lo - mm::kSramBase);
        ref_bytes.insert(ref_bytes.end(), p, p + (hi - lo));
    }
    dirty = false;
}

void IdleWatcher::new_pass()
{
    loads.clear();
    peripheral_reads.clear();
    loads_unknown = false;
    read_peripheral = false;
}

bool IdleWatcher::still_proven() const
{
    for (const IdleWatch::PeripheralRead& r : proven_reads) {
        std::uint32_t now = 0;
        if (!cpu.mmio.mmio_peek(r.addr, r.size, now) || now != r.value) {
            return false;
        }
    }
    std::size_t at = 0;
    for (const auto& [lo, hi] : proven_loads) {
        const std::size_t n = hi - lo;
        if (std::memcmp(cpu.sram.data() + (lo - mm::kSramBase), proven_bytes.data() + at, n) != 0) {
            return false;
        }
        at += n;
    }
    return unchanged();
}

// The loop is idle: jump to the next event. The head runs again after the events now due.
// `from` is where the idle time began: the start of the pass that proved it, or now.
bool IdleWatcher::jump(Block& b, Cycle from)
{
    // The slice end is only ever lowered while the CPU runs; the scheduler itself says
    // where the next event is, so that none can be jumped over.
    cpu.clock.slice_end =
        std::min({cpu.clock.slice_end, cpu.clock.cycle_of(cpu.sched.next_deadline()), cpu.clock.limit});
    cpu.clock.stats.idle_cycles += cpu.clock.slice_end - from;
    ++cpu.clock.stats.idle_skips;
    if (cpu.trace) {
        announce_idle(cpu.trace, cpu.clock.time_of(from), cpu.clock.time_of(cpu.clock.slice_end));
    }
    cpu.clock.cycles = cpu.clock.slice_end;
    head_size = b.size;
    pass_ran = false;
    b.idle_backoff = 0;
    misses = 0;
    since = cpu.clock.cycles;
    stores.clear();  // the next pass starts again at this head, references kept
    new_pass();
    return true;
}

void IdleWatcher::back_off(Block& b, Cycle longest)
{
    b.idle_backoff = b.idle_backoff == 0 ? kFirstBackoff : std::min(2 * b.idle_backoff, longest);
    b.idle_retry_at = cpu.clock.cycles + b.idle_backoff;
}

void IdleWatcher::stop()
{
    head_block = nullptr;
    this->head = 0;
    head_size = 0;
    proven = false;
    stores.clear();
    ref_stores.clear();
    ref_bytes.clear();
}

void IdleWatcher::watch(std::uint32_t head, Block& b)
{
    std::array<std::uint32_t, IdleWatch::kRegs>& regs = now;
    read_regs(regs);
    this->head = head;
    head_block = mm::in_flash(head) ? &b : nullptr;
    head_size = 0;
    other = 0;
    ipsr = cpu.exc.ipsr;
    misses = 0;
    stores.clear();
    ref_stores.clear();
    reference(regs, false);
    dirty = true;  // the first pass only sets up the reference
    pass_ran = true;
    note_block(b);
}

void IdleWatcher::elsewhere(std::uint32_t addr, Block& b)
{
    const bool backward = addr <= cpu.clock.prev_block && cpu.clock.cycles >= b.idle_retry_at;
    if (this->head == 0) {
        if (backward) {
            watch(addr, b);
        }
        return;
    }
    if (cpu.clock.cycles - since > IdleWatch::kMaxPassCycles) {
        // No polling loop: its head waits out a backoff before it is watched again, as after
        // passes that differ, and a longer one.
        if (head_block != nullptr) {
            back_off(*head_block, kMaxLongPassBackoff);
        }
        stop();
        return;
    }
    if (cpu.exc.ipsr != ipsr) {
        return;  // a handler's effects come with a disturbance anyway
    }
    // A loop that closes twice elsewhere before the head comes round: the program has moved
    // on to it (or the head's pass has a loop inside, which soon proves not idle).
    if (backward) {
        if (addr == other) {
            watch(addr, b);
            return;
        }
        other = addr;
    }
    if (b.has_store || b.has_load || b.sets_masks) {
        note_block(b);
    }
}

bool IdleWatcher::at_head(Block& b)
{
    other = 0;
    std::array<std::uint32_t, IdleWatch::kRegs>& regs = now;
    read_regs(regs);
    const bool undisturbed = epoch == cpu.epoch;
    if (cpu.clock.slice_end != kNever && regs == this->regs) {
        if (undisturbed && !pass_ran) {
            // Back at the head after a jump with no pass in between and nothing changed
            // (the slice ended where no event was left): still idle, and no pass ran that
            // could tell anything new about what the loop reads.
            return jump(b, cpu.clock.cycles);
        }
        if (undisturbed && !dirty) {
            normalise(stores);
            if (covered(stores, ref_stores) && unchanged()) {
                // Keep what this pass read, to trust it after a disturbance that left it alone.
                normalise(loads);
                proven = !loads_unknown && !read_peripheral;
                if (proven) {
                    proven_loads = loads;
                    proven_reads = peripheral_reads;
                    proven_bytes.clear();
                    for (const auto& [lo, hi] : proven_loads) {
                        const std::uint8_t* p = cpu.sram.data() + (lo - mm::kSramBase);
                        proven_bytes.insert(proven_bytes.end(), p, p + (hi - lo));
                    }
                }
                return jump(b, since);
            }
        } else if (!undisturbed && proven && still_proven()) {
            epoch = cpu.epoch;
            dirty = false;
            return jump(b, cpu.clock.cycles);
        }
    }
    if (undisturbed && ++misses > IdleWatch::kMaxMisses) {
        back_off(b, kMaxBackoff);
        stop();
        return false;
    }
    reference(regs, !undisturbed);
    note_block(b);
    pass_ran = true;
    return false;
}

}  // namespace f401emu
