#include "cpu_debug.h"

#include "cpu_impl.h"

#include <algorithm>
#include <cstdio>

namespace f401emu {
namespace mm = memory_map;

namespace {

// Never reached: a step ends on the engine's own instruction count.
constexpr std::uint64_t kNoUntil = 0xFFFFFFFE;
constexpr std::uint16_t kWfi = 0xBF30;
constexpr std::uint16_t kWfe = 0xBF20;

void breakpoint_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_breakpoint(static_cast<std::uint32_t>(addr));
}
void instruction_cb(uc_engine*, std::uint64_t addr, std::uint32_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_instruction(static_cast<std::uint32_t>(addr));
}
void data_cb(uc_engine*, uc_mem_type type, std::uint64_t addr, int size, std::int64_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_data_access(type == UC_MEM_WRITE, static_cast<std::uint32_t>(addr),
                                                 static_cast<unsigned>(size));
}

int engine_id(DebugRegister r)
{
    switch (r) {
    case DebugRegister::Xpsr: return UC_ARM_REG_XPSR;
    case DebugRegister::Msp: return UC_ARM_REG_MSP;
    case DebugRegister::Psp: return UC_ARM_REG_PSP;
    case DebugRegister::Primask: return UC_ARM_REG_PRIMASK;
    case DebugRegister::Basepri: return UC_ARM_REG_BASEPRI;
    case DebugRegister::Faultmask: return UC_ARM_REG_FAULTMASK;
    case DebugRegister::Control: return UC_ARM_REG_CONTROL;
    case DebugRegister::Fpscr: return UC_ARM_REG_FPSCR;
    default: return kCoreRegIds[static_cast<int>(r)];
    }
}

const char* fault_name(int exception)
{
    switch (exception) {
    case 3: return "HardFault";
    case 4: return "MemManage fault";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    default: return "fault";
    }
}

bool overlaps(std::uint32_t a, std::uint32_t alen, std::uint32_t b, std::uint32_t blen)
{
    return std::uint64_t{a} < std::uint64_t{b} + blen && std::uint64_t{b} < std::uint64_t{a} + alen;
}

}  // namespace

CpuDebug::CpuDebug(Cpu::Impl& core) : core_(core) { core_.debug = this; }

CpuDebug::~CpuDebug()
{
    clear_all();
    core_.debug = nullptr;
}

bool CpuDebug::add_breakpoint(std::uint32_t addr)
{
    addr &= ~1u;
    for (const Breakpoint& b : breakpoints_) {
        if (b.addr == addr) {
            return true;
        }
    }
    if (!code_address(addr) || breakpoints_.size() >= kMaxBreakpoints) {
        return false;
    }
    if (chip_limits_ && !mm::in_sram(addr)) {
        const auto comparators = std::count_if(breakpoints_.begin(), breakpoints_.end(),
                                               [](const Breakpoint& b) { return !mm::in_sram(b.addr); });
        if (static_cast<std::size_t>(comparators) >= kChipCodeBreakpoints) {
            return false;
        }
    }
    uc_hook h = 0;
    if (uc_hook_add(core_.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(breakpoint_cb), this, addr, addr) !=
        UC_ERR_OK) {
        return false;
    }
    // Code translated before the hook existed has no call to it.
    uc_ctl_remove_cache(core_.uc, addr, addr + 4);
    breakpoints_.push_back({addr, h});
    return true;
}

bool CpuDebug::code_address(std::uint32_t addr)
{
    addr &= ~1u;
    return mm::in_flash(addr) || mm::in_boot_alias(addr) || mm::in_sram(addr);
}

bool CpuDebug::remove_breakpoint(std::uint32_t addr)
{
    addr &= ~1u;
    const auto it =
        std::find_if(breakpoints_.begin(), breakpoints_.end(), [addr](const Breakpoint& b) { return b.addr == addr; });
    if (it == breakpoints_.end()) {
        return false;
    }
    uc_hook_del(core_.uc, it->hook);
    uc_ctl_remove_cache(core_.uc, addr, addr + 4);
    breakpoints_.erase(it);
    return true;
}

bool CpuDebug::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    if (len == 0 || watchpoints_.size() >= watchpoint_limit() || std::uint64_t{addr} + len > 0x100000000ull) {
        return false;
    }
    const int type = kind == WatchKind::Write  ? UC_HOOK_MEM_WRITE
                     : kind == WatchKind::Read ? UC_HOOK_MEM_READ
                                               : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
    uc_hook h = 0;
    if (uc_hook_add(core_.uc, &h, type, reinterpret_cast<void*>(data_cb), this, addr, addr + len - 1) != UC_ERR_OK) {
        return false;
    }
    watchpoints_.push_back({addr, len, kind, h});
    ++core_.engine_cpu.data_watches;
    if (kind != WatchKind::Read) {
        engine_patches::store_hooks_changed(core_.engine_cpu, +1);
    }
    update_instruction_hook();
    return true;
}

bool CpuDebug::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                                 [&](const Watchpoint& w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (it == watchpoints_.end()) {
        return false;
    }
    uc_hook_del(core_.uc, it->hook);
    --core_.engine_cpu.data_watches;
    if (it->kind != WatchKind::Read) {
        engine_patches::store_hooks_changed(core_.engine_cpu, -1);
    }
    watchpoints_.erase(it);
    update_instruction_hook();
    return true;
}

void CpuDebug::clear_all()
{
    while (!breakpoints_.empty()) {
        remove_breakpoint(breakpoints_.back().addr);
    }
    while (!watchpoints_.empty()) {
        const Watchpoint w = watchpoints_.back();
        remove_watchpoint(w.addr, w.len, w.kind);
    }
    watch_hit_ = false;
}

// A data access is seen while its instruction runs; the run can only end cleanly before the
// next instruction, so while a watchpoint is set (or a step runs) every instruction calls in
// first. Code translated without that call, or with it, is dropped when the hook comes and
// goes: only the translations of the memories code can run from, since flushing the engine's
// whole code buffer takes seconds.
void CpuDebug::update_instruction_hook()
{
    const bool want = !watchpoints_.empty() || stepping_;
    if (want == instruction_hook_on_) {
        return;
    }
    if (want) {
        uc_hook h = 0;
        if (uc_hook_add(core_.uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(instruction_cb), this, 1, 0) != UC_ERR_OK) {
            return;
        }
        instruction_hook_ = h;
    } else {
        uc_hook_del(core_.uc, instruction_hook_);
    }
    instruction_hook_on_ = want;
    uc_ctl_remove_cache(core_.uc, mm::kFlashBase, std::uint64_t{mm::kFlashBase} + mm::kFlashSize);
    uc_ctl_remove_cache(core_.uc, mm::kBootAliasBase, std::uint64_t{mm::kBootAliasBase} + mm::kFlashSize);
    uc_ctl_remove_cache(core_.uc, mm::kSramBase, std::uint64_t{mm::kSramBase} + mm::kSramSize);
}

void CpuDebug::on_breakpoint(std::uint32_t addr)
{
    if (stepping_) {
        return;  // a step executes the instruction it starts on
    }
    DebugStop stop;
    stop.kind = DebugStop::Kind::Breakpoint;
    stop_before(addr, stop);
}

void CpuDebug::on_data_access(bool write, std::uint32_t addr, unsigned size)
{
    if (watch_hit_) {
        return;  // the first hit of an instruction is the one reported
    }
    for (const Watchpoint& w : watchpoints_) {
        const bool kind_matches = w.kind == WatchKind::Access || (w.kind == WatchKind::Write) == write;
        if (kind_matches && overlaps(addr, size, w.addr, w.len)) {
            watch_hit_ = true;
            hit_kind_ = w.kind;
            hit_addr_ = std::max(addr, w.addr);
            return;
        }
    }
}

void CpuDebug::on_instruction(std::uint32_t addr)
{
    if (stepping_) {
        step_instruction(addr);
        return;
    }
    if (!watch_hit_) {
        return;
    }
    watch_hit_ = false;
    DebugStop stop;
    stop.kind = DebugStop::Kind::Watchpoint;
    stop.watch = hit_kind_;
    stop.data_addr = hit_addr_;
    stop_before(addr, stop);
}

// Stops the run before the instruction at addr. Its block was charged whole when it began:
// only the instructions before addr ran, so the clock and the count keep only those.
void CpuDebug::stop_before(std::uint32_t addr, DebugStop stop)
{
    Cpu::Impl& s = core_;
    const Block* b = s.cur;
    if (b != nullptr && addr >= b->addr && addr - b->addr < b->size) {
        const std::uint8_t* code = s.host_ptr(b->addr, b->size);
        Cycle before = 0;
        std::uint32_t ran = 0;
        for (std::uint32_t off = 0; code != nullptr && off + 2 <= addr - b->addr; ++ran) {
            const std::uint16_t hw1 = static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
            const std::uint16_t hw2 =
                off + 4 <= b->size ? static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8)) : 0;
            const Instruction ins = decode_instruction(hw1, hw2);
            before += ins.cycles;
            off += ins.length;
        }
        if (b->instructions >= ran && s.stats.instructions >= b->instructions - ran) {
            s.stats.instructions -= b->instructions - ran;
        }
        s.cycles = s.block_start + before;
        s.next_seq = addr;
        s.cur = nullptr;
    }
    s.resume_pc_valid = true;
    s.resume_pc = addr;
    stop_ = std::move(stop);
    stop_.pc = addr;
    s.fail(StopReason::Debug, "stopped for the debugger");
}

void CpuDebug::on_fault_entered(int exception, std::uint32_t fault_pc, std::uint32_t handler)
{
    if (!catch_faults_) {
        return;
    }
    Cpu::Impl& s = core_;
    char text[160];
    std::snprintf(text, sizeof text, "%s: the instruction at 0x%08X faulted; halted at the handler (0x%08X)",
                  fault_name(exception), fault_pc, handler);
    stop_ = {};
    stop_.kind = DebugStop::Kind::Fault;
    stop_.pc = handler;
    stop_.message = text;
    s.resume_pc_valid = true;
    s.resume_pc = handler;
    s.fail(StopReason::Debug, text);
}

void Cpu::Impl::debug_fault_entered(int exception, std::uint32_t fault_pc)
{
    debug->on_fault_entered(exception, fault_pc, reg(UC_ARM_REG_PC) & ~1u);
}

// During a step the engine runs one instruction (an IT instruction with the instructions it
// makes conditional: the engine runs those as one). The instruction hook charges what runs;
// a block that begins during the step (a taken branch) adds the refill.
void Cpu::Impl::debug_step_block(std::uint32_t addr)
{
    if (addr != next_seq) {
        cycles += kBranchRefill;
    }
    next_seq = addr;
    cur = nullptr;
}

// The engine calls no hook for the instructions an IT makes conditional, and cannot stop at
// the one after them: the step runs on to the next instruction it can stop before.
void CpuDebug::step_instruction(std::uint32_t addr)
{
    if (step_instructions_ == 0) {
        const std::uint16_t hw1 = charge_instruction(addr);
        if ((hw1 & 0xFF00) == 0xBF00 && (hw1 & 0xF) != 0) {
            // IT: its mask's lowest set bit tells how many instructions it makes conditional.
            it_left_ = 4 - static_cast<unsigned>(__builtin_ctz(hw1 & 0xFu));
        }
        return;
    }
    if (it_left_ == 0) {
        uc_emu_stop(core_.uc);  // the step ends before this instruction
        return;
    }
    // Past an IT block: its instructions ran unseen, and this one runs too.
    for (std::uint32_t at = core_.next_seq; it_left_ > 0 && at != addr; --it_left_) {
        charge_instruction(at);
        at = core_.next_seq;
    }
    it_left_ = 0;
    charge_instruction(addr);
}

// The clock and the count for the instruction at addr; returns its first halfword.
std::uint16_t CpuDebug::charge_instruction(std::uint32_t addr)
{
    Cpu::Impl& s = core_;
    std::uint16_t hw[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (const std::uint8_t* p = s.host_ptr(addr + 2u * static_cast<std::uint32_t>(i), 2)) {
            hw[i] = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
        }
    }
    const Instruction ins = decode_instruction(hw[0], hw[1]);
    ++step_instructions_;
    s.block_start = s.cycles;
    s.cycles += ins.cycles;
    s.stats.instructions += 1;
    s.next_seq = addr + ins.length;
    if (ins.sets_masks) {
        s.masks_known = false;
    }
    if (ins.sp_delta < 0 || ins.sp_unknown) {
        s.sp_reread = true;
    }
    return hw[0];
}

DebugStop CpuDebug::step()
{
    Cpu::Impl& s = core_;
    stop_ = {};
    watch_hit_ = false;
    s.failed = false;
    s.failure.clear();
    s.failed_why = StopReason::Halted;
    ++s.epoch;
    s.masks_known = false;
    s.limit = kNever;
    s.limit_time = kNever;
    s.cycles = std::max(s.cycles, s.cycle_of(s.sched.now()));
    if (s.resume_pc_valid) {
        s.resume_pc_valid = false;
        s.redirect(s.resume_pc);
    }
    s.run_events();

    if (s.fault.valid) {
        const PendingFault f = s.fault;
        s.fault = {};
        s.take_fault(f.kind, f.addr, f.pc);
    } else {
        if (s.sleeping && s.candidate == 0) {
            // Waiting for an interrupt: the step waits with it, up to the next event.
            const Cycle next = s.cycle_of(s.sched.next_deadline());
            if (next != kNever) {
                s.stats.idle_cycles += next - s.cycles;
                s.cycles = next;
                s.run_events();
            }
        }
        if (s.candidate != 0) {
            s.sleeping = false;
        }
        const std::uint32_t pc = s.reg(UC_ARM_REG_PC) & ~1u;
        if (!s.sleeping && !(s.candidate != 0 && s.try_take_interrupt(pc))) {
            stepping_ = true;
            step_instructions_ = 0;
            it_left_ = 0;
            update_instruction_hook();
            s.debug_stepping = true;
            s.stop_requested = false;
            s.running = true;
            // (Not the engine's own instruction count: dropping its hook later flushes all code.)
            const uc_err err = uc_emu_start(s.uc, pc | 1u, kNoUntil, 0, 0);
            s.running = false;
            s.debug_stepping = false;
            stepping_ = false;
            update_instruction_hook();
            s.account_context();
            if (err != UC_ERR_OK && !s.failed) {
                s.handle_engine_error(err);
            } else if (err == UC_ERR_OK && !s.failed) {
                const std::uint8_t* p = s.host_ptr(pc, 2);
                const unsigned op = p != nullptr ? p[0] | (p[1] << 8) : 0;
                if (op == kWfi || op == kWfe) {
                    s.sleeping = true;
                }
            }
        }
    }
    s.sched.advance(s.time_of(s.cycles));
    if (s.resume_pc_valid) {
        s.redirect(s.resume_pc);
    }

    DebugStop out = stop_;
    if (out.kind == DebugStop::Kind::None) {
        if (s.failed) {
            out.kind = DebugStop::Kind::Fault;
            out.message = s.failure;
        } else if (watch_hit_) {
            watch_hit_ = false;
            out.kind = DebugStop::Kind::Watchpoint;
            out.watch = hit_kind_;
            out.data_addr = hit_addr_;
        } else {
            out.kind = DebugStop::Kind::Step;
        }
    }
    out.pc = s.resume_pc_valid ? s.resume_pc : s.reg(UC_ARM_REG_PC) & ~1u;
    s.resume_pc_valid = false;
    stop_ = out;
    return out;
}

std::uint32_t CpuDebug::reg(DebugRegister r) const
{
    const Cpu::Impl& s = core_;
    switch (r) {
    case DebugRegister::Pc: return s.resume_pc_valid ? s.resume_pc : s.reg(UC_ARM_REG_PC) & ~1u;
    case DebugRegister::Xpsr:
        // The engine keeps the Thumb bit in the PC; the core keeps the exception number.
        return (s.reg(UC_ARM_REG_XPSR) & ~0x1FFu) | (1u << 24) | static_cast<std::uint32_t>(s.ipsr);
    default: return s.reg(engine_id(r));
    }
}

void CpuDebug::set_reg(DebugRegister r, std::uint32_t v)
{
    Cpu::Impl& s = core_;
    ++s.epoch;
    switch (r) {
    case DebugRegister::Pc:
        s.resume_pc_valid = false;
        s.redirect(v & ~1u);
        s.next_seq = v & ~1u;
        s.cur = nullptr;
        return;
    case DebugRegister::Xpsr:
        // Only the flags: the exception number and the execution state are the core's.
        s.set_reg(UC_ARM_REG_APSR, v & 0xF80F0000u);
        return;
    case DebugRegister::Msp:
    case DebugRegister::Psp: {
        // The engine keeps the stack pointer in use in SP and the other one banked.
        const bool process = (s.reg(UC_ARM_REG_CONTROL) & 2) != 0 && s.ipsr == 0;
        const bool in_use = (r == DebugRegister::Psp) == process;
        s.set_reg(in_use ? UC_ARM_REG_SP : engine_id(r), v);
        return;
    }
    case DebugRegister::Primask:
    case DebugRegister::Basepri:
    case DebugRegister::Faultmask:
        s.set_reg(engine_id(r), v);
        s.masks_known = false;
        return;
    default: s.set_reg(engine_id(r), v); return;
    }
}

std::uint64_t CpuDebug::fp_double(unsigned n) const
{
    std::uint64_t v = 0;
    if (n < 16) {
        uc_reg_read(core_.uc, UC_ARM_REG_D0 + static_cast<int>(n), &v);
    }
    return v;
}

void CpuDebug::set_fp_double(unsigned n, std::uint64_t v)
{
    if (n < 16) {
        uc_reg_write(core_.uc, UC_ARM_REG_D0 + static_cast<int>(n), &v);
        ++core_.epoch;
    }
}

}  // namespace f401emu
