// The core's debug blocks as a program sees them with no debugger attached: the debug
// exception and monitor control register (DEMCR) with its global trace enable TRCENA, the
// data watchpoint and trace unit (DWT) with its cycle counter, and the instrumentation trace
// macrocell (ITM) in its reset state.
//
// CYCCNT counts the board's processor cycles (the same clock the timing model keeps, sleep
// included) while TRCENA and DWT_CTRL.CYCCNTENA are both set, and wraps at 32 bits.
// The ITM stays disabled: its control registers read as at reset and a write to a stimulus
// port of a disabled ITM or port is dropped, as the chip drops it.
//
// What has no behaviour to follow without a debugger, or that the board does not reproduce
// (trace packets, the profiling counters, comparators used as watchpoints, the debug
// monitor, the CoreSight lock and ID registers, DHCSR and the core register transfer
// registers, any access while TRCENA is 0, any access narrower than a word except a
// stimulus port write), is answered as not modelled, with the block and register named.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>
#include <string>

namespace f401emu {

class DebugBlocks {
public:
    static constexpr std::uint32_t kItmBase = 0xE0000000;
    static constexpr std::uint32_t kDwtBase = 0xE0001000;
    static constexpr std::uint32_t kBlockSize = 0x1000;
    static constexpr std::uint32_t kCoreDebugBase = 0xE000EDF0;  // DHCSR, DCRSR, DCRDR, DEMCR
    static constexpr std::uint32_t kCoreDebugSize = 0x10;

    static constexpr std::uint32_t DHCSR = 0xE000EDF0;
    static constexpr std::uint32_t DEMCR = 0xE000EDFC;
    static constexpr std::uint32_t DEMCR_VC_CORERESET = 1u << 0;
    static constexpr std::uint32_t DEMCR_VC_ALL = 0x7F0u | DEMCR_VC_CORERESET;  // vector catch, bits 10..4 and 0
    static constexpr std::uint32_t DEMCR_MON_EN = 1u << 16;
    static constexpr std::uint32_t DEMCR_MON_PEND = 1u << 17;
    static constexpr std::uint32_t DEMCR_MON_STEP = 1u << 18;
    static constexpr std::uint32_t DEMCR_MON_REQ = 1u << 19;
    static constexpr std::uint32_t DEMCR_TRCENA = 1u << 24;

    // DWT offsets and bits.
    static constexpr std::uint32_t DWT_CTRL = 0x000;
    static constexpr std::uint32_t DWT_CYCCNT = 0x004;
    static constexpr std::uint32_t DWT_CPICNT = 0x008;
    static constexpr std::uint32_t DWT_PCSR = 0x01C;
    static constexpr std::uint32_t DWT_COMP0 = 0x020;  // COMPn, MASKn, FUNCTIONn every 16 bytes
    static constexpr unsigned kComparators = 4;
    static constexpr std::uint32_t CTRL_CYCCNTENA = 1u << 0;
    static constexpr std::uint32_t CTRL_PCSAMPLENA = 1u << 12;
    static constexpr std::uint32_t CTRL_EXCTRCENA = 1u << 16;
    static constexpr std::uint32_t CTRL_CPIEVTENA = 1u << 17;
    static constexpr std::uint32_t CTRL_EXCEVTENA = 1u << 18;
    static constexpr std::uint32_t CTRL_SLEEPEVTENA = 1u << 19;
    static constexpr std::uint32_t CTRL_LSUEVTENA = 1u << 20;
    static constexpr std::uint32_t CTRL_FOLDEVTENA = 1u << 21;
    static constexpr std::uint32_t CTRL_CYCEVTENA = 1u << 22;
    static constexpr std::uint32_t kCtrlNumcomp = 4u << 28;      // four comparators; counters, trigger, trace present
    static constexpr std::uint32_t kCtrlWritable = 0x007F1FFFu;  // CYCCNTENA .. CYCEVTENA
    static constexpr std::uint32_t kMaskWritable = 0x1Fu;
    static constexpr std::uint32_t kFunctionWritable = 0x000FFDAFu;  // FUNCTION .. DATAVADDR1

    // ITM offsets and bits.
    static constexpr std::uint32_t ITM_STIM0 = 0x000;  // 32 ports
    static constexpr std::uint32_t ITM_TER = 0xE00;
    static constexpr std::uint32_t ITM_TPR = 0xE40;
    static constexpr std::uint32_t ITM_TCR = 0xE80;
    static constexpr std::uint32_t TCR_ITMENA = 1u << 0;
    static constexpr std::uint32_t kTcrWritable = 0x007F0F1Fu;
    static constexpr std::uint32_t kTprWritable = 0xFu;

    static bool holds(std::uint32_t addr)
    {
        return addr - kItmBase < 2 * kBlockSize || addr - kCoreDebugBase < kCoreDebugSize;
    }

    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(demcr_, dwt_ctrl_, cyccnt_, since_, comparators_, itm_ter_, itm_tpr_, itm_tcr_);
    }

    // An access by the program at `now`. True when answered; false when what lies there is
    // not modelled: `block` and `what` then name the block and the register, for the report.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, Cycle now, const char*& block,
              std::string& what);
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, Cycle now, const char*& block,
               std::string& what);

    std::uint32_t demcr() const { return demcr_; }
    std::uint32_t cyccnt(Cycle now) const;
    bool counting() const { return (demcr_ & DEMCR_TRCENA) != 0 && (dwt_ctrl_ & CTRL_CYCCNTENA) != 0; }

private:
    bool dwt_read(std::uint32_t off, std::uint32_t& value, Cycle now, std::string& what);
    bool dwt_write(std::uint32_t off, std::uint32_t value, Cycle now, std::string& what);
    bool itm_read(std::uint32_t off, std::uint32_t& value, std::string& what) const;
    bool itm_write(std::uint32_t off, unsigned size, std::uint32_t value, std::string& what);
    // Keeps the cycle count across a change of what makes it count.
    void settle(Cycle now);

    std::uint32_t demcr_ = 0;
    std::uint32_t dwt_ctrl_ = 0;
    std::uint32_t cyccnt_ = 0;  // the count at `since_` (or for good while stopped)
    Cycle since_ = 0;
    struct Comparator {
        std::uint32_t comp = 0, mask = 0;
        bool comp_set = false, mask_set = false;  // COMP and MASK are UNKNOWN until written
    } comparators_[kComparators];
    std::uint32_t itm_ter_ = 0, itm_tpr_ = 0, itm_tcr_ = 0;
};

}  // namespace f401emu
