#include "debug_blocks.h"
#include "sim/hex.h"

namespace f401emu {

namespace {

const char* const kDwt = "DWT";
const char* const kItm = "ITM";
const char* const kCoreDebug = "core debug";
const char* const kTpiu = "TPIU";

std::string named(const char* reg, std::uint32_t addr, const char* note)
{
    return std::string(reg) + " (" + hex32(addr) + ")" + (note[0] != '\0' ? ": " : "") + note;
}

const char* dwt_name(std::uint32_t off)
{
    static const char* const kCounters[] = {"DWT_CPICNT", "DWT_EXCCNT", "DWT_SLEEPCNT", "DWT_LSUCNT", "DWT_FOLDCNT"};
    if (off >= DebugBlocks::DWT_CPICNT && off < DebugBlocks::DWT_PCSR) {
        return kCounters[(off - DebugBlocks::DWT_CPICNT) / 4];
    }
    if (off == DebugBlocks::DWT_PCSR) {
        return "DWT_PCSR";
    }
    if (off >= 0xFB0) {
        return off == 0xFB0 ? "DWT_LAR" : off == 0xFB4 ? "DWT_LSR" : "a DWT identification register";
    }
    return "a reserved DWT address";
}

}  // namespace

void DebugBlocks::reset()
{
    demcr_ = 0;
    dwt_ctrl_ = 0;
    cyccnt_ = 0;
    since_ = 0;
    for (Comparator& c : comparators_) {
        c = Comparator{};
    }
    itm_.reset();
    tpiu_.reset();
}

std::uint32_t DebugBlocks::cyccnt(Cycle now) const
{
    return counting() ? cyccnt_ + static_cast<std::uint32_t>(now - since_) : cyccnt_;
}

void DebugBlocks::settle(Cycle now)
{
    cyccnt_ = cyccnt(now);
    since_ = now;
}

bool DebugBlocks::read(std::uint32_t addr, unsigned size, std::uint32_t& value, Cycle now, const char*& block,
                       std::string& what)
{
    value = 0;
    if (addr - kCoreDebugBase < kCoreDebugSize) {
        block = kCoreDebug;
        if (addr == DEMCR && size == 4) {
            value = demcr_;
            return true;
        }
        what = addr == DEMCR ? named("DEMCR", addr, "an access narrower than a word")
                             : named(addr == DHCSR       ? "DHCSR"
                                     : addr == DHCSR + 4 ? "DCRSR"
                                                         : "DCRDR",
                                     addr, "its state belongs to the debug interface");
        what += " (read)";
        return false;
    }
    if (addr - Tpiu::kBase < Tpiu::kSize) {
        block = kTpiu;
        const bool ok = size == 4 && (addr & 3) == 0 && tpiu_.read(addr - Tpiu::kBase, value, what);
        if (!ok) {
            what = (what.empty() ? named("TPIU", addr, "a read narrower than a word") : what) + " (read)";
        }
        return ok;
    }
    const bool dwt = addr >= kDwtBase;
    block = dwt ? kDwt : kItm;
    const std::uint32_t off = addr - (dwt ? kDwtBase : kItmBase);
    const bool privileged = !unprivileged_;
    unprivileged_ = false;
    if (!dwt && (demcr_ & DEMCR_TRCENA) == 0 && off < Itm::kPorts * 4 && size == 4 && (addr & 3) == 0) {
        value = 0;  // the ITM is off: no FIFOREADY
        return true;
    }
    if (dwt && (size != 4 || (addr & 3) != 0)) {
        what = named("DWT", addr, "a read narrower than a word");
        return false;
    }
    const bool ok = dwt ? dwt_read(off, value, now, what) : itm_.read(off, size, value, privileged, what);
    if (!ok) {
        what += " (read)";
    }
    return ok;
}

bool DebugBlocks::write(std::uint32_t addr, unsigned size, std::uint32_t value, Cycle now, const char*& block,
                        std::string& what, bool debugger)
{
    if (addr - kCoreDebugBase < kCoreDebugSize) {
        block = kCoreDebug;
        if (addr != DEMCR || size != 4) {
            what = addr == DEMCR ? named("DEMCR", addr, "an access narrower than a word")
                                 : named(addr == DHCSR       ? "DHCSR"
                                         : addr == DHCSR + 4 ? "DCRSR"
                                                             : "DCRDR",
                                         addr, "its state belongs to the debug interface");
            what += " (write)";
            return false;
        }
        // Vector catch acts only under halting debug, which needs a debugger: stored, no effect.
        // The debug monitor exception is not part of the core's exception model.
        const std::uint32_t writable =
            DEMCR_VC_ALL | DEMCR_MON_EN | DEMCR_MON_PEND | DEMCR_MON_STEP | DEMCR_MON_REQ | DEMCR_TRCENA;
        settle(now);
        demcr_ = value & writable;
        since_ = now;
        if ((demcr_ & (DEMCR_MON_EN | DEMCR_MON_PEND | DEMCR_MON_STEP)) != 0) {
            what = named("DEMCR", addr, "the debug monitor (MON_EN, MON_PEND, MON_STEP)");
            return false;
        }
        return true;
    }
    if (addr - Tpiu::kBase < Tpiu::kSize) {
        block = kTpiu;
        const bool ok = size == 4 && (addr & 3) == 0 && tpiu_.write(addr - Tpiu::kBase, value, what);
        if (!ok) {
            what = (what.empty() ? named("TPIU", addr, "a write narrower than a word") : what) + " (write)";
        }
        return ok;
    }
    const bool dwt = addr >= kDwtBase;
    block = dwt ? kDwt : kItm;
    const std::uint32_t off = addr - (dwt ? kDwtBase : kItmBase);
    const bool privileged = !unprivileged_;
    unprivileged_ = false;
    if ((demcr_ & DEMCR_TRCENA) == 0) {
        what = named(dwt ? "DWT" : "ITM", addr, "written while DEMCR.TRCENA is 0 (the trace blocks are off)");
        return false;
    }
    if (dwt && (size != 4 || (addr & 3) != 0)) {
        what = named("DWT", addr, "a write narrower than a word");
        return false;
    }
    const bool ok =
        dwt ? dwt_write(off, value, now, what) : itm_.write(off, size, value, now, privileged, what, debugger);
    if (!ok) {
        what += " (write)";
    }
    return ok;
}

bool DebugBlocks::dwt_read(std::uint32_t off, std::uint32_t& value, Cycle now, std::string& what)
{
    const std::uint32_t addr = kDwtBase + off;
    if (off == DWT_CTRL) {
        value = kCtrlNumcomp | dwt_ctrl_;
        return true;
    }
    if (off == DWT_CYCCNT) {
        value = cyccnt(now);
        return true;
    }
    if (off >= DWT_COMP0 && off < DWT_COMP0 + 16 * kComparators) {
        const Comparator& c = comparators_[(off - DWT_COMP0) / 16];
        const unsigned n = (off - DWT_COMP0) / 16;
        switch ((off - DWT_COMP0) % 16) {
        case 0:
            if (c.comp_set) {
                value = c.comp;
                return true;
            }
            what = named(("DWT_COMP" + std::to_string(n)).c_str(), addr, "read before it is written (UNKNOWN)");
            return false;
        case 4:
            if (c.mask_set) {
                value = c.mask;
                return true;
            }
            what = named(("DWT_MASK" + std::to_string(n)).c_str(), addr, "read before it is written (UNKNOWN)");
            return false;
        case 8:
            what = named(("DWT_FUNCTION" + std::to_string(n)).c_str(), addr, "the comparators' match logic");
            return false;
        default: break;
        }
    }
    const char* note = off >= DWT_CPICNT && off < DWT_PCSR ? "the profiling counters"
                       : off == DWT_PCSR                   ? "PC sampling"
                                                           : "";
    what = named(dwt_name(off), addr, note);
    return false;
}

bool DebugBlocks::dwt_write(std::uint32_t off, std::uint32_t value, Cycle now, std::string& what)
{
    const std::uint32_t addr = kDwtBase + off;
    if (off == DWT_CTRL) {
        settle(now);
        dwt_ctrl_ = value & kCtrlWritable;
        since_ = now;
        constexpr std::uint32_t kUnmodelled = CTRL_PCSAMPLENA | CTRL_EXCTRCENA | CTRL_CPIEVTENA | CTRL_EXCEVTENA |
                                              CTRL_SLEEPEVTENA | CTRL_LSUEVTENA | CTRL_FOLDEVTENA | CTRL_CYCEVTENA;
        if ((dwt_ctrl_ & kUnmodelled) != 0) {
            what = named("DWT_CTRL", addr, "trace packets and the profiling counters (bits 12, 16..22)");
            return false;
        }
        return true;
    }
    if (off == DWT_CYCCNT) {
        cyccnt_ = value;
        since_ = now;
        return true;
    }
    if (off >= DWT_COMP0 && off < DWT_COMP0 + 16 * kComparators) {
        Comparator& c = comparators_[(off - DWT_COMP0) / 16];
        const unsigned n = (off - DWT_COMP0) / 16;
        switch ((off - DWT_COMP0) % 16) {
        case 0:
            c.comp = value;
            c.comp_set = true;
            return true;
        case 4:
            c.mask = value & kMaskWritable;
            c.mask_set = true;
            return true;
        case 8:
            // FUNCTION 0 leaves the comparator disabled, as it is at reset.
            if ((value & kFunctionWritable & 0xFu) == 0) {
                return true;
            }
            what = named(("DWT_FUNCTION" + std::to_string(n)).c_str(), addr, "watchpoints and data trace");
            return false;
        default: break;
        }
    }
    const char* note = off >= DWT_CPICNT && off < DWT_PCSR ? "the profiling counters" : "";
    what = named(dwt_name(off), addr, note);
    return false;
}

}  // namespace f401emu
