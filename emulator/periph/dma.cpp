/*
 * Models a DMA controller whose streams move items over the bus in simulated time, driven by
 * peripheral request lines or, in memory-to-memory mode, by being enabled. Setting EN or raising
 * the selected channel's request posts a scheduler event for the stream. When it fires, an item is
 * moved, the count and flags advance and the interrupt level is worked out again. The event id
 * kept in each stream allows one pending service at a time, so a software stop, a bus error, a
 * reset or a stopped clock has to cancel it.
 */
#include "dma.h"

namespace f401emu {

namespace {

// The field is a power of two: 0, 1 and 2 give 1, 2 and 4 bytes. The mask lets callers pass CR
// merely shifted down, with higher fields still above.
unsigned item_bytes(std::uint32_t size_field) { return 1u << (size_field & 3u); }

using D = DmaController;
using S = DmaStream;

// The streams' state lives in DmaStream: every register here is served by the model (flags
// gathered from the streams, clear registers, configuration locked while a stream runs).
// DMA registers take word accesses only.
constexpr unsigned kStreamRegisters = 6;
constexpr const char* kStreamNames[D::kStreams][kStreamRegisters] = {
    {"S0CR", "S0NDTR", "S0PAR", "S0M0AR", "S0M1AR", "S0FCR"}, {"S1CR", "S1NDTR", "S1PAR", "S1M0AR", "S1M1AR", "S1FCR"},
    {"S2CR", "S2NDTR", "S2PAR", "S2M0AR", "S2M1AR", "S2FCR"}, {"S3CR", "S3NDTR", "S3PAR", "S3M0AR", "S3M1AR", "S3FCR"},
    {"S4CR", "S4NDTR", "S4PAR", "S4M0AR", "S4M1AR", "S4FCR"}, {"S5CR", "S5NDTR", "S5PAR", "S5M0AR", "S5M1AR", "S5FCR"},
    {"S6CR", "S6NDTR", "S6PAR", "S6M0AR", "S6M1AR", "S6FCR"}, {"S7CR", "S7NDTR", "S7PAR", "S7M0AR", "S7M1AR", "S7FCR"},
};

// Builds the table at compile time: four flag registers, then six entries per stream. write_cr and
// write_stream merge with the writable masks set here, so changing one changes what software can
// set.
constexpr auto registers()
{
    constexpr Widths kW = Widths::Word;
    std::array<DeclaredRegister, 4 + D::kStreams * kStreamRegisters> r{{
        {.offset = D::LISR, .name = "LISR", .widths = kW, .side_effects = true},
        {.offset = D::HISR, .name = "HISR", .widths = kW, .side_effects = true},
        {.offset = D::LIFCR, .name = "LIFCR", .widths = kW, .side_effects = true},
        {.offset = D::HIFCR, .name = "HIFCR", .widths = kW, .side_effects = true},
    }};
    // The rows must keep the column order of kStreamNames, because one index picks both the name
    // and the layout.
    constexpr struct {
        std::uint32_t reg, reset, writable;
    } kStream[kStreamRegisters] = {
        {S::CR, 0, S::kCrWritable}, {S::NDTR, 0, S::NDTR_NDT}, {S::PAR, 0, 0xFFFFFFFFu},
        {S::M0AR, 0, 0xFFFFFFFFu},  {S::M1AR, 0, 0xFFFFFFFFu}, {S::FCR, S::kFcrReset, S::kFcrWritable},
    };
    for (unsigned s = 0; s < D::kStreams; ++s) {
        for (unsigned i = 0; i < kStreamRegisters; ++i) {
            // Stream 2's NDTR (i = 1) lands at index 4 + 2 * 6 + 1 = 17.
            r[4 + s * kStreamRegisters + i] = {.offset = D::kStreamBase + s * D::kStreamStride + kStream[i].reg,
                                               .name = kStreamNames[s][i],
                                               .reset = kStream[i].reset,
                                               .writable = kStream[i].writable,
                                               .widths = kW,
                                               .side_effects = true};
        }
    }
    return r;
}
constexpr auto kRegisters = registers();

}  // namespace

DmaController::DmaController(const char* name, Scheduler& sched, BusMaster& bus, InterruptLines* lines,
                             const std::array<int, kStreams>& irqs)
    : RegisterBlock(name, kRegisters), sched_(sched), bus_(bus), lines_(lines), irqs_(irqs)
{
    reset();
}

// Pending events are cancelled before the state is replaced, since the id needed to cancel them is
// lost with it. The trace also needs the old flags. Request levels survive, so a peripheral still
// asserting its line is served once the stream is enabled again.
void DmaController::reset()
{
    for (unsigned s = 0; s < kStreams; ++s) {
        DmaStream& st = streams_[s];
        if (st.service != 0) {
            sched_.cancel(st.service);
        }
        if (s == 0 && (st.flags & DmaStream::TCIF) != 0) {
            trace(TraceEvent::DmaTcif0Cleared, sched_.now(), 0);
        }
        const std::uint8_t requests = st.requests;  // the peripherals' lines, not ours
        st = DmaStream{};
        st.requests = requests;
        update_irq(s);
    }
}

// The level is remembered for each channel even if the stream is off or listens to another one;
// enable() and clock_changed_gate() pick up a request that is already high.
void DmaController::set_request(unsigned stream, unsigned channel, bool level, Cycle when)
{
    DmaStream& st = streams_[stream];
    const auto bit = static_cast<std::uint8_t>(1u << channel);
    st.requests = static_cast<std::uint8_t>(level ? st.requests | bit : st.requests & ~bit);
    if (level && st.enabled() && st.channel() == channel) {
        schedule_service(stream, when);
    }
}

// Does nothing while an event is pending, so repeated requests cannot move an item twice. With the
// clock off the request is not lost: its level stays stored until clock_changed_gate() looks at
// it.
void DmaController::schedule_service(unsigned s, Cycle requested)
{
    DmaStream& st = streams_[s];
    if (st.service == 0 && clock_enabled()) {
        const Cycle at = requested + kRequestLatency;
        st.service = sched_.post(at, [this, s, at] { service(s, at); });
    }
}

void DmaController::service(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    // The event has fired, so its id is cleared first; otherwise schedule_service() would take it
    // as still pending and never post the next item.
    st.service = 0;
    if (!st.enabled() || !clock_enabled() || st.ndtr == 0) {
        return;
    }
    if (st.direction() == 2) {
        memory_to_memory(s, at);
        return;
    }
    // One item per request in direct mode; the peripheral drops its request when the item
    // is taken, or keeps it up for the next one.
    if (st.requested() && transfer_item(s, at) && st.enabled() && st.requested() && st.ndtr != 0) {
        // The next item is timed from this one, so a request held high moves one item every
        // kRequestLatency cycles.
        schedule_service(s, at);
    }
}

// Returns false after a bus error, in which case the count has not moved and the stream is already
// disabled.
bool DmaController::transfer_item(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    const unsigned psize = item_bytes(st.cr >> 11);
    const unsigned msize = item_bytes(st.cr >> 13);
    // Addresses are derived from the count rather than stepped. With 4 programmed and 3 left,
    // index is 1, so 2-byte items with MINC set use M0AR + 2.
    const std::uint32_t index = st.ndtr_programmed - st.ndtr;
    // PINCOS matters only with PINC set and then forces a step of 4 whatever the item size.
    const std::uint32_t pstep = (st.cr & DmaStream::CR_PINC) == 0 ? 0 : (st.cr & DmaStream::CR_PINCOS) != 0 ? 4 : psize;
    const std::uint32_t mstep = (st.cr & DmaStream::CR_MINC) != 0 ? msize : 0;
    const bool second = (st.cr & DmaStream::CR_DBM) != 0 && (st.cr & DmaStream::CR_CT) != 0;
    const std::uint32_t paddr = st.par + index * pstep;
    const std::uint32_t maddr = (second ? st.m1ar : st.m0ar) + index * mstep;

    std::uint32_t value = 0;
    bool ok = false;
    // Direction 1 goes from memory to peripheral; 0 and 2 both read from PAR. A failed read skips
    // the write.
    if (st.direction() == 1) {
        ok = bus_.bus_read(maddr, msize, value) && bus_.bus_write(paddr, psize, value);
    } else {
        ok = bus_.bus_read(paddr, psize, value) && bus_.bus_write(maddr, msize, value);
    }
    if (!ok) {
        transfer_error(s);
        return false;
    }
    item_done(s, value, at);
    return true;
}

// The whole block moves within one event, with every item stamped with the same cycle. EN is
// checked on each pass, so anything that disables the stream midway ends the loop.
void DmaController::memory_to_memory(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    // No requests: the stream runs as fast as it can, from PAR to M0AR, to the end of its count.
    while (st.enabled() && st.ndtr != 0) {
        if (!transfer_item(s, at)) {
            return;
        }
    }
}

void DmaController::item_done(unsigned s, std::uint32_t value, Cycle at)
{
    DmaStream& st = streams_[s];
    ++st.items;
    --st.ndtr;
    const std::uint32_t moved = st.ndtr_programmed - st.ndtr;
    // Odd counts round up: with 5 programmed, HTIF is set after the third item. With 1 programmed,
    // HTIF and TCIF are set by the same item.
    if (moved == (st.ndtr_programmed + 1) / 2) {
        st.flags |= DmaStream::HTIF;
    }
    if (st.ndtr == 0) {
        st.flags |= DmaStream::TCIF;
        if (s == 0) {
            trace(TraceEvent::DmaTcif0Set, at, value);
        }
        // The callback runs before the reload, so it sees a count of 0 and EN still set.
        if (transfer_complete_) {
            transfer_complete_(s, st.channel());
        }
        // Memory-to-memory ignores CIRC and DBM; a reload there would keep the loop in
        // memory_to_memory() from ending.
        const bool reloads = st.direction() != 2 && (st.cr & (DmaStream::CR_CIRC | DmaStream::CR_DBM)) != 0;
        if (reloads) {
            st.ndtr = st.ndtr_programmed;
            if ((st.cr & DmaStream::CR_DBM) != 0) {
                // The count is back at its start, so the next item is the first of the other
                // buffer. DBM alone is enough to reload, without CIRC.
                st.cr ^= DmaStream::CR_CT;
            }
        } else {
            st.cr &= ~DmaStream::CR_EN;  // end of transfer: the stream can be configured again
        }
    }
    update_irq(s);
}

void DmaController::transfer_error(unsigned s)
{
    DmaStream& st = streams_[s];
    st.flags |= DmaStream::TEIF;
    st.cr &= ~DmaStream::CR_EN;
    if (st.service != 0) {
        sched_.cancel(st.service);
        st.service = 0;
    }
    update_irq(s);
}

// Runs after CR has been stored with EN set. A request raised earlier gets its service here, as
// set_request() posted nothing for a disabled stream.
void DmaController::enable(unsigned s)
{
    DmaStream& st = streams_[s];
    // A count that reached zero starts again from the programmed value.
    if (st.ndtr == 0) {
        st.ndtr = st.ndtr_programmed;
    }
    // In direct mode the memory item size follows the peripheral's.
    if ((st.fcr & DmaStream::FCR_DMDIS) == 0) {
        // PSIZE starts at bit 11 and MSIZE at bit 13, hence the shift by 2. The copy goes into the
        // stored CR, so software reads it back.
        st.cr = (st.cr & ~DmaStream::CR_MSIZE) | ((st.cr & DmaStream::CR_PSIZE) << 2);
    }
    report_unmodelled_modes(s);
    if (st.direction() == 2 || st.requested()) {
        schedule_service(s, sched_.now());
    }
}

void DmaController::write_cr(unsigned s, std::uint32_t value, std::uint32_t mask)
{
    DmaStream& st = streams_[s];
    if (st.enabled()) {
        // While enabled only EN (to stop the stream) and the interrupt enables can be
        // written; the rest of the configuration is locked.
        st.cr = merge(st.cr, value, mask, DmaStream::kCrInterruptEnables);
        if ((mask & DmaStream::CR_EN) != 0 && (value & DmaStream::CR_EN) == 0) {
            st.cr &= ~DmaStream::CR_EN;
            if (st.service != 0) {
                sched_.cancel(st.service);
                st.service = 0;
            }
            // A stream stopped by software reports the end of its transfer as complete.
            st.flags |= DmaStream::TCIF;
        }
        update_irq(s);
        return;
    }
    // EN is merged together with the configuration, so a single write can set up and start the
    // stream.
    st.cr = merge(st.cr, value, mask, declared(kStreamBase + s * kStreamStride + DmaStream::CR).writable);
    if (st.enabled()) {
        enable(s);
    }
    update_irq(s);
}

// The lock state, DBM and CT are sampled before the switch. A locked write is dropped without an
// error.
void DmaController::write_stream(unsigned s, const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    DmaStream& st = streams_[s];
    const bool locked = st.enabled();
    const bool dbm = (st.cr & DmaStream::CR_DBM) != 0;
    const bool ct = (st.cr & DmaStream::CR_CT) != 0;
    switch ((r.offset - kStreamBase) % kStreamStride) {
    case DmaStream::CR: write_cr(s, value, mask); break;
    case DmaStream::NDTR:
        if (!locked) {
            // Both values are set, so the index in transfer_item() starts again from 0.
            st.ndtr = st.ndtr_programmed = merge(st.ndtr, value, mask, r.writable);
        }
        break;
    case DmaStream::PAR:
        if (!locked) {
            st.par = merge(st.par, value, mask, r.writable);
        }
        break;
    // In double-buffer mode the buffer not in use may be changed while the stream runs.
    case DmaStream::M0AR:
        // CT set means M1AR is in use, which leaves M0AR free to change.
        if (!locked || (dbm && ct)) {
            st.m0ar = merge(st.m0ar, value, mask, r.writable);
        }
        break;
    case DmaStream::M1AR:
        if (!locked || (dbm && !ct)) {
            st.m1ar = merge(st.m1ar, value, mask, r.writable);
        }
        break;
    case DmaStream::FCR:
        // FEIE stays writable while the stream runs; the FIFO set-up does not.
        st.fcr = merge(st.fcr, value, mask, locked ? DmaStream::FCR_FEIE : r.writable);
        update_irq(s);
        break;
    default: break;
    }
}

void DmaController::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    value = 0;
    if (r.offset == LISR || r.offset == HISR) {
        const unsigned first = r.offset == LISR ? 0 : 4;
        for (unsigned s = first; s < first + 4; ++s) {
            // LISR gathers streams 0 to 3 and HISR 4 to 7, each at its own shift.
            value |= streams_[s].flags << flag_shift(s);
        }
        return;
    }
    if (r.offset < kStreamBase) {
        return;  // LIFCR, HIFCR: write-only
    }
    const DmaStream& st = streams_[(r.offset - kStreamBase) / kStreamStride];
    switch ((r.offset - kStreamBase) % kStreamStride) {
    case DmaStream::CR: value = st.cr; break;
    case DmaStream::NDTR: value = st.ndtr; break;
    case DmaStream::PAR: value = st.par; break;
    case DmaStream::M0AR: value = st.m0ar; break;
    case DmaStream::M1AR: value = st.m1ar; break;
    case DmaStream::FCR: value = st.fcr; break;
    default: break;
    }
}

void DmaController::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    if (r.offset == LIFCR || r.offset == HIFCR) {
        // Each bit written with 1 clears its flag; 0 does nothing.
        const unsigned first = r.offset == LIFCR ? 0 : 4;
        for (unsigned s = first; s < first + 4; ++s) {
            const std::uint32_t was = streams_[s].flags;
            // Only bits covered by the access mask count, and kFlags keeps the neighbouring
            // streams' bits out.
            streams_[s].flags &= ~(((value & mask) >> flag_shift(s)) & DmaStream::kFlags);
            // Traced only when TCIF really goes from 1 to 0, not on each write to the clear
            // register.
            if (s == 0 && (was & ~streams_[s].flags & DmaStream::TCIF) != 0) {
                trace(TraceEvent::DmaTcif0Cleared, sched_.now(), 0);
            }
            update_irq(s);
        }
        return;
    }
    if (r.offset >= kStreamBase) {
        write_stream((r.offset - kStreamBase) / kStreamStride, r, value, mask);
    }
    // LISR, HISR: read-only
}

// Stopping the clock drops pending events but keeps EN, count and requests, so transfers resume
// where they were. schedule_service() tests clock_enabled() itself, so that must already be true
// when this runs with on set.
void DmaController::clock_changed_gate(bool on)
{
    for (unsigned s = 0; s < kStreams; ++s) {
        DmaStream& st = streams_[s];
        if (!on && st.service != 0) {
            sched_.cancel(st.service);
            st.service = 0;
        }
        if (on && st.enabled() && (st.requested() || st.direction() == 2)) {
            schedule_service(s, sched_.now());
        }
    }
}

// Only reports; the stream still runs. With unequal sizes each item is read at one size and
// written at the other, without packing.
void DmaController::report_unmodelled_modes(unsigned s)
{
    const DmaStream& st = streams_[s];
    if ((st.cr & DmaStream::CR_PFCTRL) != 0) {
        unmodelled("peripheral flow control (SxCR PFCTRL)");
    }
    if ((st.cr & (DmaStream::CR_PBURST | DmaStream::CR_MBURST)) != 0) {
        unmodelled("burst transfers (SxCR PBURST, MBURST)");
    }
    if ((st.fcr & DmaStream::FCR_DMDIS) != 0 && ((st.cr >> 11) & 3u) != ((st.cr >> 13) & 3u)) {
        unmodelled("FIFO packing between different item sizes (SxFCR DMDIS with PSIZE != MSIZE)");
    }
}

// Must follow every change to flags or interrupt enables. The line is a level: it stays high until
// no enabled flag is left. A negative number means the stream has no interrupt.
void DmaController::update_irq(unsigned s)
{
    if (lines_ == nullptr || irqs_[s] < 0) {
        return;
    }
    const DmaStream& st = streams_[s];
    const std::uint32_t enabled = ((st.cr & DmaStream::CR_TCIE) != 0 ? DmaStream::TCIF : 0u) |
                                  ((st.cr & DmaStream::CR_HTIE) != 0 ? DmaStream::HTIF : 0u) |
                                  ((st.cr & DmaStream::CR_TEIE) != 0 ? DmaStream::TEIF : 0u) |
                                  ((st.cr & DmaStream::CR_DMEIE) != 0 ? DmaStream::DMEIF : 0u) |
                                  ((st.fcr & DmaStream::FCR_FEIE) != 0 ? DmaStream::FEIF : 0u);
    lines_->set_irq_level(irqs_[s], (st.flags & enabled) != 0);
}

}  // namespace f401emu
