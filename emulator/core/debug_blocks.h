// The core's debug blocks as a program sees them with no debugger attached: the debug
// exception and monitor control register (DEMCR) with its global trace enable TRCENA, the
// data watchpoint and trace unit (DWT) with its cycle counter, and the instrumentation trace
// macrocell (ITM) in its reset state.
//
// CYCCNT counts the board's processor cycles (the same clock the timing model keeps, sleep
// included) while TRCENA and DWT_CTRL.CYCCNTENA are both set, and wraps at 32 bits.
// The ITM and the TPIU are modelled in itm.h: the stimulus ports send packets that the board
// can write out as the SWO stream.
//
// With TRCENA clear the architecture leaves the DWT's and the ITM's registers
// IMPLEMENTATION DEFINED; on the Cortex-M4 they keep their values and read back (what a
// firmware probing for a debugger sees: the ITM disabled, every port off), a stimulus port
// reads 0 (no FIFOREADY: the ITM is off), and the TRM asks for TRCENA before they are
// programmed, so a write then stops the run, named. The TPIU sits on the external private
// peripheral bus and answers either way.
//
// What has no behaviour to follow without a debugger, or that the board does not reproduce
// (DWT trace packets, the profiling counters, comparators used as watchpoints, the debug
// monitor, the DWT's lock and ID registers, DHCSR and the core register transfer
// registers, a write to the DWT or ITM while TRCENA is 0, any access narrower than a word
// except a stimulus port write), is answered as not modelled, with the block and register named.
#pragma once

#include "itm.h"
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

    static bool holds(std::uint32_t addr)
    {
        return addr - kItmBase < 2 * kBlockSize || addr - kCoreDebugBase < kCoreDebugSize ||
               addr - Tpiu::kBase < Tpiu::kSize;
    }

    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(demcr_, dwt_ctrl_, cyccnt_, since_, comparators_);
        itm_.state(ar);
        tpiu_.state(ar);
    }

    // An access by the program at `now`. True when answered; false when what lies there is
    // not modelled: `block` and `what` then name the block and the register, for the report.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, Cycle now, const char*& block,
              std::string& what);
    // `debugger`: a write from the debug port (GDB), which the ITM's lock does not hold.
    bool write(std::uint32_t addr, unsigned size, std::uint32_t value, Cycle now, const char*& block, std::string& what,
               bool debugger = false);

    std::uint32_t demcr() const { return demcr_; }
    std::uint32_t cyccnt(Cycle now) const;
    // The access about to be made comes from unprivileged code (only the ITM takes those).
    void set_unprivileged(bool unprivileged) { unprivileged_ = unprivileged; }
    Itm& itm() { return itm_; }
    bool counting() const { return (demcr_ & DEMCR_TRCENA) != 0 && (dwt_ctrl_ & CTRL_CYCCNTENA) != 0; }

private:
    bool dwt_read(std::uint32_t off, std::uint32_t& value, Cycle now, std::string& what);
    bool dwt_write(std::uint32_t off, std::uint32_t value, Cycle now, std::string& what);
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
    Itm itm_;
    Tpiu tpiu_;
    bool unprivileged_ = false;
};

}  // namespace f401emu
