// Exception entry and return as the Cortex-M4 performs them, which the engine does not:
// priorities and nesting, PRIMASK/BASEPRI/FAULTMASK, the 8-word frame on the main stack with
// 8-byte alignment, EXC_RETURN, tail-chaining, and faults escalating to HardFault.
#include "cpu_impl.h"
#include "sim/hex.h"

#include <cstring>

namespace f401emu {
namespace mm = memory_map;

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // back to a handler, main stack, basic frame
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // back to thread mode, main stack, basic frame
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00;        // IT/ICI state
constexpr std::uint32_t kFrameAligned = 1u << 9;         // stacked xPSR: SP was realigned by 4
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;  // EXC_RETURN bit 4: 0 for a frame with FP room
constexpr std::uint32_t kBasicFrameBytes = 32;           // R0-R3, R12, LR, PC, xPSR
constexpr std::uint32_t kExtendedFrameBytes = 104;       // and S0-S15, FPSCR, a reserved word
constexpr std::uint32_t kControlNpriv = 1u << 0;
constexpr std::uint32_t kControlFpca = 1u << 2;
// The engine also sets bit 3 (SFPA of the security extension) with FPCA; the Cortex-M4 has
// no such bit, so both go together.
constexpr std::uint32_t kControlFpActive = (1u << 2) | (1u << 3);

}  // namespace

void Cpu::Impl::nvic_changed()
{
    ++epoch;
    const int best = nvic.highest_pending();
    candidate = (best != 0 && nvic.group_priority(nvic.priority(best)) < nvic.running_priority()) ? best : 0;
}

// PRIMASK, BASEPRI and FAULTMASK change only through CPS and MSR (or an exception return for
// FAULTMASK), so they are read from the engine again only after a block holding one ran.
void Cpu::Impl::read_masks()
{
    if (masks_known) {
        return;
    }
    int ids[3] = {UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
    void* ptrs[3] = {&masks[0], &masks[1], &masks[2]};
    uc_reg_read_batch(uc, ids, ptrs, 3);
    masks_known = true;
}

int Cpu::Impl::execution_priority()
{
    read_masks();
    const std::uint32_t* v = masks;
    int p = nvic.running_priority();
    if ((v[1] & 0xF0) != 0) {
        p = std::min(p, nvic.group_priority(static_cast<int>(v[1] & 0xF0)));
    }
    if (v[0] & 1) {
        p = std::min(p, 0);
    }
    if (v[2] & 1) {
        p = std::min(p, -1);
    }
    return p;
}

void Cpu::Impl::account_context()
{
    if (ipsr > 0 && ipsr < Nvic::kExceptionCount) {
        stats.exception_cycles[ipsr] += cycles - context_since;
    }
    context_since = cycles;
}

void Cpu::Impl::redirect(std::uint32_t pc) { set_reg(UC_ARM_REG_PC, pc | 1u); }

void Cpu::Impl::jump_to(std::uint32_t pc)
{
    if (core_regs == nullptr || in_hook == Hook::None) {
        redirect(pc);
        return;
    }
    core_regs[15] = pc & ~1u;  // the engine keeps the Thumb state apart: always set here
    left_block = in_hook == Hook::Block;
}

void Cpu::Impl::lockup(const std::string& why)
{
    fail(StopReason::Halted, "processor lockup: " + why);
}

bool Cpu::Impl::try_take_interrupt(std::uint32_t return_addr)
{
    const int exc = candidate;
    if (nvic.group_priority(nvic.priority(exc)) >= execution_priority()) {
        return false;  // masked by PRIMASK, BASEPRI or FAULTMASK
    }
    // Never between the instructions of an IT block (enter_exception() checks, as it reads
    // the xPSR anyway).
    return enter_exception(exc, return_addr, false, 0, true);
}

bool Cpu::Impl::enter_exception(int exc, std::uint32_t return_addr, bool tail_chain, std::uint32_t exc_return,
                                bool outside_it_only)
{
    const Cycle begins = cycles;
    std::uint32_t engine_xpsr = 0;
    std::uint32_t control = 0;
    // One engine call for the stack pointer, LR, IPSR, the xPSR without IT state when it had
    // some and CONTROL without FPCA when it had it; then the PC.
    int ids[6];
    std::uint32_t v[6];
    int n = 0;
    const auto put = [&](int id, std::uint32_t value) {
        ids[n] = id;
        v[n] = value;
        ++n;
    };
    if (!tail_chain) {
        // R0-R3, R12, LR, xPSR, SP, CONTROL
        std::uint32_t r[9];
        if (core_regs != nullptr && status.found()) {
            const std::uint32_t* c = core_regs;
            const std::uint32_t direct[9] = {c[0], c[1], c[2], c[3], c[12], c[14], status.xpsr(), c[13],
                                             status.control_reg()};
            std::memcpy(r, direct, sizeof r);
        } else {
            int rids[9] = {UC_ARM_REG_XPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,
                           UC_ARM_REG_R3,   UC_ARM_REG_R12,     UC_ARM_REG_LR, UC_ARM_REG_SP};
            std::uint32_t got[9] = {};
            void* ptrs[9];
            for (int i = 0; i < 9; ++i) {
                ptrs[i] = &got[i];
            }
            if (core_regs != nullptr) {
                uc_reg_read_batch(uc, rids, ptrs, 2);
                const unsigned direct[7] = {0, 1, 2, 3, 12, 14, 13};
                for (int i = 0; i < 7; ++i) {
                    got[2 + i] = core_regs[direct[i]];
                }
            } else {
                uc_reg_read_batch(uc, rids, ptrs, 9);
            }
            const std::uint32_t api[9] = {got[2], got[3], got[4], got[5], got[6], got[7], got[0], got[8], got[1]};
            std::memcpy(r, api, sizeof r);
        }
        if (outside_it_only && (r[6] & kXpsrItBits)) {
            return false;
        }
        account_context();
        engine_xpsr = r[6];
        control = r[8];
        // An FP instruction ran since the last entry (CONTROL.FPCA): the frame has room for
        // S0..S15 and FPSCR above the basic eight words.
        const bool extended = control & kControlFpca;
        const std::uint32_t frame_size = extended ? kExtendedFrameBytes : kBasicFrameBytes;
        std::uint32_t xpsr = (r[6] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
        std::uint32_t sp = r[7];
        if (scb.stack_align8() && (sp & 4)) {
            sp -= 4;
            xpsr |= kFrameAligned;
        }
        sp -= frame_size;
        if (!(mm::in_sram(sp) && sp + frame_size <= mm::kSramBase + mm::kSramSize)) {
            ++stats.faults;
            scb.record_fault(FaultKind::StackingError, 0, -1);
            lockup("exception " + std::to_string(exc) + " cannot push its frame: the stack pointer (" + hex32(r[7]) +
                   ") is outside RAM");
            return false;
        }
        const std::uint32_t frame[8] = {r[0], r[1], r[2], r[3], r[4], r[5], return_addr & ~1u, xpsr};
        std::memcpy(sram.data() + (sp - mm::kSramBase), frame, sizeof frame);
        if (extended) {
            if (scb.lazy_stacking()) {
                scb.reserve_fp_frame(sp + kBasicFrameBytes, ipsr == 0);
            } else {
                save_fp_registers(sp + kBasicFrameBytes);
            }
        }
        if (store_watch.on) {
            store_watch.frame(sp, frame_size);
        }
        note_sp(sp);
        std::uint32_t lr = ipsr == 0 ? kExcReturnThread : kExcReturnHandler;
        if (extended) {
            lr &= ~kExcReturnBasicFrame;
        }
        if (core_regs != nullptr) {
            core_regs[13] = sp;
            core_regs[14] = lr;
        } else {
            put(UC_ARM_REG_SP, sp);
            put(UC_ARM_REG_LR, lr);
        }
        cycles += kExceptionEntryCycles;
    } else {
        account_context();
        if (core_regs != nullptr) {
            core_regs[14] = exc_return;
        } else {
            put(UC_ARM_REG_LR, exc_return);
        }
        control = control_now();
        cycles += kTailChainCycles;
    }

    std::uint32_t vector = 0;
    if (!read_word(scb.vtor() + 4u * static_cast<std::uint32_t>(exc), vector)) {
        lockup("the vector of exception " + std::to_string(exc) + " at " + hex32(scb.vtor() + 4u * exc) +
               " is not in flash or RAM (SCB->VTOR = " + hex32(scb.vtor()) + ")");
        return false;
    }
    nvic.activate(exc);
    active_stack.push_back(exc);
    ipsr = exc;
    const std::uint32_t handler_xpsr = (engine_xpsr & ~(kXpsrItBits | 0x1FFu)) | static_cast<std::uint32_t>(exc);
    if (status.writable()) {
        if (engine_xpsr & kXpsrItBits) {
            status.write_xpsr(handler_xpsr);
        } else {
            status.write_ipsr(static_cast<std::uint32_t>(exc));
        }
        if (control & kControlFpActive) {
            status.write_fpca(false);  // the handler starts with no FP context
        }
    } else {
        put(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(exc));
        if (engine_xpsr & kXpsrItBits) {
            put(UC_ARM_REG_XPSR, handler_xpsr);
        }
        if (control & kControlFpActive) {
            put(UC_ARM_REG_CONTROL, control & ~kControlFpActive);  // the handler starts with no FP context
        }
    }
    if (n > 0) {
        void* ptrs[6];
        for (int i = 0; i < n; ++i) {
            ptrs[i] = &v[i];
        }
        uc_reg_write_batch(uc, ids, ptrs, n);
    }
    jump_to(vector);
    next_seq = vector & ~1u;
    prev_block = 0;
    cur = nullptr;
    sleeping = false;
    ++stats.exception_entries[exc];
    if (trace) {
        trace(TraceEvent::ExceptionEntry, begins, static_cast<std::uint32_t>(exc));
    }
    if (!(vector & 1)) {
        // A handler address without the Thumb bit starts in ARM state, which faults at once.
        take_fault(FaultKind::InvalidState, 0, vector & ~1u);
    }
    return true;
}

namespace {
int fp_register_ids[17] = {
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,  UC_ARM_REG_S4,  UC_ARM_REG_S5,
    UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,  UC_ARM_REG_S9,  UC_ARM_REG_S10, UC_ARM_REG_S11,
    UC_ARM_REG_S12, UC_ARM_REG_S13, UC_ARM_REG_S14, UC_ARM_REG_S15, UC_ARM_REG_FPSCR,
};
}  // namespace

// S0..S15 and FPSCR into the FP part of a frame (a word of padding follows them).
void Cpu::Impl::save_fp_registers(std::uint32_t at)
{
    std::uint32_t r[17] = {};
    void* ptrs[17];
    for (int i = 0; i < 17; ++i) {
        ptrs[i] = &r[i];
    }
    uc_reg_read_batch(uc, fp_register_ids, ptrs, 17);
    if (mm::in_sram(at) && at + sizeof r <= mm::kSramBase + mm::kSramSize) {
        std::memcpy(sram.data() + (at - mm::kSramBase), r, sizeof r);
    }
}

void Cpu::Impl::restore_fp_registers(std::uint32_t at)
{
    std::uint32_t r[17] = {};
    std::memcpy(r, sram.data() + (at - mm::kSramBase), sizeof r);
    void* ptrs[17];
    for (int i = 0; i < 17; ++i) {
        ptrs[i] = &r[i];
    }
    uc_reg_write_batch(uc, fp_register_ids, ptrs, 17);
}

// The first FP instruction while a frame waits for its FP part (lazy stacking): the
// interrupted context's registers go there now, before the instruction changes them.
void Cpu::Impl::lazy_fp_save()
{
    save_fp_registers(scb.fpcar());
    scb.fp_frame_done();
}

// CPACR grants CP10 and CP11 (both: the FPU is one unit), fully or to privileged code.
bool Cpu::Impl::fpu_granted()
{
    const std::uint32_t cp10 = (scb.cpacr() >> 20) & 3;
    const std::uint32_t cp11 = (scb.cpacr() >> 22) & 3;
    if (cp10 != cp11 || cp10 == 0 || cp10 == 2) {
        return false;
    }
    return cp10 == 3 || ipsr != 0 || !(control_now() & kControlNpriv);
}

void Cpu::Impl::exception_return(std::uint32_t exc_return)
{
    if (ipsr == 0) {
        // In thread mode this is a plain branch into the never-execute system region.
        take_fault(FaultKind::ExecuteNever, exc_return & ~1u, exc_return & ~1u);
        return;
    }
    const bool nested = nvic.nested();
    const std::uint32_t kind = exc_return | kExcReturnBasicFrame;  // the frame type aside
    const bool to_thread = kind == kExcReturnThread;
    const bool to_handler = kind == kExcReturnHandler;
    if ((!to_thread && !to_handler) || (to_thread && nested) || (to_handler && !nested)) {
        // Also the process stack, which this core never uses: the firmware changed EXC_RETURN.
        take_fault(FaultKind::InvalidExcReturn, 0, exc_return & ~1u);
        return;
    }
    const bool extended = !(exc_return & kExcReturnBasicFrame);
    account_context();
    const int returning = ipsr;
    read_masks();
    if ((masks[2] & 1) && returning != Nvic::kNmi) {
        set_reg(UC_ARM_REG_FAULTMASK, 0);  // cleared by the return from any handler but NMI
        masks[2] = 0;
    }
    nvic.deactivate(returning);  // a device line still high pends it again
    active_stack.pop_back();
    ipsr = active_stack.empty() ? 0 : active_stack.back();
    if (trace) {
        trace(TraceEvent::ExceptionReturn, cycles, static_cast<std::uint32_t>(returning));
    }

    // `candidate` (kept by nvic_changed()) is the most urgent pending exception when it beats
    // the running priority, which the execution priority never exceeds.
    const int next = candidate;
    if (next != 0 && nvic.group_priority(nvic.priority(next)) < execution_priority()) {
        enter_exception(next, 0, true, exc_return);  // tail-chain: the frame stays as it is
        return;
    }

    int rids[2] = {UC_ARM_REG_CONTROL, UC_ARM_REG_SP};
    std::uint32_t r[2] = {};
    void* rptrs[2] = {&r[0], &r[1]};
    if (status.found()) {
        r[0] = status.control_reg();  // status is only found with core_regs
    } else {
        uc_reg_read_batch(uc, rids, rptrs, core_regs != nullptr ? 1 : 2);
    }
    const std::uint32_t sp = core_regs != nullptr ? core_regs[13] : r[1];
    r[1] = r[0];  // CONTROL
    const std::uint32_t frame_size = extended ? kExtendedFrameBytes : kBasicFrameBytes;
    if (!(mm::in_sram(sp) && sp + frame_size <= mm::kSramBase + mm::kSramSize)) {
        ++stats.faults;
        scb.record_fault(FaultKind::UnstackingError, 0, -1);
        lockup("exception return from " + std::to_string(returning) + " with the stack pointer (" + hex32(sp) +
               ") outside RAM");
        return;
    }
    std::uint32_t f[8];
    std::memcpy(f, sram.data() + (sp - mm::kSramBase), sizeof f);
    if (extended) {
        if (scb.lazy_fp_pending()) {
            scb.fp_frame_done();  // the handler used no FP: the registers are still the caller's
        } else {
            restore_fp_registers(sp + kBasicFrameBytes);
        }
    }
    const std::uint32_t new_sp = sp + frame_size + ((f[7] & kFrameAligned) ? 4 : 0);
    const std::uint32_t xpsr = (f[7] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
    const std::uint32_t ret = f[6] & ~1u;
    const std::uint32_t control = extended ? (r[1] | kControlFpca) : (r[1] & ~kControlFpActive);
    const bool control_changes = control != r[1];
    if (core_regs != nullptr && status.writable()) {
        status.write_xpsr(xpsr);
        if (control_changes) {
            status.write_fpca(extended);
        }
        std::uint32_t* c = core_regs;
        c[0] = f[0];
        c[1] = f[1];
        c[2] = f[2];
        c[3] = f[3];
        c[12] = f[4];
        c[14] = f[5];
        c[13] = new_sp;
    } else {
        // One engine call for the xPSR, IPSR, CONTROL and (unless the core registers can be
        // written directly) the frame; GE apart, which the engine's xPSR write leaves alone.
        int ids[10] = {UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_CONTROL, UC_ARM_REG_R0, UC_ARM_REG_R1,
                       UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_R12,     UC_ARM_REG_LR, UC_ARM_REG_SP};
        std::uint32_t v[10] = {xpsr, static_cast<std::uint32_t>(ipsr), control, f[0], f[1], f[2], f[3], f[4], f[5],
                               new_sp};
        void* ptrs[10];
        for (int i = 0; i < 10; ++i) {
            ptrs[i] = &v[i];
        }
        if (core_regs != nullptr) {
            uc_reg_write_batch(uc, ids, ptrs, control_changes ? 3 : 2);
            const unsigned direct[7] = {0, 1, 2, 3, 12, 14, 13};
            for (int i = 0; i < 7; ++i) {
                core_regs[direct[i]] = v[3 + i];
            }
        } else {
            uc_reg_write_batch(uc, ids, ptrs, 10);
        }
        set_reg(UC_ARM_REG_APSR_G, xpsr);
    }
    jump_to(ret);
    cycles += kExceptionReturnCycles;
    stats.exception_cycles[returning] += kExceptionReturnCycles;
    context_since = cycles;
    next_seq = ret;
    prev_block = 0;
    cur = nullptr;
    if (!(f[7] & kXpsrThumb)) {
        take_fault(FaultKind::InvalidState, 0, ret);
    }
}

void Cpu::Impl::take_fault(FaultKind kind, std::uint32_t addr, std::uint32_t pc)
{
    ++stats.faults;
    const int exec = execution_priority();
    if (exec < 0) {
        lockup("a fault at " + hex32(pc) + " while in HardFault or NMI (IPSR " + std::to_string(ipsr) + ")");
        return;
    }
    const int target = scb.record_fault(kind, addr, exec);
    if (enter_exception(target, pc, false) && debug != nullptr) {
        debug_fault_entered(target, pc);
    }
}

void Cpu::Impl::supervisor_call(std::uint32_t return_addr)
{
    if (nvic.group_priority(nvic.priority(Nvic::kSvCall)) < execution_priority()) {
        enter_exception(Nvic::kSvCall, return_addr, false);
        return;
    }
    take_fault(FaultKind::EscalatedSvc, 0, return_addr);
}

}  // namespace f401emu
