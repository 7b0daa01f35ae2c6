// Exception entry and return as the Cortex-M4 performs them, which the engine does not:
// priorities and nesting, PRIMASK/BASEPRI/FAULTMASK, the 8-word frame on the main stack with
// 8-byte alignment, EXC_RETURN, tail-chaining, and faults escalating to HardFault.
#include "cpu_impl.h"
#include "sim/hex.h"

#include <cstring>

namespace f401emu {
namespace mm = memory_map;

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;    // back to a handler, main stack, basic frame
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;     // back to thread mode, main stack, basic frame
constexpr std::uint32_t kExcReturnThreadPsp = 0xFFFFFFFD;  // back to thread mode, process stack, basic frame
constexpr std::uint32_t kExcReturnFixed = 0xFFFFFFE0;      // bits 31:5 of every valid EXC_RETURN
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00;        // IT/ICI state
constexpr std::uint32_t kFrameAligned = 1u << 9;         // stacked xPSR: SP was realigned by 4
constexpr std::uint32_t kExcReturnBasicFrame = 1u << 4;  // EXC_RETURN bit 4: 0 for a frame with FP room
constexpr std::uint32_t kBasicFrameBytes = 32;           // R0-R3, R12, LR, PC, xPSR
constexpr std::uint32_t kExtendedFrameBytes = 104;       // and S0-S15, FPSCR, a reserved word
constexpr std::uint32_t kControlNpriv = 1u << 0;
constexpr std::uint32_t kControlSpsel = 1u << 1;
constexpr std::uint32_t kCcrNonBaseThreadEna = 1u << 0;
constexpr std::uint32_t kControlFpca = 1u << 2;
// The engine also sets bit 3 (SFPA of the security extension) with FPCA; the Cortex-M4 has
// no such bit, so both go together.
constexpr std::uint32_t kControlFpActive = (1u << 2) | (1u << 3);

}  // namespace

void ExceptionUnit::nvic_changed()
{
    ++cpu.epoch;
    if (cpu.nvic.pend_count() != pends_seen) {
        pends_seen = cpu.nvic.pend_count();
        if (cpu.scb.sev_on_pend()) {
            event_register = true;  // SEVONPEND: any exception entering the pending state is an event
        }
    }
    const int best = cpu.nvic.highest_pending();
    candidate =
        (best != 0 && cpu.nvic.group_priority(cpu.nvic.priority(best)) < cpu.nvic.running_priority()) ? best : 0;
    if (candidate != 0) {
        cpu.attention = true;
    }
}

// PRIMASK, BASEPRI and FAULTMASK change only through CPS and MSR (or an exception return for
// FAULTMASK), so they are read from the engine again only after a block holding one ran.
void ExceptionUnit::read_masks()
{
    if (masks_known) {
        return;
    }
    int ids[3] = {engine_reg::Primask, engine_reg::Basepri, engine_reg::Faultmask};
    void* ptrs[3] = {&masks[0], &masks[1], &masks[2]};
    cpu.engine.read_regs(ids, ptrs, 3);
    masks_known = true;
}

int ExceptionUnit::execution_priority()
{
    read_masks();
    const std::uint32_t* v = masks;
    int p = cpu.nvic.running_priority();
    if ((v[1] & 0xF0) != 0) {
        p = std::min(p, cpu.nvic.group_priority(static_cast<int>(v[1] & 0xF0)));
    }
    if (v[0] & 1) {
        p = std::min(p, 0);
    }
    if (v[2] & 1) {
        p = std::min(p, -1);
    }
    return p;
}

void ExceptionUnit::account_context()
{
    if (ipsr > 0 && ipsr < Nvic::kExceptionCount) {
        cpu.clock.stats.exception_cycles[ipsr] += cpu.clock.cycles - context_since;
    }
    context_since = cpu.clock.cycles;
}

void ExceptionUnit::redirect(std::uint32_t pc) { cpu.set_reg(engine_reg::Pc, pc | 1u); }

void ExceptionUnit::jump_to(std::uint32_t pc)
{
    if (cpu.engine.core_regs == nullptr || cpu.run.in_hook == RunControl::Hook::None) {
        redirect(pc);
        return;
    }
    cpu.engine.core_regs[15] = pc & ~1u;  // the engine keeps the Thumb state apart: always set here
    cpu.run.left_block = cpu.run.in_hook == RunControl::Hook::Block;
}

void ExceptionUnit::lockup(const std::string& why) { cpu.run.fail(StopReason::Halted, "processor lockup: " + why); }

// The engine's exception number, CONTROL and both stack pointers, set through its API: an
// IPSR or CONTROL write there swaps R13 with the banked stack pointer whenever the stack in
// use changes, and CONTROL is only writable by privileged code (SPSEL only in thread mode),
// so the way there goes through privileged thread mode with the main stack. Also rebuilds
// the engine's cached privilege and mode, which it otherwise derives only at an MSR.
void ExceptionUnit::set_engine_mode(std::uint32_t exc, std::uint32_t control, std::uint32_t msp, std::uint32_t psp,
                                    bool keep_msp, bool keep_psp)
{
    const auto put = [&](int id, std::uint32_t v) { cpu.engine.set_reg(id, v); };
    const auto get = [&](int id) { return cpu.engine.reg(id); };
    const std::uint32_t fp = control & kControlFpActive;
    put(engine_reg::Ipsr, 1);      // handler mode: privileged, main stack
    put(engine_reg::Control, fp);  // nPRIV cleared (SPSEL is ignored here)
    put(engine_reg::Ipsr, 0);      // privileged thread mode, on whichever stack SPSEL picks
    put(engine_reg::Control, fp);  // SPSEL cleared: R13 is the main stack pointer
    const std::uint32_t m = keep_msp ? get(engine_reg::Msp) : msp;
    const std::uint32_t p = keep_psp ? get(engine_reg::Psp) : psp;
    put(engine_reg::Msp, m);
    put(engine_reg::Psp, p);
    if (exc == 0) {
        put(engine_reg::Control, control & (kControlNpriv | kControlSpsel | kControlFpActive));
    } else {
        put(engine_reg::Control, control & (kControlNpriv | kControlFpActive));
        put(engine_reg::Ipsr, exc);
    }
    rebuild_engine_flags();
}

// The process stack pointer, from handler mode (where the engine's R13 is the main one).
std::uint32_t ExceptionUnit::engine_psp() { return cpu.engine.reg(engine_reg::Psp); }

// The engine derives its privilege and handler mode for translated code from CONTROL and
// the exception number only at certain points; a flags write through its API is one.
void ExceptionUnit::rebuild_engine_flags() { cpu.engine.set_reg(engine_reg::ApsrNzcv, cpu.xpsr_now() & 0xF0000000u); }

// A frame that could not be pushed (the stack pointer outside RAM): a BusFault STKERR,
// derived from the exception being entered. The exception entered is HardFault when the
// BusFault escalates, else the one first meant (the BusFault waits as pending and pre-empts
// it if it can). -1: the processor locks up (it was already at HardFault priority or above).
int ExceptionUnit::stacking_failed(int exc, std::uint32_t sp)
{
    ++cpu.clock.stats.faults;
    const int before = execution_priority();
    if (before < 0) {
        cpu.scb.record_fault(FaultKind::StackingError, 0, before);
        lockup("exception " + std::to_string(exc) + " cannot push its frame: the stack pointer (" + hex32(sp) +
               ") is outside RAM, at execution priority " + std::to_string(before));
        return -1;
    }
    const int derived = cpu.scb.record_fault(FaultKind::StackingError, 0, before);
    if (derived == Nvic::kHardFault) {
        return Nvic::kHardFault;
    }
    cpu.nvic.set_pending(derived);
    return exc;
}

bool ExceptionUnit::try_take_interrupt(std::uint32_t return_addr)
{
    const int exc = candidate;
    if (cpu.nvic.group_priority(cpu.nvic.priority(exc)) >= execution_priority()) {
        return false;  // masked by PRIMASK, BASEPRI or FAULTMASK
    }
    // Never between the instructions of an IT block (enter_exception() checks, as it reads
    // the xPSR anyway).
    return enter_exception(exc, return_addr, false, 0, true);
}

bool ExceptionUnit::enter_exception(int exc, std::uint32_t return_addr, bool tail_chain, std::uint32_t exc_return,
                                    bool outside_it_only)
{
    const Cycle begins = cpu.clock.cycles;
    bool on_psp = false;
    std::uint32_t psp_after = 0;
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
        if (cpu.engine.core_regs != nullptr && cpu.engine.status.found()) {
            const std::uint32_t* c = cpu.engine.core_regs;
            const std::uint32_t direct[9] = {
                c[0], c[1], c[2], c[3], c[12], c[14], cpu.engine.status.xpsr(), c[13], cpu.engine.status.control_reg()};
            std::memcpy(r, direct, sizeof r);
        } else {
            int rids[9] = {engine_reg::Xpsr, engine_reg::Control, engine_reg::R0, engine_reg::R1, engine_reg::R2,
                           engine_reg::R3,   engine_reg::R12,     engine_reg::Lr, engine_reg::Sp};
            std::uint32_t got[9] = {};
            void* ptrs[9];
            for (int i = 0; i < 9; ++i) {
                ptrs[i] = &got[i];
            }
            if (cpu.engine.core_regs != nullptr) {
                cpu.engine.read_regs(rids, ptrs, 2);
                const unsigned direct[7] = {0, 1, 2, 3, 12, 14, 13};
                for (int i = 0; i < 7; ++i) {
                    got[2 + i] = cpu.engine.core_regs[direct[i]];
                }
            } else {
                cpu.engine.read_regs(rids, ptrs, 9);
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
        // A thread on the process stack (CONTROL.SPSEL) pushes its frame there; the handler
        // runs on the main stack.
        on_psp = ipsr == 0 && (control & kControlSpsel);
        const std::uint32_t frame_size = extended ? kExtendedFrameBytes : kBasicFrameBytes;
        std::uint32_t xpsr = (r[6] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
        std::uint32_t sp = r[7];
        if (cpu.scb.stack_align8() && (sp & 4)) {
            sp -= 4;
            xpsr |= kFrameAligned;
        }
        sp -= frame_size;
        if (mm::in_sram(sp) && sp + frame_size <= mm::kSramBase + mm::kSramSize) {
            const std::uint32_t frame[8] = {r[0], r[1], r[2], r[3], r[4], r[5], return_addr & ~1u, xpsr};
            std::memcpy(cpu.sram.data() + (sp - mm::kSramBase), frame, sizeof frame);
            if (extended) {
                if (cpu.scb.lazy_stacking()) {
                    cpu.scb.reserve_fp_frame(sp + kBasicFrameBytes, ipsr == 0);
                } else {
                    save_fp_registers(sp + kBasicFrameBytes);
                }
            }
            if (cpu.store_watch.on) {
                cpu.store_watch.frame(sp, frame_size);
            }
        } else {
            // Nothing is written, but SP moves down over the frame all the same.
            exc = stacking_failed(exc, r[7]);
            if (exc < 0) {
                return false;
            }
        }
        if (!on_psp) {
            cpu.clock.note_sp(sp);
        }
        std::uint32_t lr = ipsr == 0 ? (on_psp ? kExcReturnThreadPsp : kExcReturnThread) : kExcReturnHandler;
        if (extended) {
            lr &= ~kExcReturnBasicFrame;
        }
        if (on_psp) {
            psp_after = sp;
            if (cpu.engine.core_regs != nullptr) {
                cpu.engine.core_regs[14] = lr;
            } else {
                put(engine_reg::Lr, lr);
            }
        } else if (cpu.engine.core_regs != nullptr) {
            cpu.engine.core_regs[13] = sp;
            cpu.engine.core_regs[14] = lr;
        } else {
            put(engine_reg::Sp, sp);
            put(engine_reg::Lr, lr);
        }
        cpu.clock.cycles += kExceptionEntryCycles;
    } else {
        account_context();
        if (cpu.engine.core_regs != nullptr) {
            cpu.engine.core_regs[14] = exc_return;
        } else {
            put(engine_reg::Lr, exc_return);
        }
        control = cpu.control_now();
        cpu.clock.cycles += kTailChainCycles;
    }

    std::uint32_t vector = 0;
    if (!cpu.read_word(cpu.scb.vtor() + 4u * static_cast<std::uint32_t>(exc), vector)) {
        // A bus error on the vector read is a HardFault (HFSR.VECTTBL), taken in place of the
        // exception; on the way into HardFault or NMI itself the processor locks up.
        const std::string where = "the vector of exception " + std::to_string(exc) + " at " +
                                  hex32(cpu.scb.vtor() + 4u * exc) +
                                  " is not in flash or RAM (SCB->VTOR = " + hex32(cpu.scb.vtor()) + ")";
        ++cpu.clock.stats.faults;
        if (exc == Nvic::kHardFault || exc == Nvic::kNmi ||
            !cpu.read_word(cpu.scb.vtor() + 4u * Nvic::kHardFault, vector)) {
            lockup(where);
            return false;
        }
        cpu.scb.note_vector_fault();
        exc = Nvic::kHardFault;
    }
    const int ipsr_before = ipsr;
    cpu.nvic.activate(exc);
    active_stack.push_back(exc);
    ipsr = exc;
    // The handler starts in Thumb state (the vector's bit 0) with no IT state.
    const bool state_fix = (engine_xpsr & kXpsrItBits) || (!tail_chain && !(engine_xpsr & kXpsrThumb));
    const std::uint32_t handler_xpsr =
        (engine_xpsr & ~(kXpsrItBits | 0x1FFu)) | kXpsrThumb | static_cast<std::uint32_t>(exc);
    if (on_psp) {
        // The handler starts on the main stack with SPSEL and FPCA clear (nPRIV stays).
        if (n > 0) {
            void* ptrs[6];
            for (int i = 0; i < n; ++i) {
                ptrs[i] = &v[i];
            }
            cpu.engine.write_regs(ids, ptrs, n);
            n = 0;
        }
        set_engine_mode(static_cast<std::uint32_t>(exc), control & kControlNpriv, 0, psp_after, true, false);
        if (state_fix) {
            put(engine_reg::Xpsr, handler_xpsr);
        }
    } else if (cpu.engine.status.writable()) {
        if (state_fix) {
            cpu.engine.status.write_xpsr(handler_xpsr);
        } else {
            cpu.engine.status.write_ipsr(static_cast<std::uint32_t>(exc));
        }
        if (control & kControlFpActive) {
            cpu.engine.status.write_fpca(false);  // the handler starts with no FP context
        }
    } else {
        put(engine_reg::Ipsr, static_cast<std::uint32_t>(exc));
        if (state_fix) {
            put(engine_reg::Xpsr, handler_xpsr);
        }
        if (control & kControlFpActive) {
            put(engine_reg::Control, control & ~kControlFpActive);  // the handler starts with no FP context
        }
    }
    if (n > 0) {
        void* ptrs[6];
        for (int i = 0; i < n; ++i) {
            ptrs[i] = &v[i];
        }
        cpu.engine.write_regs(ids, ptrs, n);
    }
    if (!on_psp && ipsr_before == 0 && (control & kControlNpriv)) {
        rebuild_engine_flags();  // the handler is privileged, the thread was not
    }
    jump_to(vector);
    cpu.clock.next_seq = vector & ~1u;
    cpu.clock.prev_block = 0;
    cpu.clock.cur = nullptr;
    sleeping = false;
    sleeping_wfe = false;
    event_register = true;  // exception entry is an event (WFE)
    ++cpu.clock.stats.exception_entries[exc];
    if (cpu.trace) {
        cpu.trace(TraceEvent::ExceptionEntry, cpu.clock.time_of(begins), static_cast<std::uint32_t>(exc));
    }
    if (cpu.observer != nullptr) {
        cpu.observer->exception_entry(exc, return_addr, tail_chain, begins);
    }
    if (!(vector & 1)) {
        // A handler address without the Thumb bit starts in ARM state, which faults at once.
        take_fault(FaultKind::InvalidState, 0, vector & ~1u);
    }
    return true;
}

namespace {
int fp_register_ids[17] = {
    engine_reg::S0,      engine_reg::S0 + 1,  engine_reg::S0 + 2,  engine_reg::S0 + 3,  engine_reg::S0 + 4,
    engine_reg::S0 + 5,  engine_reg::S0 + 6,  engine_reg::S0 + 7,  engine_reg::S0 + 8,  engine_reg::S0 + 9,
    engine_reg::S0 + 10, engine_reg::S0 + 11, engine_reg::S0 + 12, engine_reg::S0 + 13, engine_reg::S0 + 14,
    engine_reg::S0 + 15, engine_reg::Fpscr,
};
}  // namespace

// S0..S15 and FPSCR into the FP part of a frame (a word of padding follows them).
void ExceptionUnit::save_fp_registers(std::uint32_t at)
{
    std::uint32_t r[17] = {};
    void* ptrs[17];
    for (int i = 0; i < 17; ++i) {
        ptrs[i] = &r[i];
    }
    cpu.engine.read_regs(fp_register_ids, ptrs, 17);
    if (mm::in_sram(at) && at + sizeof r <= mm::kSramBase + mm::kSramSize) {
        std::memcpy(cpu.sram.data() + (at - mm::kSramBase), r, sizeof r);
    }
}

void ExceptionUnit::restore_fp_registers(std::uint32_t at)
{
    std::uint32_t r[17] = {};
    std::memcpy(r, cpu.sram.data() + (at - mm::kSramBase), sizeof r);
    void* ptrs[17];
    for (int i = 0; i < 17; ++i) {
        ptrs[i] = &r[i];
    }
    cpu.engine.write_regs(fp_register_ids, ptrs, 17);
}

// The first FP instruction while a frame waits for its FP part (lazy stacking): the
// interrupted context's registers go there now, before the instruction changes them.
void ExceptionUnit::lazy_fp_save()
{
    save_fp_registers(cpu.scb.fpcar());
    cpu.scb.fp_frame_done();
}

// CPACR grants CP10 and CP11 (both: the FPU is one unit), fully or to privileged code.
bool ExceptionUnit::fpu_granted()
{
    const std::uint32_t cp10 = (cpu.scb.cpacr() >> 20) & 3;
    const std::uint32_t cp11 = (cpu.scb.cpacr() >> 22) & 3;
    if (cp10 != cp11 || cp10 == 0 || cp10 == 2) {
        return false;
    }
    return cp10 == 3 || ipsr != 0 || !(cpu.control_now() & kControlNpriv);
}

void ExceptionUnit::exception_return(std::uint32_t exc_return)
{
    if (ipsr == 0) {
        // In thread mode this is a plain branch into the never-execute system region.
        take_fault(FaultKind::ExecuteNever, exc_return & ~1u, exc_return & ~1u);
        return;
    }
    const bool nested = cpu.nvic.nested();
    const std::uint32_t kind = exc_return | kExcReturnBasicFrame;  // the frame type aside
    const bool to_psp = kind == kExcReturnThreadPsp;
    const bool to_thread = kind == kExcReturnThread || to_psp;
    const bool to_handler = kind == kExcReturnHandler;
    const bool thread_allowed = !nested || (cpu.scb.ccr() & kCcrNonBaseThreadEna);
    if ((!to_thread && !to_handler) || (to_thread && !thread_allowed) || (to_handler && !nested)) {
        account_context();
        invalid_return(ipsr, exc_return);
        return;
    }
    const bool extended = !(exc_return & kExcReturnBasicFrame);
    account_context();
    const int returning = ipsr;
    read_masks();
    if ((masks[2] & 1) && returning != Nvic::kNmi) {
        cpu.set_reg(engine_reg::Faultmask, 0);  // cleared by the return from any handler but NMI
        masks[2] = 0;
    }
    cpu.nvic.deactivate(returning);  // a device line still high pends it again
    active_stack.pop_back();
    ipsr = active_stack.empty() ? 0 : active_stack.back();
    if (cpu.trace) {
        cpu.trace(TraceEvent::ExceptionReturn, cpu.clock.time_of(cpu.clock.cycles),
                  static_cast<std::uint32_t>(returning));
    }

    // `candidate` (kept by nvic_changed()) is the most urgent pending exception when it beats
    // the running priority, which the execution priority never exceeds.
    const int next = candidate;
    if (next != 0 && cpu.nvic.group_priority(cpu.nvic.priority(next)) < execution_priority()) {
        if (cpu.observer != nullptr) {
            cpu.observer->exception_return(returning, cpu.clock.cycles);
        }
        enter_exception(next, 0, true, exc_return);  // tail-chain: the frame stays as it is
        return;
    }

    int rids[2] = {engine_reg::Control, engine_reg::Sp};
    std::uint32_t r[2] = {};
    void* rptrs[2] = {&r[0], &r[1]};
    if (cpu.engine.status.found()) {
        r[0] = cpu.engine.status.control_reg();  // the status is only found with the core registers
    } else {
        cpu.engine.read_regs(rids, rptrs, cpu.engine.core_regs != nullptr ? 1 : 2);
    }
    const std::uint32_t sp = to_psp ? engine_psp() : cpu.engine.core_regs != nullptr ? cpu.engine.core_regs[13] : r[1];
    r[1] = r[0];  // CONTROL
    const std::uint32_t frame_size = extended ? kExtendedFrameBytes : kBasicFrameBytes;
    if (!(mm::in_sram(sp) && sp + frame_size <= mm::kSramBase + mm::kSramSize)) {
        // The frame cannot be read: BusFault UNSTKERR (or HardFault), entered as a tail-chain
        // with the return abandoned and EXC_RETURN in LR.
        ++cpu.clock.stats.faults;
        const int exec = execution_priority();
        const int target = cpu.scb.record_fault(FaultKind::UnstackingError, 0, exec);
        if (exec < 0) {
            lockup("BusFault UNSTKERR: exception return from " + std::to_string(returning) +
                   " with the stack pointer (" + hex32(sp) + ") outside RAM, at execution priority " +
                   std::to_string(exec));
            return;
        }
        enter_exception(target, 0, true, exc_return);
        return;
    }
    std::uint32_t f[8];
    std::memcpy(f, cpu.sram.data() + (sp - mm::kSramBase), sizeof f);
    if (extended) {
        if (cpu.scb.lazy_fp_pending()) {
            cpu.scb.fp_frame_done();  // the handler used no FP: the registers are still the caller's
        } else {
            restore_fp_registers(sp + kBasicFrameBytes);
        }
    }
    const std::uint32_t new_sp = sp + frame_size + ((f[7] & kFrameAligned) ? 4 : 0);
    const std::uint32_t xpsr = (f[7] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
    const std::uint32_t ret = f[6] & ~1u;
    const std::uint32_t control = extended ? (r[1] | kControlFpca) : (r[1] & ~kControlFpActive);
    const bool control_changes = control != r[1];
    if (to_psp) {
        // Back to a thread on the process stack: the engine's banked stack pointers swap.
        set_engine_mode(0, control | kControlSpsel, 0, new_sp, true, false);
        int ids[8] = {engine_reg::Xpsr, engine_reg::R0,  engine_reg::R1, engine_reg::R2,
                      engine_reg::R3,   engine_reg::R12, engine_reg::Lr, engine_reg::ApsrG};
        std::uint32_t v[8] = {xpsr, f[0], f[1], f[2], f[3], f[4], f[5], xpsr};
        void* ptrs[8];
        for (int i = 0; i < 8; ++i) {
            ptrs[i] = &v[i];
        }
        cpu.engine.write_regs(ids, ptrs, 8);
    } else if (cpu.engine.core_regs != nullptr && cpu.engine.status.writable()) {
        cpu.engine.status.write_xpsr(xpsr);
        if (control_changes) {
            cpu.engine.status.write_fpca(extended);
        }
        std::uint32_t* c = cpu.engine.core_regs;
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
        int ids[10] = {engine_reg::Xpsr, engine_reg::Ipsr, engine_reg::Control, engine_reg::R0, engine_reg::R1,
                       engine_reg::R2,   engine_reg::R3,   engine_reg::R12,     engine_reg::Lr, engine_reg::Sp};
        std::uint32_t v[10] = {xpsr,  static_cast<std::uint32_t>(ipsr), control, f[0], f[1], f[2], f[3], f[4], f[5],
                               new_sp};
        void* ptrs[10];
        for (int i = 0; i < 10; ++i) {
            ptrs[i] = &v[i];
        }
        if (cpu.engine.core_regs != nullptr) {
            cpu.engine.write_regs(ids, ptrs, control_changes ? 3 : 2);
            const unsigned direct[7] = {0, 1, 2, 3, 12, 14, 13};
            for (int i = 0; i < 7; ++i) {
                cpu.engine.core_regs[direct[i]] = v[3 + i];
            }
        } else {
            cpu.engine.write_regs(ids, ptrs, 10);
        }
        cpu.set_reg(engine_reg::ApsrG, xpsr);
    }
    if (!to_psp && ipsr == 0 && (control & kControlNpriv)) {
        rebuild_engine_flags();  // back to an unprivileged thread
    }
    jump_to(ret);
    cpu.clock.cycles += kExceptionReturnCycles;
    cpu.clock.stats.exception_cycles[returning] += kExceptionReturnCycles;
    if (cpu.observer != nullptr) {
        cpu.observer->exception_return(returning, cpu.clock.cycles);
    }
    context_since = cpu.clock.cycles;
    cpu.clock.next_seq = ret;
    cpu.clock.prev_block = 0;
    cpu.clock.cur = nullptr;
    event_register = true;  // so is exception return
    if (!(f[7] & kXpsrThumb)) {
        take_fault(FaultKind::InvalidState, 0, ret);
        return;
    }
    if (ipsr == 0 && cpu.scb.sleep_on_exit()) {
        // SLEEPONEXIT: back in thread mode the processor sleeps as in WFI; the thread runs
        // on only after an interrupt has woken it and its handler has returned, and then
        // only if SLEEPONEXIT was cleared meanwhile.
        sleeping = true;
        sleeping_wfe = false;
        cpu.run.request_stop();
    }
}

// An EXC_RETURN that names no valid return, or a return to thread mode while another
// exception is still active: the returning exception is deactivated and UsageFault INVPC
// (or HardFault, when UsageFault cannot pre-empt) is taken at once, without a new frame:
// the one on the stack stays as it is, and the handler finds the bad value in LR.
void ExceptionUnit::invalid_return(int returning, std::uint32_t exc_return)
{
    ++cpu.clock.stats.faults;
    read_masks();
    if ((masks[2] & 1) && returning != Nvic::kNmi) {
        cpu.set_reg(engine_reg::Faultmask, 0);
        masks[2] = 0;
    }
    cpu.nvic.deactivate(returning);
    active_stack.pop_back();
    ipsr = active_stack.empty() ? 0 : active_stack.back();
    if (cpu.trace) {
        cpu.trace(TraceEvent::ExceptionReturn, cpu.clock.time_of(cpu.clock.cycles),
                  static_cast<std::uint32_t>(returning));
    }
    const int exec = execution_priority();
    if (exec < 0) {
        cpu.scb.record_fault(FaultKind::InvalidExcReturn, 0, exec);
        lockup("UsageFault INVPC: exception return with EXC_RETURN " + hex32(exc_return) + " from exception " +
               std::to_string(returning) + " at execution priority " + std::to_string(exec));
        return;
    }
    const int target = cpu.scb.record_fault(FaultKind::InvalidExcReturn, 0, exec);
    enter_exception(target, 0, true, 0xF0000000u | (exc_return & 0x0FFFFFFFu));
}

void ExceptionUnit::take_fault(FaultKind kind, std::uint32_t addr, std::uint32_t pc)
{
    ++cpu.clock.stats.faults;
    const int exec = execution_priority();
    if (exec < 0) {
        cpu.scb.record_fault(kind, addr, exec);
        lockup(std::string(fault_name(kind)) + " at " + hex32(pc) +
               (kind == FaultKind::DataBusError ? " (address " + hex32(addr) + ")" : std::string()) +
               " while at execution priority " + std::to_string(exec) + " (IPSR " + std::to_string(ipsr) +
               (exec == -1 && ipsr != Nvic::kHardFault ? ", FAULTMASK set" : "") + ")");
        return;
    }
    const int target = cpu.scb.record_fault(kind, addr, exec);
    if (enter_exception(target, pc, false) && cpu.debug != nullptr) {
        cpu.debug_fault_entered(target, pc);
    }
}

void ExceptionUnit::supervisor_call(std::uint32_t return_addr)
{
    if (cpu.nvic.group_priority(cpu.nvic.priority(Nvic::kSvCall)) < execution_priority()) {
        enter_exception(Nvic::kSvCall, return_addr, false);
        return;
    }
    take_fault(FaultKind::EscalatedSvc, 0, return_addr);
}

}  // namespace f401emu
