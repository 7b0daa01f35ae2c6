// The debug interface (cpu_debug.h): breakpoints and watchpoints as engine hooks, stepping
// one instruction, the registers as a probe sees them; and the core's side of it
// (Cpu::debug(), the step's block hook, the fault catch).
#include "cpu_debug.h"

#include "cpu_impl.h"

#include <algorithm>
#include <cstdio>

namespace f401emu {
namespace mm = memory_map;

CpuDebug& Cpu::debug()
{
    if (!debug_) {
        debug_.reset(new CpuDebug(*impl_));
    }
    return *debug_;
}

void Cpu::DebugDeleter::operator()(CpuDebug* d) const { delete d; }

namespace {

constexpr std::uint16_t kWfi = 0xBF30;
constexpr std::uint16_t kWfe = 0xBF20;

void breakpoint_cb(void*, std::uint64_t addr, std::uint32_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_breakpoint(static_cast<std::uint32_t>(addr));
}
void instruction_cb(void*, std::uint64_t addr, std::uint32_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_instruction(static_cast<std::uint32_t>(addr));
}
void data_cb(void*, int type, std::uint64_t addr, int size, std::int64_t, void* user)
{
    static_cast<CpuDebug*>(user)->on_data_access(type == engine_mem::Write, static_cast<std::uint32_t>(addr),
                                                 static_cast<unsigned>(size));
}

int engine_id(DebugRegister r)
{
    switch (r) {
    case DebugRegister::Xpsr: return engine_reg::Xpsr;
    case DebugRegister::Msp: return engine_reg::Msp;
    case DebugRegister::Psp: return engine_reg::Psp;
    case DebugRegister::Primask: return engine_reg::Primask;
    case DebugRegister::Basepri: return engine_reg::Basepri;
    case DebugRegister::Faultmask: return engine_reg::Faultmask;
    case DebugRegister::Control: return engine_reg::Control;
    case DebugRegister::Fpscr: return engine_reg::Fpscr;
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
    Engine::Hook h = 0;
    if (!core_.engine.hook_code(breakpoint_cb, this, addr, addr, h)) {
        return false;
    }
    // Code translated before the hook existed has no call to it.
    core_.engine.drop_translations(addr, addr + 4);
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
    core_.engine.unhook(it->hook);
    core_.engine.drop_translations(addr, addr + 4);
    breakpoints_.erase(it);
    return true;
}

bool CpuDebug::add_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    if (len == 0 || watchpoints_.size() >= watchpoint_limit() || std::uint64_t{addr} + len > 0x100000000ull) {
        return false;
    }
    Engine::Hook h = 0;
    if (!core_.engine.hook_memory(kind != WatchKind::Write, kind != WatchKind::Read, data_cb, this, addr,
                                  addr + len - 1, h)) {
        return false;
    }
    watchpoints_.push_back({addr, len, kind, h});
    ++core_.engine.engine_cpu.data_watches;
    if (kind != WatchKind::Read) {
        engine_patches::store_hooks_changed(core_.engine.engine_cpu, +1);
    }
    if (!update_instruction_hook() && watchpoints_.size() == 1) {
        drop_code_translations();  // code translated before had no call for data accesses
    }
    return true;
}

bool CpuDebug::remove_watchpoint(std::uint32_t addr, std::uint32_t len, WatchKind kind)
{
    const auto it = std::find_if(watchpoints_.begin(), watchpoints_.end(),
                                 [&](const Watchpoint& w) { return w.addr == addr && w.len == len && w.kind == kind; });
    if (it == watchpoints_.end()) {
        return false;
    }
    core_.engine.unhook(it->hook);
    --core_.engine.engine_cpu.data_watches;
    if (it->kind != WatchKind::Read) {
        engine_patches::store_hooks_changed(core_.engine.engine_cpu, -1);
    }
    watchpoints_.erase(it);
    if (!update_instruction_hook() && watchpoints_.empty()) {
        drop_code_translations();  // nor shall the code translated from now on
    }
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
void CpuDebug::hold_instruction_hook(bool on)
{
    if (on) {
        ++holds_;
    } else if (holds_ > 0) {
        --holds_;
    }
    update_instruction_hook();
}

bool CpuDebug::update_instruction_hook()
{
    const bool want = !watchpoints_.empty() || stepping_ || holds_ > 0;
    if (want == instruction_hook_on_) {
        return false;
    }
    if (want) {
        Engine::Hook h = 0;
        if (!core_.engine.hook_code(instruction_cb, this, 1, 0, h)) {
            return false;
        }
        instruction_hook_ = h;
    } else {
        core_.engine.unhook(instruction_hook_);
    }
    instruction_hook_on_ = want;
    drop_code_translations();
    return true;
}

void CpuDebug::drop_code_translations()
{
    core_.engine.drop_translations(mm::kFlashBase, std::uint64_t{mm::kFlashBase} + mm::kFlashSize);
    core_.engine.drop_translations(mm::kBootAliasBase, std::uint64_t{mm::kBootAliasBase} + mm::kFlashSize);
    core_.engine.drop_translations(mm::kSramBase, std::uint64_t{mm::kSramBase} + mm::kSramSize);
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

// The cycle at which the instruction at addr begins, while the engine runs its block: the
// block was charged whole when it began, so only the instructions before addr count. `ran`
// gets how many of the block's instructions those are; false when addr lies outside the
// block being run (the clock then stands where it is).
bool CpuDebug::cycle_before(std::uint32_t addr, Cycle& at, std::uint32_t& ran)
{
    Cpu::Impl& s = core_;
    const Block* b = s.clock.cur;
    at = s.clock.cycles;
    ran = 0;
    if (b == nullptr || addr < b->addr || addr - b->addr >= b->size) {
        return false;
    }
    const std::uint8_t* code = s.host_ptr(b->addr, b->size);
    Cycle before = 0;
    for (std::uint32_t off = 0; code != nullptr && off + 2 <= addr - b->addr; ++ran) {
        const std::uint16_t hw1 = static_cast<std::uint16_t>(code[off] | (code[off + 1] << 8));
        const std::uint16_t hw2 =
            off + 4 <= b->size ? static_cast<std::uint16_t>(code[off + 2] | (code[off + 3] << 8)) : 0;
        const Instruction ins = decode_instruction(hw1, hw2);
        before += ins.cycles;
        off += ins.length;
    }
    at = s.clock.block_start + before;
    return true;
}

// Stops the run before the instruction at addr, with the clock and the count of only the
// instructions of its block that ran.
void CpuDebug::stop_before(std::uint32_t addr, DebugStop stop)
{
    Cpu::Impl& s = core_;
    if (noting_) {
        // A scan of history: the hit is told and the run goes on, so the engine's translated
        // code stays as it is however many hits there are.
        Cycle at = 0;
        std::uint32_t ran = 0;
        cycle_before(addr, at, ran);
        stop.pc = addr;
        noting_(stop, s.clock.time_of(at));
        return;
    }
    Cycle at = 0;
    std::uint32_t ran = 0;
    if (cycle_before(addr, at, ran)) {
        const Block* b = s.clock.cur;
        if (b->instructions >= ran && s.clock.stats.instructions >= b->instructions - ran) {
            s.clock.stats.instructions -= b->instructions - ran;
        }
        s.clock.cycles = at;
        s.clock.next_seq = addr;
        s.clock.cur = nullptr;
    }
    s.run.resume_pc_valid = true;
    s.run.resume_pc = addr;
    stop_ = std::move(stop);
    stop_.pc = addr;
    s.run.fail(StopReason::Debug, "stopped for the debugger");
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
    s.run.resume_pc_valid = true;
    s.run.resume_pc = handler;
    s.run.fail(StopReason::Debug, text);
}

void CpuDebug::on_reset(std::uint32_t handler)
{
    Cpu::Impl& s = core_;
    char text[96];
    std::snprintf(text, sizeof text, "the board was reset; halted at the reset handler (0x%08X)", handler);
    stop_ = {};
    stop_.kind = DebugStop::Kind::Reset;
    stop_.pc = handler;
    stop_.message = text;
    s.run.fail(StopReason::Debug, text);
}

void Cpu::Impl::debug_fault_entered(int exception, std::uint32_t fault_pc)
{
    debug->on_fault_entered(exception, fault_pc, reg(engine_reg::Pc) & ~1u);
}

// During a step the engine runs one instruction (an IT instruction with the instructions it
// makes conditional: the engine runs those as one). The instruction hook charges what runs;
// a block that begins during the step (a taken branch) adds the refill.
void Cpu::Impl::debug_step_block(std::uint32_t addr)
{
    if (addr != clock.next_seq) {
        clock.cycles += kBranchRefill;
    }
    clock.next_seq = addr;
    clock.cur = nullptr;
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
        core_.engine.stop();  // the step ends before this instruction
        return;
    }
    // Past an IT block: its instructions ran unseen, and this one runs too.
    for (std::uint32_t at = core_.clock.next_seq; it_left_ > 0 && at != addr; --it_left_) {
        charge_instruction(at);
        at = core_.clock.next_seq;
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
    s.clock.block_start = s.clock.cycles;
    s.clock.cycles += ins.cycles;
    s.clock.stats.instructions += 1;
    s.clock.next_seq = addr + ins.length;
    if (ins.sets_masks) {
        s.exc.masks_known = false;
    }
    if (ins.sp_delta < 0 || ins.sp_unknown) {
        s.clock.sp_reread = true;
        s.attention = true;
    }
    return hw[0];
}

DebugStop CpuDebug::step()
{
    Cpu::Impl& s = core_;
    stop_ = {};
    watch_hit_ = false;
    s.run.failed = false;
    s.run.failure.clear();
    s.run.failed_why = StopReason::Halted;
    ++s.epoch;
    s.exc.masks_known = false;
    s.clock.limit = kNever;
    s.clock.limit_time = kNever;
    s.clock.cycles = std::max(s.clock.cycles, s.clock.cycles_by(s.sched.now()));
    if (s.run.resume_pc_valid) {
        s.run.resume_pc_valid = false;
        s.exc.redirect(s.run.resume_pc);
    }
    s.in_run = true;  // a reset asked for by the step's store or an event waits for its end
    s.run_events();

    if (s.take_pending_reset()) {
        // An event reset the board before the step began: the core stands at the reset handler.
    } else if (s.exc.fault.valid) {
        const PendingFault f = s.exc.fault;
        s.exc.fault = {};
        s.exc.take_fault(f.kind, f.addr, f.pc);
    } else {
        if (s.exc.sleeping && s.exc.candidate == 0) {
            // Waiting for an interrupt: the step waits with it, up to the next event.
            const Cycle next = s.clock.cycle_of(s.sched.next_deadline());
            if (next != kNever) {
                s.clock.stats.idle_cycles += next - s.clock.cycles;
                s.clock.cycles = next;
                s.run_events();
            }
        }
        if (s.exc.candidate != 0) {
            s.exc.sleeping = false;
        }
        const std::uint32_t pc = s.reg(engine_reg::Pc) & ~1u;
        if (!s.exc.sleeping && !(s.exc.candidate != 0 && s.exc.try_take_interrupt(pc))) {
            stepping_ = true;
            step_instructions_ = 0;
            it_left_ = 0;
            update_instruction_hook();
            s.run.debug_stepping = true;
            s.attention = true;
            s.run.stop_requested = false;
            s.run.running = true;
            // (Not the engine's own instruction count: dropping its hook later flushes all code.)
            const int err = s.engine.run_from(pc | 1u);
            s.run.running = false;
            s.run.debug_stepping = false;
            stepping_ = false;
            update_instruction_hook();
            s.exc.account_context();
            if (err != engine_err::Ok && !s.run.failed) {
                s.handle_engine_error(err);
            } else if (err == engine_err::Ok && !s.run.failed) {
                const std::uint8_t* p = s.host_ptr(pc, 2);
                const unsigned op = p != nullptr ? p[0] | (p[1] << 8) : 0;
                if (op == kWfi || op == kWfe) {
                    s.exc.sleeping = true;
                }
            }
        }
    }
    s.sched.advance(s.clock.time_of(s.clock.cycles));
    s.in_run = false;
    if (s.run.resume_pc_valid) {
        s.exc.redirect(s.run.resume_pc);
    }
    s.take_pending_reset();

    DebugStop out = stop_;
    if (out.kind == DebugStop::Kind::None) {
        if (s.run.failed) {
            out.kind = DebugStop::Kind::Fault;
            out.message = s.run.failure;
        } else if (watch_hit_) {
            watch_hit_ = false;
            out.kind = DebugStop::Kind::Watchpoint;
            out.watch = hit_kind_;
            out.data_addr = hit_addr_;
        } else {
            out.kind = DebugStop::Kind::Step;
        }
    }
    out.pc = s.run.resume_pc_valid ? s.run.resume_pc : s.reg(engine_reg::Pc) & ~1u;
    s.run.resume_pc_valid = false;
    stop_ = out;
    return out;
}

std::uint32_t CpuDebug::reg(DebugRegister r) const
{
    const Cpu::Impl& s = core_;
    switch (r) {
    case DebugRegister::Pc: return s.run.resume_pc_valid ? s.run.resume_pc : s.reg(engine_reg::Pc) & ~1u;
    case DebugRegister::Xpsr:
        // The engine keeps the Thumb bit in the PC; the core keeps the exception number.
        return (s.reg(engine_reg::Xpsr) & ~0x1FFu) | (1u << 24) | static_cast<std::uint32_t>(s.exc.ipsr);
    default: return s.reg(engine_id(r));
    }
}

void CpuDebug::set_reg(DebugRegister r, std::uint32_t v)
{
    Cpu::Impl& s = core_;
    ++s.epoch;
    switch (r) {
    case DebugRegister::Pc:
        s.run.resume_pc_valid = false;
        s.exc.redirect(v & ~1u);
        s.clock.next_seq = v & ~1u;
        s.clock.cur = nullptr;
        return;
    case DebugRegister::Xpsr:
        // Only the flags: the exception number and the execution state are the core's.
        s.set_reg(engine_reg::Apsr, v & 0xF80F0000u);
        return;
    case DebugRegister::Msp:
    case DebugRegister::Psp: {
        // The engine keeps the stack pointer in use in SP and the other one banked.
        const bool process = (s.reg(engine_reg::Control) & 2) != 0 && s.exc.ipsr == 0;
        const bool in_use = (r == DebugRegister::Psp) == process;
        s.set_reg(in_use ? engine_reg::Sp : engine_id(r), v);
        return;
    }
    case DebugRegister::Primask:
    case DebugRegister::Basepri:
    case DebugRegister::Faultmask:
        s.set_reg(engine_id(r), v);
        s.exc.masks_known = false;
        return;
    default: s.set_reg(engine_id(r), v); return;
    }
}

std::uint64_t CpuDebug::fp_double(unsigned n) const
{
    std::uint64_t v = 0;
    if (n < 16) {
        v = core_.engine.reg64(engine_reg::D0 + static_cast<int>(n));
    }
    return v;
}

void CpuDebug::set_fp_double(unsigned n, std::uint64_t v)
{
    if (n < 16) {
        core_.engine.set_reg64(engine_reg::D0 + static_cast<int>(n), v);
        ++core_.epoch;
    }
}

}  // namespace f401emu
