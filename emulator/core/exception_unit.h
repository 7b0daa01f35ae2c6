// The exception unit of the core: what the Cortex-M4 does at exception entry and return that
// the engine does not (exceptions.cpp). It holds the exception state: the stack of active
// exceptions and the one running (IPSR), the pending exception that would pre-empt, the
// masks as last read, sleep in WFI/WFE and the event register, a fault waiting to be taken
// and an exception return waiting to be made; and it makes entry (frames on either stack,
// lazy FP state, tail-chaining), return (every EXC_RETURN, unstacking), the fault classes
// and their escalation, SVC, lockup, and the engine's mode and stack pointers to match.
#pragma once

#include "cpu.h"
#include "system_control_block.h"

#include <cstdint>
#include <string>
#include <vector>

namespace f401emu {

inline constexpr Cycle kExceptionEntryCycles = 12;
inline constexpr Cycle kExceptionReturnCycles = 10;
inline constexpr Cycle kTailChainCycles = 6;

struct PendingFault {
    bool valid = false;
    FaultKind kind = FaultKind::DataBusError;
    std::uint32_t addr = 0;
    std::uint32_t pc = 0;
};

class ExceptionUnit {
public:
    explicit ExceptionUnit(Cpu::Impl& cpu) : cpu(cpu) {}
    ExceptionUnit(const ExceptionUnit&) = delete;
    ExceptionUnit& operator=(const ExceptionUnit&) = delete;

    void nvic_changed();
    void read_masks();
    int execution_priority();
    bool try_take_interrupt(std::uint32_t return_addr);
    bool enter_exception(int exc, std::uint32_t return_addr, bool tail_chain, std::uint32_t exc_return = 0,
                         bool outside_it_only = false);
    void exception_return(std::uint32_t exc_return);
    void take_fault(FaultKind kind, std::uint32_t addr, std::uint32_t pc);
    void save_fp_registers(std::uint32_t at);
    void restore_fp_registers(std::uint32_t at);
    bool fpu_granted();
    void lazy_fp_save();
    void supervisor_call(std::uint32_t return_addr);
    void account_context();
    void lockup(const std::string& why);
    int stacking_failed(int exc, std::uint32_t sp);
    void invalid_return(int returning, std::uint32_t exc_return);
    void set_engine_mode(std::uint32_t exc, std::uint32_t control, std::uint32_t msp, std::uint32_t psp, bool keep_msp,
                         bool keep_psp);
    std::uint32_t engine_psp();
    void rebuild_engine_flags();
    void redirect(std::uint32_t pc);
    // The next instruction is at `pc`. From a hook of the engine, without the engine's return
    // to the run loop that an API write of the PC costs (see engine_patches::leave_block).
    void jump_to(std::uint32_t pc);

    std::vector<int> active_stack;
    int ipsr = 0;
    int candidate = 0;         // pending exception that beats the running priority (masks aside)
    bool masks_known = false;  // masks[] holds PRIMASK, BASEPRI, FAULTMASK
    std::uint32_t masks[3] = {0, 0, 0};
    Cycle context_since = 0;
    bool sleeping = false;        // WFI/WFE: waiting for an interrupt
    bool sleeping_wfe = false;    // ... in WFE: for an event
    bool event_register = false;  // set by SEV, exception entry and return, a pend with SEVONPEND
    std::uint64_t pends_seen = 0;
    PendingFault fault;
    bool exc_return_pending = false;
    std::uint32_t exc_return_value = 0;

private:
    Cpu::Impl& cpu;
};

}  // namespace f401emu
