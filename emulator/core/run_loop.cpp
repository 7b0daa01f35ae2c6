// The run loop: slices of CPU execution up to the next scheduled event, the events between
// them, sleep in WFI/WFE, and the engine's error returns (faults, exception return fetches).
#include "cpu_impl.h"
#include "sim/hex.h"

namespace f401emu {
namespace mm = memory_map;

namespace {

// Never reached: the CPU only stops when the core asks it to.
constexpr std::uint64_t kNoUntil = 0xFFFFFFFE;

}  // namespace

void Cpu::Impl::request_stop()
{
    stop_requested = true;
    if (exact_hook_on && in_hook == Hook::Block) {
        stop_at = hook_block_addr;  // before the block's first instruction (see exact_hook)
        return;
    }
    uc_emu_stop(uc);
}

void Cpu::Impl::fail(StopReason why, std::string message)
{
    if (!failed) {
        failed = true;
        failed_why = why;
        failure = std::move(message);
    }
    if (running) {
        request_stop();
    }
}

StopReason Cpu::Impl::run_until(Cycle lim)
{
    limit_time = lim;
    limit = cycle_of(lim);
    failed = false;
    failure.clear();
    ++epoch;  // a debugger may have changed anything since the last run
    masks_known = false;
    checked_addr = 0;
    cycles = std::max(cycles, cycle_of(sched.now()));
    if (resume_pc_valid) {
        resume_pc_valid = false;
        redirect(resume_pc);
    }
    if (fault.valid) {
        const PendingFault f = fault;
        fault = {};
        take_fault(f.kind, f.addr, f.pc);
    }
    while (!failed) {
        run_events();
        if (failed) {
            break;
        }
        if (cycles >= limit) {
            return StopReason::Deadline;
        }
        if (sleeping) {
            if (!wake_from_sleep()) {
                if (slice_end == kNever) {
                    fail(StopReason::Halted, sleeping_wfe
                                                 ? "the CPU waits for an event (WFE) and nothing is scheduled"
                                                 : "the CPU waits for an interrupt (WFI) and nothing is scheduled");
                    break;
                }
                stats.idle_cycles += slice_end - cycles;
                cycles = slice_end;
                continue;
            }
        }
        if (!core_regs_looked_for && engine_cpu.state != nullptr) {
            core_regs_looked_for = true;
            core_regs = engine_patches::find_core_registers(engine_cpu, uc);
            if (core_regs != nullptr) {
                engine_patches::find_status_fields(engine_cpu, uc, status);
                serve_io_directly();
            }
        }
        const std::uint32_t pc = reg(UC_ARM_REG_PC);
        stop_requested = false;
        running = true;
        stop_at = 0;
        uc_err err = UC_ERR_OK;
        {
            engine_patches::RunScope scope(engine_cpu);
            ++stats.engine_runs;
            err = uc_emu_start(uc, pc | 1u, kNoUntil, 0, 0);
        }
        running = false;
        account_context();
        if (want_exact_hook && !exact_hook_on) {
            install_exact_hook();
        }
        if (engine_cpu.unusable && core_regs != nullptr) {
            // The CPU object is not what the patches expect: nothing more is read or written
            // in it, and peripheral accesses take the engine's own path.
            core_regs = nullptr;
            status = {};
            engine_cpu.env = nullptr;
        }
        if (failed) {
            break;
        }
        if (err == UC_ERR_OK) {
            // The engine halts on WFI and WFE, and where it was told to stop.
            if (!stop_requested) {
                sleeping = true;
            }
            continue;
        }
        handle_engine_error(err);
    }
    sched.advance(time_of(cycles));
    if (resume_pc_valid) {
        redirect(resume_pc);  // a later run resumes at the instruction that failed
    }
    return failed_why;
}

// WFI ends at an exception that would pre-empt if PRIMASK were clear (taken or not); WFE
// also at an event, and an exception wakes it only when it will be taken.
bool Cpu::Impl::wake_from_sleep()
{
    if (!sleeping_wfe) {
        if (candidate == 0) {
            return false;
        }
    } else if (!event_register &&
               (candidate == 0 || nvic.group_priority(nvic.priority(candidate)) >= execution_priority())) {
        return false;
    } else {
        event_register = false;  // the event that woke WFE is used up
    }
    sleeping = false;
    sleeping_wfe = false;
    return true;
}

namespace {
enum class Hint { None, Wfe, Yield };
// The engine ends its run after WFE and YIELD with the PC past them, as an error.
Hint hint_before(const std::uint8_t* code4)  // the four bytes before the PC
{
    const auto hw = [&](int i) { return static_cast<std::uint16_t>(code4[i] | (code4[i + 1] << 8)); };
    if (hw(2) == 0xBF20 || (hw(0) == 0xF3AF && hw(2) == 0x8002)) {
        return Hint::Wfe;
    }
    if (hw(2) == 0xBF10 || (hw(0) == 0xF3AF && hw(2) == 0x8001)) {
        return Hint::Yield;
    }
    return Hint::None;
}
}  // namespace

void Cpu::Impl::handle_engine_error(uc_err err)
{
    if (exc_return_pending) {
        exc_return_pending = false;
        exception_return(exc_return_value);
        return;
    }
    if (fault.valid) {
        const PendingFault f = fault;
        fault = {};
        take_fault(f.kind, f.addr, f.pc);
        return;
    }
    const std::uint32_t pc = reg(UC_ARM_REG_PC) & ~1u;
    if (err == UC_ERR_INSN_INVALID || err == UC_ERR_EXCEPTION) {
        const std::uint8_t* before = pc >= 4 ? host_ptr(pc - 4, 4) : nullptr;
        const Hint hint = before != nullptr ? hint_before(before) : Hint::None;
        if (hint == Hint::Wfe) {
            if (event_register) {
                event_register = false;  // WFE completes at once
            } else {
                sleeping = true;
                sleeping_wfe = true;
            }
            return;
        }
        if (hint == Hint::Yield) {
            return;  // a hint only, on this single core
        }
    }
    switch (err) {
    case UC_ERR_INSN_INVALID:
    case UC_ERR_EXCEPTION:
        // With the Thumb bit clear (a branch to an even address) nothing decodes: INVSTATE.
        take_fault(xpsr_now() & (1u << 24) ? FaultKind::UndefinedInstruction : FaultKind::InvalidState, 0, pc);
        return;
    default:
        fail(StopReason::Halted, std::string("CPU engine error at ") + hex32(pc) + ": " + uc_strerror(err));
        return;
    }
}

}  // namespace f401emu
