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
    sched.advance(time_of(cycles));
    if (sched.next_deadline() <= sched.now()) {
        sched.run_due();
        ++epoch;
    }
    slice_end = std::min(limit, cycle_of(sched.next_deadline()));
}

// Every block start: charge the refill of a taken branch, run the events now due (here, not
// by stopping the engine, which is far dearer), take a pending interrupt, detect an idle
// loop, then charge the block.
void Cpu::Impl::on_block(std::uint32_t addr, std::uint32_t size)
{
    if (!mm::in_flash(addr) && !mm::in_boot_alias(addr)) {
        engine_patches::note_code_outside_flash(engine_cpu);
    }
    if (debug_stepping) {
        debug_step_block(addr);
        return;
    }
    if (addr != next_seq) {
        cycles += kBranchRefill;
    }
    next_seq = addr;
    if (sp_reread) {
        sp_reread = false;
        note_sp(core(kRegSp));
    }
    if (checked_addr != 0) {
        const bool same = checked_addr == addr && checked_size == size;
        checked_addr = 0;
        if (same) {
            charge_block(addr, size);
            return;
        }
    }
    // The block asked for by end_block_at(): the checks were made for the full block.
    if (limited_addr != 0) {
        const bool took = limited_addr == addr && limited_size == size;
        limited_addr = 0;
        if (took) {
            charge_block(addr, size);
            return;
        }
        // The engine did not limit the block: nothing of it has run; go over to the public
        // paths, with the instruction hook installed between runs.
        engine_cpu.unusable = true;
        engine_patches::note_layout_refused("a block limit written into the CPU object did not take");
        want_exact_hook = true;
        request_stop();
        return;
    }
    for (;;) {
        if (failed) {
            request_stop();
            return;
        }
        if (cycles >= slice_end) {
            if (cycles >= limit) {
                request_stop();
                return;
            }
            run_events();
            continue;
        }
        if (candidate != 0 && try_take_interrupt(addr)) {
            return;
        }
        Block& b = block_at(addr, size);
        if (idle_at_block(addr, b)) {
            continue;
        }
        if (b.first_fp != kNoInstruction) {
            if (!fpu_granted()) {
                if (b.first_fp == 0) {
                    take_fault(FaultKind::NoCoprocessor, 0, addr);
                    return;
                }
                if (end_block_at(b, b.first_fp, true)) {
                    return;
                }
            } else if (scb.lazy_fp_pending()) {
                lazy_fp_save();
            }
        }
        if ((!b.checks.empty() || unalign_trap) && check_block(addr, b)) {
            return;
        }
        if (b.wfe_at != kNoInstruction && event_register && wfe_completes(addr, b)) {
            return;
        }
        const unsigned end = block_end(b);
        if (end < b.instructions && end_block_at(b, end)) {
            return;
        }
        if (looking_ahead) {
            checked_addr = addr;  // charged when the engine enters it
            checked_size = size;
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
    if (core_regs == nullptr || in_hook == Hook::None) {
        return false;  // the engine's own way (handle_engine_error())
    }
    event_register = false;
    const std::uint32_t length = b.instructions > 1 ? b.starts[1].offset : b.size;
    ++stats.instructions;
    cycles += 1;
    jump_to(addr + length);
    return true;
}

// A handler has returned into the idle loop it interrupted. The loop head's block start is
// looked at from here, before the engine enters it: when the loop is still idle and an
// interrupt falls due after the idle time, that interrupt is entered at once, without the
// engine's round trip into the head's block and out of it again. What is looked at and
// when is exactly what the head's block hook would see, as nothing runs in between.
void Cpu::Impl::resume_idle_loop()
{
    if (core_regs == nullptr || failed || stop_requested || ipsr != 0 || idle.head == 0 || idle.ipsr != 0 ||
        idle.head_size == 0 || core_regs[15] != idle.head || debug_stepping || limited_addr != 0 ||
        checked_addr != 0 || sp_reread) {
        return;
    }
    looking_ahead = true;
    on_block(idle.head, idle.head_size);
    looking_ahead = false;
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
    if (candidate != 0) {
        after(b.masks_after);
    }
    if (slice_end < cycles + b.cycles) {
        const Cycle due = slice_end - cycles;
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
    ++stats.blocks_cut;
    const std::uint32_t bytes = b.starts[instruction].offset;
    if (engine_patches::limit_next_block(engine_cpu, instruction)) {
        limited_addr = b.addr;
        limited_size = bytes;
        jump_to(b.addr);
        return true;
    }
    if (!exact_hook_on) {
        --stats.blocks_cut;
        want_exact_hook = true;
        request_stop();
        return true;
    }
    charge_block(b.addr, bytes);
    stop_at = b.addr + bytes;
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
    when = block_start;
    if (cur == nullptr) {
        return reg(UC_ARM_REG_PC) & ~1u;
    }
    const auto& acc = cur->accesses;
    unsigned start = cursor;
    if (start < acc.size() && cursor_uses >= acc[start].count) {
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
            if (i == cursor && cursor_uses > 0) {
                ++cursor_uses;
            } else {
                cursor = i;
                cursor_uses = 1;
            }
            when = block_start + a.cycles_before;
            return cur->addr + a.offset;
        }
    }
    // Not found (an access the decoder does not describe): the earliest place it can be.
    if (start < acc.size()) {
        when = block_start + acc[start].cycles_before;
        return cur->addr + acc[start].offset;
    }
    return cur->addr;
}

Cycle Cpu::Impl::begin_access(std::uint32_t addr, unsigned size, bool store)
{
    Cycle when = 0;
    access_pc = locate_access(addr, size, store, when);
    in_access = true;
    sched.advance(time_of(when));
    if (sched.next_deadline() <= sched.now()) {
        sched.run_due();
        ++epoch;
    }
    return std::max(when, cycle_of(sched.now()));  // in core cycles
}

// A write that made an interrupt due before the block's end: the interrupt is taken at the
// block's end this time, and the block ends after that instruction from now on.
void Cpu::Impl::note_pend_by_access()
{
    if (candidate == 0 || cur == nullptr || cursor >= cur->accesses.size()) {
        return;
    }
    const unsigned insn = cur->accesses[cursor].insn;
    if (insn + 1 >= cur->instructions ||
        nvic.group_priority(nvic.priority(candidate)) >= execution_priority()) {
        return;
    }
    auto& points = cur->learnt_pends;
    const auto at = std::lower_bound(points.begin(), points.end(), static_cast<std::uint16_t>(insn));
    if (at == points.end() || *at != insn) {
        points.insert(at, static_cast<std::uint16_t>(insn));
    }
}

void Cpu::Impl::end_access()
{
    in_access = false;
    const Cycle next = cycle_of(sched.next_deadline());
    if (next < slice_end) {
        slice_end = next;
    }
    if (failed) {
        resume_pc_valid = true;
        resume_pc = access_pc;
        request_stop();
    }
}

std::uint32_t Cpu::Impl::peripheral_read(std::uint32_t addr, unsigned size)
{
    begin_access(addr, size, false);
    std::uint32_t v = 0;
    mmio.mmio_read(addr, size, v);
    if (idle.head != 0 && ipsr == idle.ipsr) {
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
    if (ipsr == idle.ipsr) {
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
    if (ipsr != 0 || !(control_now() & 1u)) {
        return false;
    }
    if (store && addr == 0xE000EF00 && (scb.ccr() & (1u << 1))) {
        return false;  // STIR with USERSETMPEND
    }
    fail(StopReason::Halted, std::string("not modelled: an unprivileged ") + (store ? "write to " : "read of ") +
                                 hex32(addr) + " (private peripheral bus) by the instruction at " + hex32(access_pc) +
                                 "; the chip raises a BusFault there");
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
    const bool watched = idle.head != 0 && ipsr == idle.ipsr;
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
        blocks.check_all(unalign_trap);
        blocks.clear();
        cur = nullptr;
    }
    if (ipsr == idle.ipsr) {
        idle.dirty = true;
    }
    note_pend_by_access();
    end_access();
}

void Cpu::Impl::on_interrupt(std::uint32_t intno)
{
    // The engine has left its block for this exception with the PC in its CPU object.
    const std::uint32_t raw = core_regs != nullptr ? core_regs[15] : reg(UC_ARM_REG_PC);
    const std::uint32_t pc = raw & ~1u;
    switch (intno) {
    case kEngineExceptionExit:
        exception_return(raw | 1u);
        resume_idle_loop();
        return;
    case kEngineSvc: supervisor_call(pc); return;
    case kEngineBreakpoint: take_fault(FaultKind::Breakpoint, 0, pc); return;
    case kEngineUndefined:
        // A branch to an even address left the Thumb bit clear: the next instruction faults
        // as an invalid state, not as an undefined one.
        take_fault(xpsr_now() & (1u << 24) ? FaultKind::UndefinedInstruction : FaultKind::InvalidState, 0, pc);
        return;
    case kEngineNoCoprocessor: take_fault(FaultKind::NoCoprocessor, 0, pc); return;
    case kEngineInvalidState: take_fault(FaultKind::InvalidState, 0, pc); return;
    case kEngineUnaligned: take_fault(FaultKind::Unaligned, 0, pc); return;
    case kEnginePrefetchAbort:
        if (note_system_memory_fetch(pc)) {
            return;
        }
        take_fault(mm::execute_never(pc) ? FaultKind::ExecuteNever : FaultKind::InstructionBusError, pc, pc);
        return;
    case kEngineDataAbort: {
        // Within mapped memory the engine aborts only the exclusive accesses it finds
        // unaligned: a UsageFault on this core.
        const std::uint8_t* p = host_ptr(pc, 2);
        const std::uint16_t h = p != nullptr ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : 0;
        const bool exclusive = (h & 0xFFE0) == 0xE840 || (h & 0xFFE0) == 0xE8C0;
        take_fault(exclusive ? FaultKind::Unaligned : FaultKind::DataBusError, 0, pc);
        return;
    }
    default:
        fail(StopReason::Halted, "the CPU engine raised its exception " + std::to_string(intno) + " at " + hex32(pc));
        return;
    }
}

bool Cpu::Impl::on_invalid_memory(uc_mem_type type, std::uint32_t addr, int size)
{
    switch (type) {
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
        if (addr >= mm::kExcReturnBase) {
            exc_return_pending = true;
            exc_return_value = addr | 1u;
            return false;
        }
        fault = PendingFault{true, mm::execute_never(addr) ? FaultKind::ExecuteNever : FaultKind::InstructionBusError,
                             addr, addr};
        note_system_memory_fetch(addr);
        return false;
    default: {
        const bool store = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
        Cycle when = 0;
        const std::uint32_t pc = locate_access(addr, static_cast<unsigned>(size), store, when);
        fault = PendingFault{true, FaultKind::DataBusError, addr, pc};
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
    return failed;
}

void Cpu::Impl::on_ram_write(std::uint32_t addr, int size)
{
    if (store_watch.on) {
        store_watch.store(addr, static_cast<std::uint32_t>(size));
    }
}

}  // namespace f401emu
