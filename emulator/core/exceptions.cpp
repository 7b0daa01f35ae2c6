// Exception entry and return as the Cortex-M4 performs them, which the engine does not:
// priorities and nesting, PRIMASK/BASEPRI/FAULTMASK, the 8-word frame on the main stack with
// 8-byte alignment, EXC_RETURN, tail-chaining, and faults escalating to HardFault.
#include "cpu_impl.h"

#include <cstring>
#include <sstream>

namespace f401emu {
namespace mm = memory_map;

namespace {

constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1;  // back to a handler, main stack
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9;   // back to thread mode, main stack
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00;        // IT/ICI state
constexpr std::uint32_t kFrameAligned = 1u << 9;         // stacked xPSR: SP was realigned by 4

std::string hex(std::uint32_t v)
{
    std::ostringstream s;
    s << "0x" << std::hex << std::uppercase << v;
    return s.str();
}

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
    if (reg(UC_ARM_REG_XPSR) & kXpsrItBits) {
        return false;  // never between the instructions of an IT block
    }
    return enter_exception(exc, return_addr, false);
}

bool Cpu::Impl::enter_exception(int exc, std::uint32_t return_addr, bool tail_chain, std::uint32_t exc_return)
{
    const Cycle begins = cycles;
    account_context();
    std::uint32_t engine_xpsr = 0;
    if (!tail_chain) {
        int ids[8] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                      UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_XPSR, UC_ARM_REG_SP};
        std::uint32_t v[8] = {};
        void* ptrs[8];
        for (int i = 0; i < 8; ++i) {
            ptrs[i] = &v[i];
        }
        uc_reg_read_batch(uc, ids, ptrs, 8);
        engine_xpsr = v[6];
        std::uint32_t xpsr = (v[6] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
        std::uint32_t sp = v[7];
        if (scb.stack_align8() && (sp & 4)) {
            sp -= 4;
            xpsr |= kFrameAligned;
        }
        sp -= 32;
        if (!(mm::in_sram(sp) && sp + 32 <= mm::kSramBase + mm::kSramSize)) {
            ++stats.faults;
            scb.record_fault(FaultKind::StackingError, 0, -1);
            lockup("exception " + std::to_string(exc) + " cannot push its frame: the stack pointer (" + hex(v[7]) +
                   ") is outside RAM");
            return false;
        }
        const std::uint32_t frame[8] = {v[0], v[1], v[2], v[3], v[4], v[5], return_addr & ~1u, xpsr};
        std::memcpy(sram.data() + (sp - mm::kSramBase), frame, sizeof frame);
        if (store_watch) {
            for (std::uint32_t a = sp; a < sp + 32; a += 4) {
                bool inside = false;
                for (const auto& [lo, hi] : store_ranges) {
                    inside = inside || (a >= lo && a + 4 <= hi);
                }
                stores_outside += inside ? 0 : 1;
            }
        }
        note_sp(sp);
        int wids[2] = {UC_ARM_REG_SP, UC_ARM_REG_LR};
        std::uint32_t w[2] = {sp, ipsr == 0 ? kExcReturnThread : kExcReturnHandler};
        void* const wptrs[2] = {&w[0], &w[1]};
        uc_reg_write_batch(uc, wids, wptrs, 2);
        cycles += kExceptionEntryCycles;
    } else {
        set_reg(UC_ARM_REG_LR, exc_return);
        cycles += kTailChainCycles;
    }

    std::uint32_t vector = 0;
    if (!read_word(scb.vtor() + 4u * static_cast<std::uint32_t>(exc), vector)) {
        lockup("the vector of exception " + std::to_string(exc) + " at " + hex(scb.vtor() + 4u * exc) +
               " is not in flash or RAM (SCB->VTOR = " + hex(scb.vtor()) + ")");
        return false;
    }
    nvic.activate(exc);
    active_stack.push_back(exc);
    ipsr = exc;
    // IPSR, the xPSR without IT state when it had some, then the PC (as redirect()) in one engine call.
    int ids[3] = {UC_ARM_REG_IPSR, UC_ARM_REG_XPSR, UC_ARM_REG_PC};
    std::uint32_t v[3] = {static_cast<std::uint32_t>(exc),
                          (engine_xpsr & ~(kXpsrItBits | 0x1FFu)) | static_cast<std::uint32_t>(exc), vector | 1u};
    void* const ptrs[3] = {&v[0], &v[1], &v[2]};
    if (engine_xpsr & kXpsrItBits) {
        uc_reg_write_batch(uc, ids, ptrs, 3);
    } else {
        ids[1] = UC_ARM_REG_PC;
        void* const two[2] = {&v[0], &v[2]};
        uc_reg_write_batch(uc, ids, two, 2);
    }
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

void Cpu::Impl::exception_return(std::uint32_t exc_return)
{
    if (ipsr == 0) {
        // In thread mode this is a plain branch into the never-execute system region.
        take_fault(FaultKind::ExecuteNever, exc_return & ~1u, exc_return & ~1u);
        return;
    }
    const int depth = nvic.active_count();
    const bool to_thread = exc_return == kExcReturnThread;
    const bool to_handler = exc_return == kExcReturnHandler;
    if ((!to_thread && !to_handler) || (to_thread && depth > 1) || (to_handler && depth <= 1)) {
        // Also the process stack and extended (floating-point) frames, which this core never
        // builds: the firmware changed EXC_RETURN.
        take_fault(FaultKind::InvalidExcReturn, 0, exc_return & ~1u);
        return;
    }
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

    const int next = nvic.highest_pending();
    if (next != 0 && nvic.group_priority(nvic.priority(next)) < execution_priority()) {
        enter_exception(next, 0, true, exc_return);  // tail-chain: the frame stays as it is
        return;
    }

    const std::uint32_t sp = reg(UC_ARM_REG_SP);
    if (!(mm::in_sram(sp) && sp + 32 <= mm::kSramBase + mm::kSramSize)) {
        ++stats.faults;
        scb.record_fault(FaultKind::UnstackingError, 0, -1);
        lockup("exception return from " + std::to_string(returning) + " with the stack pointer (" + hex(sp) +
               ") outside RAM");
        return;
    }
    std::uint32_t f[8];
    std::memcpy(f, sram.data() + (sp - mm::kSramBase), sizeof f);
    const std::uint32_t new_sp = sp + 32 + ((f[7] & kFrameAligned) ? 4 : 0);
    const std::uint32_t xpsr = (f[7] & ~0x3FFu) | static_cast<std::uint32_t>(ipsr);
    const std::uint32_t ret = f[6] & ~1u;
    // One engine call for the frame and the return address (the PC with the Thumb bit, as redirect()).
    int ids[10] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,   UC_ARM_REG_R3,   UC_ARM_REG_R12,
                   UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR, UC_ARM_REG_IPSR, UC_ARM_REG_PC};
    std::uint32_t v[10] = {f[0], f[1], f[2], f[3], f[4], f[5], new_sp, xpsr, static_cast<std::uint32_t>(ipsr), ret | 1u};
    void* const ptrs[10] = {&v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]};
    uc_reg_write_batch(uc, ids, ptrs, 10);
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
        lockup("a fault at " + hex(pc) + " while in HardFault or NMI (IPSR " + std::to_string(ipsr) + ")");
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
