// Saving and restoring the processor between two runs, for the run history's snapshots.
//
// The engine keeps the architectural state (R0-R15, xPSR, both stack pointers, CONTROL, the
// masks, the FPU registers and FPSCR, the exclusive monitor) in its CPU object, which its
// context save copies as a whole; everything the core derives from it or keeps beside it
// (the clock, the exception stack, sleep, a fault waiting to be taken, the idle-loop watch,
// the models of the NVIC, SCB, SysTick and DWT) is listed here field by field. The decoded
// blocks and the engine's translations of flash stay: they depend only on the code, which a
// restore refuses to go back across. Translations of SRAM are dropped, since the code there
// may differ between the two points.
#include "sim/state_archive.h"
#include "cpu_impl.h"

#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace mm = memory_map;

template <class Ar>
void archive(Ar& ar, IdleWatch& w)
{
    ar(w.head, w.head_size, w.ipsr, w.other, w.since, w.epoch, w.regs, w.now, w.dirty, w.pass_ran, w.misses,
       w.stores, w.ref_stores, w.ref_bytes, w.loads, w.peripheral_reads, w.loads_unknown, w.read_peripheral,
       w.proven, w.proven_loads, w.proven_bytes, w.proven_reads);
}

template <class Ar>
void archive(Ar& ar, StoreWatch& w)
{
    ar(w.allowed, w.on, w.outside);
}

template <class Ar>
void Cpu::Impl::state(Ar& ar)
{
    nvic.state(ar);
    scb.state(ar);
    hclk.state(ar);
    systick.state(ar);
    debug_blocks.state(ar);
    ar(cycles, block_start, slice_end, limit, limit_time, next_seq, prev_block, cur, cursor, cursor_uses, sp_reread);
    ar(active_stack, ipsr, candidate, masks_known, masks, context_since, sleeping, sleeping_wfe, event_register,
       pends_seen, fault, exc_return_pending, exc_return_value);
    ar(in_hook, left_block, limited_addr, limited_size, checked_addr, checked_size, looking_ahead, stop_at,
       hook_block_addr);
    ar(running, stop_requested, failed, failed_why, failure, in_access, access_pc, resume_pc_valid, resume_pc);
    ar(idle, epoch, store_watch, stats, debug_stepping, unalign_trap);
}

void Cpu::save_state(SavedState& out) const
{
    Impl& s = *impl_;
    if (s.running || s.in_hook != Impl::Hook::None || s.in_access) {
        throw std::logic_error("the processor's state can be saved only between two runs");
    }
    uc_context* ctx = nullptr;
    if (uc_context_alloc(s.uc, &ctx) != UC_ERR_OK) {
        throw std::logic_error("the engine cannot give its CPU context");
    }
    out.engine = std::shared_ptr<void>(ctx, [](void* p) { uc_context_free(static_cast<uc_context*>(p)); });
    if (uc_context_save(s.uc, ctx) != UC_ERR_OK) {
        throw std::logic_error("the engine cannot save its CPU context");
    }
    out.sram = s.sram;
    out.fields.clear();
    StateSaver saver(out.fields);
    s.state(saver);
    out.owner = this;
    out.code_generation = s.code_generation;
    out.blocks_generation = s.blocks.generation();
}

void Cpu::restore_state(const SavedState& in)
{
    Impl& s = *impl_;
    if (in.owner != this || !in.engine) {
        throw std::logic_error("a processor state goes back only into the processor it was saved from");
    }
    if (in.code_generation != s.code_generation) {
        throw std::logic_error("the code in flash changed since the processor's state was saved");
    }
    if (s.running || s.in_hook != Impl::Hook::None) {
        throw std::logic_error("the processor's state can be restored only between two runs");
    }
    if (uc_context_restore(s.uc, static_cast<uc_context*>(in.engine.get())) != UC_ERR_OK) {
        throw std::logic_error("the engine cannot restore its CPU context");
    }
    std::memcpy(s.sram.data(), in.sram.data(), std::min(s.sram.size(), in.sram.size()));
    uc_ctl_remove_cache(s.uc, mm::kSramBase, std::uint64_t{mm::kSramBase} + mm::kSramSize);

    const bool trap_before = s.unalign_trap;
    StateLoader loader(in.fields);
    s.state(loader);
    if (!loader.done()) {
        throw std::logic_error("the processor's saved state has bytes left over");
    }
    if (in.blocks_generation != s.blocks.generation()) {
        s.cur = nullptr;  // the block it named was dropped since
    }
    if (s.unalign_trap != trap_before) {
        s.blocks.check_all(s.unalign_trap);
        s.blocks.clear();
        s.cur = nullptr;
    }
    s.set_write_hook(s.store_watch.on);  // the engine's store hook follows the store watch
    s.rebuild_engine_flags();
}

}  // namespace f401emu
