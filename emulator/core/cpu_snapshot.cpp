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
#include "cpu_impl.h"
#include "sim/state_archive.h"

#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace mm = memory_map;

template <class Ar>
void archive(Ar& ar, IdleWatch& w)
{
    ar(w.head, w.head_size, w.ipsr, w.other, w.since, w.epoch, w.regs, w.now, w.dirty, w.pass_ran, w.misses, w.stores,
       w.ref_stores, w.ref_bytes, w.loads, w.peripheral_reads, w.loads_unknown, w.read_peripheral, w.proven,
       w.proven_loads, w.proven_bytes, w.proven_reads);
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
    systick.state(ar);
    debug_blocks.state(ar);
    clock.hclk.state(ar);
    ar(clock.rates, deep_sleep_seen);
    ar(clock.cycles, clock.block_start, clock.slice_end, clock.limit, clock.limit_time, clock.next_seq,
       clock.prev_block, clock.cur, clock.cursor, clock.cursor_uses, clock.sp_reread);
    ar(exc.active_stack, exc.ipsr, exc.candidate, exc.masks_known, exc.masks, exc.context_since, exc.sleeping,
       exc.sleeping_wfe, exc.event_register, exc.pends_seen, exc.fault, exc.exc_return_pending, exc.exc_return_value);
    ar(run.in_hook, run.left_block, clock.limited_addr, clock.limited_size, clock.checked_addr, clock.checked_size,
       clock.looking_ahead, run.stop_at, run.hook_block_addr);
    ar(run.running, run.stop_requested, run.failed, run.failed_why, run.failure, run.in_access, run.access_pc,
       run.resume_pc_valid, run.resume_pc);
    // How many blocks ran on in the translated code is the engine's figure, not the board's:
    // it depends on which blocks have called in before, and stays out of the state.
    const std::uint64_t run_on = clock.stats.blocks_run_on;
    clock.stats.blocks_run_on = 0;
    ar(static_cast<IdleWatch&>(idle), epoch, store_watch, clock.stats, run.debug_stepping, unalign_trap);
    clock.stats.blocks_run_on = run_on;
}

void Cpu::save_state(SavedState& out) const
{
    Impl& s = *impl_;
    if (s.run.running || s.run.in_hook != RunControl::Hook::None || s.run.in_access) {
        throw std::logic_error("the processor's state can be saved only between two runs");
    }
    out.engine = s.engine.save_context();
    out.sram = s.sram;
    out.fields.clear();
    s.counted_settle();  // the runs the translated code counted belong to the state saved
    StateSaver saver(out.fields);
    s.state(saver);
    out.owner = this;
    out.code_generation = s.code_generation;
    out.blocks_generation = s.clock.blocks.generation();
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
    if (s.run.running || s.run.in_hook != RunControl::Hook::None) {
        throw std::logic_error("the processor's state can be restored only between two runs");
    }
    if (!s.engine.restore_context(in.engine.get())) {
        throw std::logic_error("the engine cannot restore its CPU context");
    }
    std::memcpy(s.sram.data(), in.sram.data(), std::min(s.sram.size(), in.sram.size()));
    s.engine.drop_translations(mm::kSramBase, std::uint64_t{mm::kSramBase} + mm::kSramSize);

    const bool trap_before = s.unalign_trap;
    s.counted_discard();  // runs counted since the last save belong to the state left
    StateLoader loader(in.fields);
    s.state(loader);
    if (!loader.done()) {
        throw std::logic_error("the processor's saved state has bytes left over");
    }
    if (in.blocks_generation != s.clock.blocks.generation()) {
        s.clock.cur = nullptr;  // the block it named was dropped since
    }
    if (s.unalign_trap != trap_before) {
        s.clock.blocks.check_all(s.unalign_trap);
        s.clear_blocks();
    }
    s.idle.head_block = nullptr;         // a watch restored goes on without its head's backoff
    s.set_write_hook(s.store_watch.on);  // the engine's store hook follows the store watch
    s.exc.rebuild_engine_flags();
    s.attention = true;
}

}  // namespace f401emu
