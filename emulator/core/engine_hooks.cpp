// What the engine calls back: the start of every translated block (clock, interrupts, idle
// loops, stack depth), every access to the peripheral region and the private peripheral bus,
// its own exceptions (exception return, SVC, faults), and invalid memory accesses.
#include "cpu_impl.h"
#include "sim/hex.h"

#include <algorithm>
#include <cstring>

namespace f401emu {
namespace mm = memory_map;

namespace {

// Exception numbers the engine raises through its interrupt hook.
constexpr std::uint32_t kEngineUndefined = 1;
constexpr std::uint32_t kEngineSvc = 2;
constexpr std::uint32_t kEnginePrefetchAbort = 3;
constexpr std::uint32_t kEngineDataAbort = 4;
constexpr std::uint32_t kEngineBreakpoint = 7;
constexpr std::uint32_t kEngineExceptionExit = 8;
constexpr std::uint32_t kEngineNoCoprocessor = 17;
constexpr std::uint32_t kEngineInvalidState = 18;
constexpr std::uint32_t kEngineUnaligned = 22;

}  // namespace

void Cpu::Impl::run_events()
{
    sched.advance(clock.time_of(clock.cycles));
    if (sched.next_deadline() <= sched.now()) {
        sched.run_due();
        ++epoch;
    }
    clock.slice_end = std::min(clock.limit, clock.cycle_of(sched.next_deadline()));
}

// Every block start: charge the refill of a taken branch, run the events now due (here, not
// by stopping the engine, which is far dearer), take a pending interrupt, detect an idle
// loop, then charge the block.
void Cpu::Impl::on_block(std::uint32_t addr, std::uint32_t size)
{
    if (flash_step.active) {
        return;  // the one store instruction run again (flash_stores.cpp), charged already
    }
    if (!mm::in_flash(addr) && !mm::in_boot_alias(addr)) {
        engine_patches::note_code_outside_flash(engine.engine_cpu);
    }
    if (run.debug_stepping) {
        debug_step_block(addr);
        return;
    }
    if (addr != clock.next_seq) {
        clock.cycles += kBranchRefill;
    }
    clock.next_seq = addr;
    if (clock.sp_reread) {
        clock.sp_reread = false;
        clock.note_sp(core(kRegSp));
    }
    if (clock.checked_addr != 0) {
        const bool same = clock.checked_addr == addr && clock.checked_size == size;
        clock.checked_addr = 0;
        if (same) {
            charge_block(addr, size);
            return;
        }
    }
    // The block asked for by end_block_at(): the checks were made for the full block.
    if (clock.limited_addr != 0) {
        const bool took = clock.limited_addr == addr && clock.limited_size == size;
        clock.limited_addr = 0;
        if (took) {
            charge_block(addr, size);
            return;
        }
        // The engine did not limit the block: nothing of it has run; go over to the public
        // paths, with the instruction hook installed between runs.
        engine.engine_cpu.unusable = true;
        engine_patches::note_layout_refused("a block limit written into the CPU object did not take");
        engine.want_exact_hook = true;
        run.request_stop();
        return;
    }
    for (;;) {
        if (run.failed) {
            run.request_stop();
            return;
        }
        if (clock.cycles >= clock.slice_end) {
            if (clock.cycles >= clock.limit) {
                run.request_stop();
                return;
            }
            run_events();
            continue;
        }
        if (exc.candidate != 0 && exc.try_take_interrupt(addr)) {
            return;
        }
        Block& b = block_at(addr, size);
        if (idle.at_block(addr, b)) {
            continue;
        }
        if (b.first_fp != kNoInstruction) {
            if (!exc.fpu_granted()) {
                if (b.first_fp == 0) {
                    exc.take_fault(FaultKind::NoCoprocessor, 0, addr);
                    return;
                }
                if (end_block_at(b, b.first_fp, true)) {
                    return;
                }
            } else if (scb.lazy_fp_pending()) {
                exc.lazy_fp_save();
            }
        }
        if ((!b.checks.empty() || unalign_trap) && check_block(addr, b)) {
            return;
        }
        if (b.wfe_at != kNoInstruction && exc.event_register && wfe_completes(addr, b)) {
            return;
        }
        const unsigned end = block_end(b);
        if (end < b.instructions && end_block_at(b, end)) {
            return;
        }
        if (clock.looking_ahead) {
            clock.checked_addr = addr;  // charged when the engine enters it
            attention = true;
            clock.checked_size = size;
            return;
        }
        charge_block(addr, size, &b);
        return;
    }
}

// A WFE with the event register set completes at once. Stepped over here rather than left
// to the engine, which ends its run at every WFE: a block ahead of the WFE runs without it,
// and the WFE itself is skipped, so that a WFE loop costs no more than a WFI loop.
bool Cpu::Impl::wfe_completes(std::uint32_t addr, Block& b)
{
    if (b.wfe_at > 0) {
        return end_block_at(b, b.wfe_at);
    }
    if (engine.core_regs == nullptr || run.in_hook == RunControl::Hook::None) {
        return false;  // the engine's own way (handle_engine_error())
    }
    exc.event_register = false;
    const std::uint32_t length = b.instructions > 1 ? b.starts[1].offset : b.size;
    ++clock.stats.instructions;
    clock.cycles += 1;
    exc.jump_to(addr + length);
    return true;
}

// A handler has returned into the idle loop it interrupted. The loop head's block start is
// looked at from here, before the engine enters it: when the loop is still idle and an
// interrupt falls due after the idle time, that interrupt is entered at once, without the
// engine's round trip into the head's block and out of it again. What is looked at and
// when is exactly what the head's block hook would see, as nothing runs in between.
void Cpu::Impl::resume_idle_loop()
{
    if (engine.core_regs == nullptr || run.failed || run.stop_requested || exc.ipsr != 0 || idle.head == 0 ||
        idle.ipsr != 0 || idle.head_size == 0 || engine.core_regs[15] != idle.head || run.debug_stepping ||
        clock.limited_addr != 0 || clock.checked_addr != 0 || clock.sp_reread) {
        return;
    }
    clock.looking_ahead = true;
    on_block(idle.head, idle.head_size);
    clock.looking_ahead = false;
}

// Where the block must end so that what may fall due inside it is taken at the first
// instruction boundary at or after it: the slice end (the next event or the limit), the
// instruction after a store to the system control space, a peripheral access seen to make
// an interrupt due, and a CPS or MSR while an interrupt waits behind the masks. Never inside
// an IT block: the exception waits for the block's end.
unsigned Cpu::Impl::block_end(const Block& b)
{
    const unsigned n = b.instructions;
    unsigned end = n;
    const auto after = [&](const std::vector<std::uint16_t>& points) {
        if (!points.empty()) {
            end = std::min(end, points.front() + 1u);
        }
    };
    after(b.pends_after);
    after(b.learnt_pends);
    if (exc.candidate != 0) {
        after(b.masks_after);
    }
    if (clock.slice_end < clock.cycles + b.cycles) {
        const Cycle due = clock.slice_end - clock.cycles;
        for (unsigned i = 1; i < end; ++i) {
            if (b.starts[i].cycles_before >= due) {
                end = i;
                break;
            }
        }
    }
    while (end < n && b.starts[end].in_it_block) {
        ++end;
    }
    return end;
}

// Ends the engine's block before `instruction`: the engine enters the same block again
// limited to the instructions before it. An engine that cannot be told so runs the block
// with the instruction hook stopping it before `instruction`; the instructions before it
// are charged now, as the limited block would be, and the next run starts there. Without
// the hook yet (the patches turned out unusable during this run), nothing of the block has
// run: the run stops at its start and the hook is installed before the next one.
bool Cpu::Impl::end_block_at(const Block& b, unsigned instruction, bool)
{
    ++clock.stats.blocks_cut;
    const std::uint32_t bytes = b.starts[instruction].offset;
    if (engine_patches::limit_next_block(engine.engine_cpu, instruction)) {
        clock.limited_addr = b.addr;
        clock.limited_size = bytes;
        attention = true;
        exc.jump_to(b.addr);
        return true;
    }
    if (!engine.exact_hook_on) {
        --clock.stats.blocks_cut;
        engine.want_exact_hook = true;
        run.request_stop();
        return true;
    }
    charge_block(b.addr, bytes);
    run.stop_at = b.addr + bytes;
    return true;
}

void Cpu::Impl::charge_block(std::uint32_t addr, std::uint32_t size, Block* known)
{
    charge(known != nullptr ? *known : block_at(addr, size), addr, size);
}

// Which instruction of the current block made an access to `addr`: the first memory
// instruction from the last one attributed on whose address, computed from the registers as
// they stand (the engine has finished the instructions before it), covers `addr`. Returns its
// address and sets `when` to the block start plus the cost of the instructions before it.
std::uint32_t Cpu::Impl::locate_access(std::uint32_t addr, unsigned size, bool store, Cycle& when)
{
    when = clock.block_start;
    if (clock.cur == nullptr) {
        return reg(engine_reg::Pc) & ~1u;
    }
    const auto& acc = clock.cur->accesses;
    unsigned start = clock.cursor;
    if (start < acc.size() && clock.cursor_uses >= acc[start].count) {
        ++start;
    }
    for (unsigned i = start; i < acc.size(); ++i) {
        const MemAccess& a = acc[i];
        if (a.store != store || size > std::uint32_t{a.size} * a.count) {
            continue;
        }
        // A base the block loaded from a literal needs no register read; any other base is
        // read as it stands now, which is its value at this instruction.
        std::uint32_t ea = a.base_src == BaseSource::Constant ? a.base_value : core(a.base & 15);
        if (a.index != kNoReg) {
            ea += core(a.index & 15) << a.shift;
        }
        ea += static_cast<std::uint32_t>(a.imm);
        const std::uint32_t span = std::uint32_t{a.size} * a.count;
        const std::uint32_t lo = a.descending ? ea - span : ea;
        if (addr - lo < span || (span == 0 && addr == lo)) {
            if (i == clock.cursor && clock.cursor_uses > 0) {
                ++clock.cursor_uses;
            } else {
                clock.cursor = i;
                clock.cursor_uses = 1;
            }
            when = clock.block_start + a.cycles_before;
            return clock.cur->addr + a.offset;
        }
    }
    // Not found (an access the decoder does not describe): the earliest place it can be.
    if (start < acc.size()) {
        when = clock.block_start + acc[start].cycles_before;
        return clock.cur->addr + acc[start].offset;
    }
    return clock.cur->addr;
}

Cycle Cpu::Impl::begin_access(std::uint32_t addr, unsigned size, bool store)
{
    Cycle when = 0;
    run.access_pc = locate_access(addr, size, store, when);
    run.in_access = true;
    sched.advance(clock.time_of(when));
    if (sched.next_deadline() <= sched.now()) {
        sched.run_due();
        ++epoch;
    }
    return std::max(when, clock.cycle_of(sched.now()));  // in core cycles
}

// A write that made an interrupt due before the block's end, or pending behind a mask that a
// CPS or MSR later in the block may clear: the interrupt is taken at the block's end this
// time, and the block ends after that instruction from now on (the next block then ends after
// its CPS or MSR while the interrupt waits, see block_end()). The masks are not read while a
// CPS or MSR of the block is still to run: read now, they would be kept as known past it, and
// a CPSIE there would leave the interrupt held off until the next CPS or MSR.
void Cpu::Impl::note_pend_by_access()
{
    if (exc.candidate == 0 || clock.cur == nullptr || clock.cursor >= clock.cur->accesses.size()) {
        return;
    }
    const unsigned insn = clock.cur->accesses[clock.cursor].insn;
    if (insn + 1 >= clock.cur->instructions) {
        return;
    }
    const auto& masks_after = clock.cur->masks_after;
    const bool unmask_follows = !masks_after.empty() && masks_after.back() > insn;
    if (!unmask_follows && nvic.group_priority(nvic.priority(exc.candidate)) >= exc.execution_priority()) {
        return;
    }
    auto& points = clock.cur->learnt_pends;
    const auto at = std::lower_bound(points.begin(), points.end(), static_cast<std::uint16_t>(insn));
    if (at == points.end() || *at != insn) {
        points.insert(at, static_cast<std::uint16_t>(insn));
        clock.cur->plain = false;
        counted_block_changed(*clock.cur);
    }
}

void Cpu::Impl::end_access()
{
    run.in_access = false;
    const Cycle next = clock.cycle_of(sched.next_deadline());
    if (next < clock.slice_end) {
        clock.slice_end = next;
    }
    if (run.failed) {
        run.resume_pc_valid = true;
        run.resume_pc = run.access_pc;
        run.request_stop();
    }
}

std::uint32_t Cpu::Impl::peripheral_read(std::uint32_t addr, unsigned size)
{
    begin_access(addr, size, false);
    std::uint32_t v = 0;
    mmio.mmio_read(addr, size, v);
    if (idle.head != 0 && exc.ipsr == idle.ipsr) {
        if (!mmio.mmio_read_is_stable(addr)) {
            idle.read_peripheral = true;
            idle.dirty = true;
        } else if (idle.peripheral_reads.size() < IdleWatch::kMaxPeripheralReads) {
            idle.peripheral_reads.push_back({addr, size, v});
        } else {
            idle.read_peripheral = true;
        }
    }
    end_access();
    return v;
}

void Cpu::Impl::peripheral_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    begin_access(addr, size, true);
    mmio.mmio_write(addr, size, value);
    if (mmio.take_bus_error()) {
        device_write_error(addr, size);
    }
    if (exc.ipsr == idle.ipsr) {
        idle.dirty = true;
    }
    note_pend_by_access();
    end_access();
}

bool Cpu::Impl::scs_read(std::uint32_t off, unsigned size, std::uint32_t& v, Cycle now, bool debugger)
{
    if (off >= mm::kSysTickOffset && off < mm::kSysTickOffset + 0x10) {
        return systick.read(off - mm::kSysTickOffset, size, v, now, debugger);
    }
    if (Nvic::holds(off)) {
        return nvic.read(off, size, v);
    }
    if (SystemControlBlock::holds(off)) {
        return scb.read(off, size, v);
    }
    return false;
}

bool Cpu::Impl::scs_write(std::uint32_t off, unsigned size, std::uint32_t v, Cycle now)
{
    if (off >= mm::kSysTickOffset && off < mm::kSysTickOffset + 0x10) {
        return systick.write(off - mm::kSysTickOffset, size, v, now);
    }
    if (Nvic::holds(off)) {
        return nvic.write(off, size, v);
    }
    if (SystemControlBlock::holds(off)) {
        return scb.write(off, size, v);
    }
    return false;
}

// Unprivileged thread code (CONTROL.nPRIV) reaching the system control space: the chip
// answers with a BusFault (STIR aside, when CCR.USERSETMPEND allows it), which this core
// does not raise from inside an access. The run stops rather than let the access through.
bool Cpu::Impl::unprivileged_ppb(std::uint32_t addr, bool store)
{
    if (exc.ipsr != 0 || !(control_now() & 1u)) {
        return false;
    }
    if (store && addr == 0xE000EF00 && (scb.ccr() & (1u << 1))) {
        return false;  // STIR with USERSETMPEND
    }
    if (addr - DebugBlocks::kItmBase < DebugBlocks::kBlockSize) {
        debug_blocks.set_unprivileged(true);  // the ITM takes unprivileged accesses (see Itm)
        return false;
    }
    run.fail(StopReason::Halted, std::string("not modelled: an unprivileged ") + (store ? "write to " : "read of ") +
                                     hex32(addr) + " (private peripheral bus) by the instruction at " +
                                     hex32(run.access_pc) + "; the chip raises a BusFault there");
    return true;
}

std::uint32_t Cpu::Impl::ppb_read(std::uint32_t addr, unsigned size)
{
    const Cycle now = begin_access(addr, size, false);
    if (unprivileged_ppb(addr, false)) {
        end_access();
        return 0;
    }
    std::uint32_t v = 0;
    const std::uint32_t off = addr - mm::kScsBase;
    const bool watched = idle.head != 0 && exc.ipsr == idle.ipsr;
    if (off < mm::kScsSize && scs_read(off, size, v, now, false)) {
        if (watched && off >= mm::kSysTickOffset && off < mm::kSysTickOffset + 0x10 &&
            !systick.read_is_stable(off - mm::kSysTickOffset, now)) {
            idle.dirty = true;
        }
    } else if (DebugBlocks::holds(addr)) {
        const char* block = "";
        std::string what;
        if (!debug_blocks.read(addr, size, v, now, block, what)) {
            mmio.mmio_unmodelled(addr, size, false, v, block, what);
        }
        if (watched && addr == DebugBlocks::kDwtBase + DebugBlocks::DWT_CYCCNT && debug_blocks.counting()) {
            idle.dirty = true;  // a counter: the loop is not the same twice
        }
    } else {
        mmio.mmio_read(addr, size, v);  // the board reports it unless one of its models holds it
        if (watched && !mmio.mmio_read_is_stable(addr)) {
            idle.dirty = true;
        }
    }
    if (watched) {
        idle.read_peripheral = true;
    }
    end_access();
    return v;
}

void Cpu::Impl::ppb_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    const Cycle now = begin_access(addr, size, true);
    if (unprivileged_ppb(addr, true)) {
        end_access();
        return;
    }
    const std::uint32_t off = addr - mm::kScsBase;
    if (off < mm::kScsSize && scs_write(off, size, value, now)) {
    } else if (DebugBlocks::holds(addr)) {
        const char* block = "";
        std::string what;
        if (!debug_blocks.write(addr, size, value, now, block, what)) {
            std::uint32_t v = value;
            mmio.mmio_unmodelled(addr, size, true, v, block, what);
        }
    } else {
        mmio.mmio_write(addr, size, value);
    }
    if (scb.unalign_trap() != unalign_trap) {
        // Every access may fault from now on (or none for being unaligned): the blocks are
        // decoded again, looked at as they start while the bit is set.
        unalign_trap = scb.unalign_trap();
        clock.blocks.check_all(unalign_trap);
        clear_blocks();
    }
    if (exc.ipsr == idle.ipsr) {
        idle.dirty = true;
    }
    note_pend_by_access();
    end_access();
}

void Cpu::Impl::on_interrupt(std::uint32_t intno)
{
    // The engine has left its block for this exception with the PC in its CPU object.
    const std::uint32_t raw = engine.core_regs != nullptr ? engine.core_regs[15] : reg(engine_reg::Pc);
    const std::uint32_t pc = raw & ~1u;
    switch (intno) {
    case kEngineExceptionExit:
        exc.exception_return(raw | 1u);
        resume_idle_loop();
        return;
    case kEngineSvc: exc.supervisor_call(pc); return;
    case kEngineBreakpoint: exc.take_fault(FaultKind::Breakpoint, 0, pc); return;
    case kEngineUndefined:
        // A branch to an even address left the Thumb bit clear: the next instruction faults
        // as an invalid state, not as an undefined one.
        exc.take_fault(xpsr_now() & (1u << 24) ? FaultKind::UndefinedInstruction : FaultKind::InvalidState, 0, pc);
        return;
    case kEngineNoCoprocessor: exc.take_fault(FaultKind::NoCoprocessor, 0, pc); return;
    case kEngineInvalidState: exc.take_fault(FaultKind::InvalidState, 0, pc); return;
    case kEngineUnaligned: exc.take_fault(FaultKind::Unaligned, 0, pc); return;
    case kEnginePrefetchAbort:
        if (note_system_memory_fetch(pc)) {
            return;
        }
        exc.take_fault(mm::execute_never(pc) ? FaultKind::ExecuteNever : FaultKind::InstructionBusError, pc, pc);
        return;
    case kEngineDataAbort: {
        // Within mapped memory the engine aborts only the exclusive accesses it finds
        // unaligned: a UsageFault on this core.
        const std::uint8_t* p = host_ptr(pc, 2);
        const std::uint16_t h = p != nullptr ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
        const bool exclusive = (h & 0xFFE0) == 0xE840 || (h & 0xFFE0) == 0xE8C0;
        exc.take_fault(exclusive ? FaultKind::Unaligned : FaultKind::DataBusError, 0, pc);
        return;
    }
    default:
        run.fail(StopReason::Halted,
                 "the CPU engine raised its exception " + std::to_string(intno) + " at " + hex32(pc));
        return;
    }
}

bool Cpu::Impl::on_invalid_memory(int type, std::uint32_t addr, int size)
{
    switch (type) {
    case engine_mem::FetchUnmapped:
    case engine_mem::FetchProt:
        if (addr >= mm::kExcReturnBase) {
            exc.exc_return_pending = true;
            exc.exc_return_value = addr | 1u;
            return false;
        }
        exc.fault = PendingFault{
            true, mm::execute_never(addr) ? FaultKind::ExecuteNever : FaultKind::InstructionBusError, addr, addr};
        note_system_memory_fetch(addr);
        return false;
    default: {
        if (type == engine_mem::WriteProt && mm::in_flash(addr) && mmio.flash_store_routed()) {
            // The engine stops before the store; the core completes it (flash_stores.cpp).
            Cycle when = 0;
            flash_step.pc = locate_access(addr, static_cast<unsigned>(size), true, when);
            flash_step.pending = true;
            return false;
        }
        if (type == engine_mem::WriteProt && mm::in_boot_alias(addr) && mmio.flash_store_routed()) {
            std::uint32_t v = 0;
            mmio.mmio_unmodelled(addr, static_cast<unsigned>(size), true, v, "FLASH",
                                 "a store into flash through its alias at 0x00000000 (" + hex32(addr) + ")");
        }
        const bool store = type == engine_mem::WriteUnmapped || type == engine_mem::WriteProt;
        Cycle when = 0;
        const std::uint32_t pc = locate_access(addr, static_cast<unsigned>(size), store, when);
        exc.fault = PendingFault{true, FaultKind::DataBusError, addr, pc};
        return false;
    }
    }
}

// The bootloader ROM is not part of the board: a jump into it is reported as not modelled
// (a strict run stops there; otherwise the fetch fails as from no memory). True when the
// run stops.
bool Cpu::Impl::note_system_memory_fetch(std::uint32_t addr)
{
    if (addr - mm::kSystemMemoryBase >= mm::kSystemMemorySize) {
        return false;
    }
    std::uint32_t v = 0;
    mmio.mmio_unmodelled(addr, 2, false, v, "system memory",
                         "execution from system memory at " + hex32(addr) + " (the bootloader ROM)");
    return run.failed;
}

void Cpu::Impl::on_ram_write(std::uint32_t addr, int size)
{
    if (store_watch.on) {
        store_watch.store(addr, static_cast<std::uint32_t>(size));
    }
}

}  // namespace f401emu
