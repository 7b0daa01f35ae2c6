// The run loop: slices of CPU execution up to the next scheduled event, the events between
// them, sleep in WFI/WFE, and the engine's error returns (faults, exception return fetches).
#include "cpu_impl.h"
#include "sim/hex.h"

namespace f401emu {
namespace mm = memory_map;

StopReason Cpu::Impl::run_until(Cycle lim)
{
    struct InRun {
        bool& flag;
        explicit InRun(bool& f) : flag(f) { flag = true; }
        ~InRun() { flag = false; }
    } in_run_scope(in_run);
    clock.limit_time = lim;
    clock.limit = clock.cycle_of(lim);
    run.failed = false;
    run.failure.clear();
    ++epoch;  // a debugger may have changed anything since the last run
    exc.masks_known = false;
    clock.checked_addr = 0;
    clock.cycles = std::max(clock.cycles, clock.cycles_by(sched.now()));
    attention = true;  // anything may have changed between two runs
    if (run.resume_pc_valid) {
        run.resume_pc_valid = false;
        exc.redirect(run.resume_pc);
    }
    if (exc.fault.valid) {
        const PendingFault f = exc.fault;
        exc.fault = {};
        exc.take_fault(f.kind, f.addr, f.pc);
    }
    while (!run.failed) {
        run_events();
        if (take_pending_reset()) {
            continue;  // the board restarted the core from its vector table
        }
        if (run.failed) {
            break;
        }
        if (!exc.sleeping) {
            deep_sleep_seen = false;
        } else if (!deep_sleep_seen) {
            deep_sleep_seen = true;
            if (scb.sleep_deep() && deep_sleep) {
                deep_sleep(clock.time_of(clock.cycles));  // the board may stop HCLK (Stop mode)
                if (run.failed) {
                    break;
                }
            }
        }
        if (exc.sleeping && clock.hclk.hz() == 0) {
            if (!sleep_with_clock_stopped()) {
                break;
            }
            if (sched.now() >= clock.limit_time) {
                return StopReason::Deadline;
            }
            continue;
        }
        if (clock.cycles >= clock.limit) {
            return StopReason::Deadline;
        }
        if (exc.sleeping) {
            if (!wake_from_sleep()) {
                if (clock.slice_end == kNever) {
                    run.fail(StopReason::Halted, exc.sleeping_wfe
                                                     ? "the CPU waits for an event (WFE) and nothing is scheduled"
                                                     : "the CPU waits for an interrupt (WFI) and nothing is scheduled");
                    break;
                }
                clock.stats.idle_cycles += clock.slice_end - clock.cycles;
                clock.stats.sleep_time += clock.time_of(clock.slice_end) - clock.time_of(clock.cycles);
                clock.cycles = clock.slice_end;
                continue;
            }
        }
        if (!engine.core_regs_looked_for && engine.engine_cpu.state != nullptr) {
            engine.core_regs_looked_for = true;
            engine.core_regs = engine_patches::find_core_registers(engine.engine_cpu, engine.handle());
            if (engine.core_regs != nullptr) {
                engine_patches::find_status_fields(engine.engine_cpu, engine.handle(), engine.status);
                serve_io_directly();
            }
        }
        const std::uint32_t pc = reg(engine_reg::Pc);
        run.stop_requested = false;
        run.running = true;
        run.stop_at = 0;
        int err = engine_err::Ok;
        {
            engine_patches::RunScope scope(engine.engine_cpu);
            ++clock.stats.engine_runs;
            counted_arm();
            err = engine.run_from(pc | 1u);
            counted_fold();
        }
        run.running = false;
        exc.account_context();
        if (engine.want_exact_hook && !engine.exact_hook_on) {
            install_exact_hook();
        }
        if (engine.engine_cpu.unusable && engine.core_regs != nullptr) {
            // The CPU object is not what the patches expect: nothing more is read or written
            // in it, and peripheral accesses take the engine's own path.
            engine.core_regs = nullptr;
            engine.status = {};
            engine.engine_cpu.env = nullptr;
        }
        if (run.failed) {
            break;
        }
        if (pending_reset) {
            continue;  // the store that asked for a reset has completed
        }
        if (err == engine_err::Ok) {
            // The engine halts on WFI and WFE, and where it was told to stop.
            if (!run.stop_requested) {
                exc.sleeping = true;
            }
            continue;
        }
        handle_engine_error(err);
    }
    sched.advance(clock.time_of(clock.cycles));
    if (run.resume_pc_valid) {
        exc.redirect(run.resume_pc);  // a later run resumes at the instruction that failed
    }
    return run.failed_why;
}

// WFI ends at an exception that would pre-empt if PRIMASK were clear (taken or not); WFE
// also at an event, and an exception wakes it only when it will be taken.
bool Cpu::Impl::wake_from_sleep()
{
    if (!exc.sleeping_wfe) {
        if (exc.candidate == 0) {
            return false;
        }
    } else if (!exc.event_register &&
               (exc.candidate == 0 || nvic.group_priority(nvic.priority(exc.candidate)) >= exc.execution_priority())) {
        return false;
    } else {
        exc.event_register = false;  // the event that woke WFE is used up
    }
    exc.sleeping = false;
    exc.sleeping_wfe = false;
    return true;
}

// Asleep with HCLK stopped (Stop mode): the board's time runs on to the next event or the
// limit while the core counts nothing; an event may start the clock again (an EXTI wake-up).
bool Cpu::Impl::sleep_with_clock_stopped()
{
    const Cycle next = std::min(sched.next_deadline(), clock.limit_time);
    if (next == kNever) {
        run.fail(StopReason::Halted, "the chip is in Stop mode and nothing is scheduled that could wake it");
        return false;
    }
    const Cycle from = sched.now();
    sched.advance(next);
    clock.stats.stop_time += sched.now() - from;
    if (sched.next_deadline() <= sched.now()) {
        sched.run_due();
        ++epoch;
    }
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

void Cpu::Impl::handle_engine_error(int err)
{
    if (flash_step.pending) {
        flash_step.pending = false;
        complete_flash_store();
        return;
    }
    if (exc.exc_return_pending) {
        exc.exc_return_pending = false;
        exc.exception_return(exc.exc_return_value);
        return;
    }
    if (exc.fault.valid) {
        const PendingFault f = exc.fault;
        exc.fault = {};
        exc.take_fault(f.kind, f.addr, f.pc);
        return;
    }
    const std::uint32_t pc = reg(engine_reg::Pc) & ~1u;
    if (err == engine_err::InvalidInstruction || err == engine_err::Exception) {
        const std::uint8_t* before = pc >= 4 ? host_ptr(pc - 4, 4) : nullptr;
        const Hint hint = before != nullptr ? hint_before(before) : Hint::None;
        if (hint == Hint::Wfe) {
            if (exc.event_register) {
                exc.event_register = false;  // WFE completes at once
            } else {
                exc.sleeping = true;
                exc.sleeping_wfe = true;
            }
            return;
        }
        if (hint == Hint::Yield) {
            return;  // a hint only, on this single core
        }
    }
    switch (err) {
    case engine_err::InvalidInstruction:
    case engine_err::Exception:
        // With the Thumb bit clear (a branch to an even address) nothing decodes: INVSTATE.
        exc.take_fault(xpsr_now() & (1u << 24) ? FaultKind::UndefinedInstruction : FaultKind::InvalidState, 0, pc);
        return;
    default:
        run.fail(StopReason::Halted, std::string("CPU engine error at ") + hex32(pc) + ": " + Engine::error_text(err));
        return;
    }
}

}  // namespace f401emu
