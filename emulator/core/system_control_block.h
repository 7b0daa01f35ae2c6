// The system control block (0xE000ED00), the auxiliary control register, the coprocessor
// access register and the floating-point context registers: the parts of the private
// peripheral bus besides the NVIC and SysTick that the core models.
#pragma once

#include "nvic.h"

#include <cstdint>
#include <functional>

namespace f401emu {

// What made a processor fault, for the fault status registers.
enum class FaultKind {
    DataBusError,          // load or store to an address with no memory or device (BusFault PRECISERR)
    InstructionBusError,   // fetch from an address with no memory (BusFault IBUSERR)
    ExecuteNever,          // fetch from the peripheral or system region (MemManage IACCVIOL)
    UndefinedInstruction,  // UsageFault UNDEFINSTR
    InvalidState,          // execution in ARM state (UsageFault INVSTATE)
    InvalidExcReturn,      // bad EXC_RETURN value (UsageFault INVPC)
    NoCoprocessor,         // UsageFault NOCP
    Unaligned,             // UsageFault UNALIGNED
    DivideByZero,          // UsageFault DIVBYZERO (CCR.DIV_0_TRP)
    StackingError,         // BusFault STKERR on exception entry
    UnstackingError,       // BusFault UNSTKERR on exception return
    Breakpoint,            // BKPT with no debugger attached (HardFault DEBUGEVT)
    EscalatedSvc,          // SVC where SVCall cannot be taken (HardFault FORCED)
};

// The fault as the manual names it: its exception and status bit ("UsageFault INVSTATE").
const char* fault_name(FaultKind kind);

class SystemControlBlock {
public:
    static constexpr std::uint32_t kCpuid = 0x410FC241;       // Cortex-M4 r0p1
    static constexpr std::uint32_t kCcrReset = 0x00000200;    // STKALIGN
    static constexpr std::uint32_t kFpccrReset = 0xC0000000;  // ASPEN, LSPEN

    // `ipsr` gives the current exception number; `reset_request` runs on AIRCR.SYSRESETREQ.
    SystemControlBlock(Nvic& nvic, std::function<int()> ipsr, std::function<void()> reset_request);
    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(actlr_, vtor_, scr_, ccr_, shcsr_enables_, cfsr_, hfsr_, dfsr_, mmfar_, bfar_, afsr_, cpacr_, fpccr_, fpcar_,
           fpdscr_);
    }

    // Offsets from 0xE000E000.
    static bool holds(std::uint32_t offset);
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) const;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value);

    std::uint32_t vtor() const { return vtor_; }
    bool stack_align8() const { return ccr_ & (1u << 9); }
    std::uint32_t ccr() const { return ccr_; }
    bool unalign_trap() const { return ccr_ & (1u << 3); }
    bool sleep_on_exit() const { return scr_ & (1u << 1); }
    bool sleep_deep() const { return scr_ & (1u << 2); }
    bool sev_on_pend() const { return scr_ & (1u << 4); }

    // The exception that a synchronous fault enters: its own handler when enabled and able
    // to pre-empt at `execution_priority`, else HardFault (escalation, HFSR.FORCED).
    // Records the fault status bits and address registers.
    int record_fault(FaultKind kind, std::uint32_t addr, int execution_priority);
    // A bus error on a buffered store (the write buffer had let the instruction complete):
    // BFSR.IMPRECISERR with BFAR not valid; the exception it pends is returned (BusFault when
    // enabled, else HardFault with HFSR.FORCED). It is asynchronous: taken when its priority
    // allows, not at once.
    int record_imprecise_bus_error();
    // ACTLR.DISDEFWBUF: stores to the default memory map wait for their bus response, so
    // every BusFault they raise is precise.
    bool write_buffer_disabled() const { return actlr_ & (1u << 1); }
    // A bus error reading a vector: HardFault with HFSR.VECTTBL.
    void note_vector_fault() { hfsr_ |= 1u << 1; }

    // The floating-point unit: CPACR's grant of CP10 and CP11, and the lazy stacking state of
    // FPCCR (LSPACT set: the frame at FPCAR has room for S0..S15 and FPSCR, not yet written).
    std::uint32_t cpacr() const { return cpacr_; }
    bool lazy_stacking() const { return fpccr_ & kFpccrLspen; }
    bool lazy_fp_pending() const { return fpccr_ & kFpccrLspact; }
    std::uint32_t fpcar() const { return fpcar_; }
    // Exception entry with an extended frame whose FP part is left for later.
    void reserve_fp_frame(std::uint32_t fpcar, bool thread)
    {
        fpcar_ = fpcar;
        fpccr_ = (fpccr_ & ~(kFpccrLspact | kFpccrThread)) | kFpccrLspact | kFpccrHfrdy | (thread ? kFpccrThread : 0);
    }
    void fp_frame_done() { fpccr_ &= ~kFpccrLspact; }
    static constexpr std::uint32_t kFpccrLspact = 1u << 0;
    static constexpr std::uint32_t kFpccrThread = 1u << 3;
    static constexpr std::uint32_t kFpccrHfrdy = 1u << 4;
    static constexpr std::uint32_t kFpccrLspen = 1u << 30;

    std::uint32_t cfsr() const { return cfsr_; }
    std::uint32_t hfsr() const { return hfsr_; }
    std::uint32_t bfar() const { return bfar_; }
    std::uint32_t mmfar() const { return mmfar_; }

private:
    std::uint32_t icsr() const;
    std::uint32_t shcsr() const;
    void write_shcsr(std::uint32_t v);

    Nvic& nvic_;
    std::function<int()> ipsr_;
    std::function<void()> reset_request_;
    std::uint32_t actlr_ = 0;
    std::uint32_t vtor_ = 0;
    std::uint32_t scr_ = 0;
    std::uint32_t ccr_ = kCcrReset;
    std::uint32_t shcsr_enables_ = 0;
    std::uint32_t cfsr_ = 0;
    std::uint32_t hfsr_ = 0;
    std::uint32_t dfsr_ = 0;
    std::uint32_t mmfar_ = 0;
    std::uint32_t bfar_ = 0;
    std::uint32_t afsr_ = 0;
    std::uint32_t cpacr_ = 0;
    std::uint32_t fpccr_ = kFpccrReset;
    std::uint32_t fpcar_ = 0;
    std::uint32_t fpdscr_ = 0;
};

}  // namespace f401emu
