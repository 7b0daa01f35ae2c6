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
    limit = lim;
    failed = false;
    failure.clear();
    ++epoch;  // a debugger may have changed anything since the last run
    masks_known = false;
    checked_addr = 0;
    cycles = std::max(cycles, sched.now());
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
            if (candidate == 0) {
                if (slice_end == kNever) {
                    fail(StopReason::Halted, "the CPU waits for an interrupt (WFI) and nothing is scheduled");
                    break;
                }
                stats.idle_cycles += slice_end - cycles;
                cycles = slice_end;
                continue;
            }
            sleeping = false;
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
        const std::uint32_t until = until_pc;
        until_pc = 0;
        uc_err err = UC_ERR_OK;
        {
            engine_patches::RunScope scope(engine_cpu);
            ++stats.engine_runs;
            err = uc_emu_start(uc, pc | 1u, until != 0 ? until : kNoUntil, 0, 0);
        }
        running = false;
        account_context();
        if (failed) {
            break;
        }
        if (err == UC_ERR_OK) {
            // The engine halts on WFI and WFE, and where it was told to stop.
            if (!stop_requested && !(until != 0 && (reg(UC_ARM_REG_PC) & ~1u) == until)) {
                sleeping = true;
            }
            continue;
        }
        handle_engine_error(err);
    }
    sched.advance(cycles);
    if (resume_pc_valid) {
        redirect(resume_pc);  // a later run resumes at the instruction that failed
    }
    return failed_why;
}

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
    switch (err) {
    case UC_ERR_INSN_INVALID:
    case UC_ERR_EXCEPTION: take_fault(FaultKind::UndefinedInstruction, 0, pc); return;
    default:
        fail(StopReason::Halted, std::string("CPU engine error at ") + hex32(pc) + ": " + uc_strerror(err));
        return;
    }
}

}  // namespace f401emu
