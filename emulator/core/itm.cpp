#include "itm.h"
#include "sim/hex.h"

namespace f401emu {

namespace {

std::string named(const std::string& reg, std::uint32_t addr, const char* note)
{
    return reg + " (" + hex32(addr) + ")" + (note[0] != '\0' ? ": " : "") + note;
}

// The Cortex-M4's ITM identification registers, PID4..PID7, PID0..PID3, CID0..CID3
// (Cortex-M4 TRM, ITM register summary): a CoreSight component of class 0xE, ARM's part 0x001.
constexpr std::uint8_t kItmIds[12] = {0x04, 0x00, 0x00, 0x00, 0x01, 0xB0, 0x3B, 0x00, 0x0D, 0xE0, 0x05, 0xB1};

// Instrumentation packet header: the port in bits 7:3, bit 2 clear for a software source,
// the payload size in bits 1:0 (1, 2 or 4 bytes as 0b01, 0b10, 0b11).
constexpr Field kHeaderPort{3, 5};
constexpr Field kHeaderSize{0, 2};
// Local timestamp packet, format 1: 0b11TC0000 (TC 0: in step with the data), then the value
// seven bits a byte, bit 7 set on every byte but the last.
constexpr std::uint8_t kTimestampHeader = 0xC0;
constexpr std::uint8_t kContinue = 0x80;
constexpr std::uint32_t kTimestampMax = (1u << 28) - 1;  // four payload bytes
// Synchronisation: at least 47 zero bits then a one, sent as five zero bytes and 0x80.
constexpr char kSync[6] = {0, 0, 0, 0, 0, static_cast<char>(0x80)};

}  // namespace

void Itm::reset()
{
    ter_ = tpr_ = tcr_ = 0;
    locked_ = true;
    synced_ = false;
    last_stamp_ = 0;
}

bool Itm::read(std::uint32_t off, unsigned size, std::uint32_t& value, bool, std::string& what) const
{
    // Every ITM register reads the same at either privilege (Cortex-M4 TRM, ITM: unprivileged
    // code reads all of them; only its writes are limited).
    const std::uint32_t addr = 0xE0000000u + off;
    if (size != 4 || (off & 3) != 0) {
        what = named("ITM", addr, "a read narrower than a word");
        return false;
    }
    value = 0;
    if (off < kPorts * 4) {
        // FIFOREADY: the port takes a write. The trace port here drains at once, so it is set
        // whenever the ITM is enabled (ARMv7-M ARM C1.7, stimulus port registers: 0 while ITMENA is 0).
        value = enabled() ? kFifoReady.of(1) : 0;
        return true;
    }
    switch (off) {
    case TER: value = ter_; return true;
    case TPR: value = tpr_; return true;
    case TCR: value = tcr_; return true;  // BUSY 0: nothing waits to go out
    case LSR: value = Lsr::SLI.of(1) | Lsr::SLK.of(locked_ ? 1 : 0); return true;
    default: break;
    }
    if (off >= kIdFirst && off < kIdFirst + 4 * 12) {
        value = kItmIds[(off - kIdFirst) / 4];
        return true;
    }
    what = named(off == LAR                     ? "ITM_LAR"
                 : off >= 0xEF8 && off <= 0xF00 ? "an ITM integration register"
                                                : "a reserved ITM address",
                 addr, off == LAR ? "write-only" : "");
    return false;
}

bool Itm::write(std::uint32_t off, unsigned size, std::uint32_t value, Cycle now, bool privileged, std::string& what,
                bool debugger)
{
    const std::uint32_t addr = 0xE0000000u + off;
    if (off < kPorts * 4) {
        if ((off & 3) != 0 || size == 3 || size > 4) {
            what = named("ITM_STIM" + std::to_string(off / 4), addr, "a write not at the port's first byte");
            return false;
        }
        port_write(off / 4, size, value, now, privileged);
        return true;
    }
    if (size != 4 || (off & 3) != 0) {
        what = named("ITM", addr, "a write narrower than a word");
        return false;
    }
    // Unprivileged writes to the control registers are ignored (ARMv7-M ARM C1.7 and the Cortex-M4 TRM, ITM: ITM_TER,
    // ITM_TPR, ITM_TCR are written by privileged code only).
    if (!privileged && (off == TER || off == TPR || off == TCR || off == LAR)) {
        return true;
    }
    if (off == LAR) {
        // Any value but the key locks the control registers again (CoreSight lock access).
        locked_ = value != kUnlockKey;
        return true;
    }
    std::uint32_t* reg = off == TER ? &ter_ : off == TPR ? &tpr_ : off == TCR ? &tcr_ : nullptr;
    const char* name = off == TER ? "ITM_TER" : off == TPR ? "ITM_TPR" : "ITM_TCR";
    if (reg == nullptr) {
        what = named(off == LSR                     ? "ITM_LSR"
                     : off >= kIdFirst              ? "an ITM identification register"
                     : off >= 0xEF8 && off <= 0xF00 ? "an ITM integration register"
                                                    : "a reserved ITM address",
                     addr, off == LSR || off >= kIdFirst ? "read-only" : "");
        return false;
    }
    const std::uint32_t writable = off == TER ? 0xFFFFFFFFu : off == TPR ? kTprPrivMask.mask() : Tcr::kWritable;
    const std::uint32_t next = value & writable;
    if (next == *reg) {
        return true;
    }
    if (locked_ && !debugger) {
        // At reset ITM_LSR shows the lock set (SLK); whether a core write goes past it is the
        // implementation's, so the board does not guess: unlock with 0xC5ACCE55 at ITM_LAR.
        what =
            named(name, addr, "written while the ITM's lock is set (ITM_LSR.SLK; write 0xC5ACCE55 to ITM_LAR first)");
        return false;
    }
    if (off == TCR) {
        if (Tcr::GTSFREQ.get(next) != 0 || (next & Tcr::DWTENA) != 0 ||
            ((next & Tcr::TSENA) != 0 && (next & Tcr::SWOENA) != 0)) {
            what = named(name, addr,
                         "global timestamps (GTSFREQ), the DWT's event packets (DWTENA) or timestamps on the "
                         "trace port's clock (SWOENA with TSENA)");
            return false;
        }
        const bool was_on = (tcr_ & Tcr::ITMENA) != 0 && (tcr_ & Tcr::SYNCENA) != 0;
        const bool on = (next & Tcr::ITMENA) != 0 && (next & Tcr::SYNCENA) != 0;
        if (!on || !was_on) {
            synced_ = false;
        }
        if ((next & Tcr::TSENA) != 0 && (tcr_ & Tcr::TSENA) == 0) {
            last_stamp_ = now;
        }
    }
    *reg = next;
    return true;
}

bool Itm::port_write(unsigned port, unsigned size, std::uint32_t value, Cycle now, bool privileged)
{
    // A disabled ITM or port drops the write (ARMv7-M ARM C1.7, stimulus port registers); so does an unprivileged
    // write to a port of a group ITM_TPR keeps for privileged code (C1.7, ITM_TPR).
    if (!enabled() || (ter_ & (1u << port)) == 0) {
        return false;
    }
    if (!privileged && (tpr_ & (1u << (port / 8))) != 0) {
        return false;
    }
    ItmPacket p;
    p.port = port;
    p.size = size;
    p.value = size == 4 ? value : value & ((1u << (8 * size)) - 1u);
    if ((tcr_ & Tcr::SYNCENA) != 0 && !synced_) {
        p.swo.append(kSync, sizeof kSync);
        synced_ = true;
    }
    p.swo += static_cast<char>(kHeaderPort.of(port) | kHeaderSize.of(size == 4 ? 3 : size));
    for (unsigned i = 0; i < size; ++i) {
        p.swo += static_cast<char>((p.value >> (8 * i)) & 0xFFu);
    }
    if ((tcr_ & Tcr::TSENA) != 0) {
        // The counter runs on the core clock divided by 1, 4, 16 or 64 and restarts at each
        // timestamp; a gap past 28 bits is sent as the largest value.
        const unsigned shift = 2 * Tcr::TSPrescale.get(tcr_);
        const Cycle ticks = (now - last_stamp_) >> shift;
        last_stamp_ += ticks << shift;
        std::uint32_t ts = ticks > kTimestampMax ? kTimestampMax : static_cast<std::uint32_t>(ticks);
        p.swo += static_cast<char>(kTimestampHeader);
        do {
            std::uint8_t b = ts & 0x7Fu;
            ts >>= 7;
            if (ts != 0) {
                b |= kContinue;
            }
            p.swo += static_cast<char>(b);
        } while (ts != 0);
    }
    if (on_packet_) {
        on_packet_(p);
    }
    return true;
}

void Tpiu::reset()
{
    cspsr_ = 1;
    acpr_ = 0;
    sppr_ = 1;
    ffcr_ = 0x102;
}

bool Tpiu::read(std::uint32_t off, std::uint32_t& value, std::string& what) const
{
    switch (off) {
    case SSPSR: value = kPortSizes.mask(); return true;  // one to four trace data pins
    case CSPSR: value = cspsr_; return true;
    case ACPR: value = acpr_; return true;
    case SPPR: value = sppr_; return true;
    case FFSR: value = 0x8; return true;  // FtNonStop: the formatter cannot be stopped
    case FFCR: value = ffcr_; return true;
    default: break;
    }
    what = named("TPIU", kBase + off, "a TPIU register the board does not model");
    return false;
}

bool Tpiu::write(std::uint32_t off, std::uint32_t value, std::string& what)
{
    const std::uint32_t addr = kBase + off;
    switch (off) {
    case CSPSR: {
        const std::uint32_t v = value & kPortSizes.mask();
        if (v == 0 || (v & (v - 1)) != 0 || (value & ~kPortSizes.mask()) != 0) {
            what = named("TPIU_CSPSR", addr, "not one supported port size (one bit of 0..3)");
            return false;
        }
        cspsr_ = v;
        return true;
    }
    case ACPR: acpr_ = kPrescaler.get(value); return true;
    case SPPR:
        if (kTxMode.get(value) == 3) {
            what = named("TPIU_SPPR", addr, "TXMODE 3 is reserved");
            return false;
        }
        sppr_ = kTxMode.get(value);
        return true;
    case FFCR: ffcr_ = value & (Ffcr::EnFCont | Ffcr::TrigIn); return true;
    default: break;
    }
    what = named("TPIU", addr, off == SSPSR || off == FFSR ? "read-only" : "a TPIU register the board does not model");
    return false;
}

}  // namespace f401emu
