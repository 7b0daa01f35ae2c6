#include "dma.h"

namespace f401emu {

namespace {

unsigned item_bytes(std::uint32_t size_field) { return 1u << (size_field & 3u); }

}  // namespace

DmaController::DmaController(const char* name, Scheduler& sched, BusMaster& bus, InterruptLines* lines,
                             const std::array<int, kStreams>& irqs)
    : RegisterBlock(name), sched_(sched), bus_(bus), lines_(lines), irqs_(irqs)
{
    reset();
}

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

void DmaController::set_request(unsigned stream, unsigned channel, bool level, Cycle when)
{
    DmaStream& st = streams_[stream];
    const auto bit = static_cast<std::uint8_t>(1u << channel);
    st.requests = static_cast<std::uint8_t>(level ? st.requests | bit : st.requests & ~bit);
    if (level && st.enabled() && st.channel() == channel) {
        schedule_service(stream, when);
    }
}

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
        schedule_service(s, at);
    }
}

bool DmaController::transfer_item(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    const unsigned psize = item_bytes(st.cr >> 11);
    const unsigned msize = item_bytes(st.cr >> 13);
    const std::uint32_t index = st.ndtr_programmed - st.ndtr;
    const std::uint32_t pstep = (st.cr & DmaStream::CR_PINC) == 0 ? 0 : (st.cr & DmaStream::CR_PINCOS) != 0 ? 4 : psize;
    const std::uint32_t mstep = (st.cr & DmaStream::CR_MINC) != 0 ? msize : 0;
    const bool second = (st.cr & DmaStream::CR_DBM) != 0 && (st.cr & DmaStream::CR_CT) != 0;
    const std::uint32_t paddr = st.par + index * pstep;
    const std::uint32_t maddr = (second ? st.m1ar : st.m0ar) + index * mstep;

    std::uint32_t value = 0;
    bool ok = false;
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
    if (moved == (st.ndtr_programmed + 1) / 2) {
        st.flags |= DmaStream::HTIF;
    }
    if (st.ndtr == 0) {
        st.flags |= DmaStream::TCIF;
        if (s == 0) {
            trace(TraceEvent::DmaTcif0Set, at, value);
        }
        if (transfer_complete_) {
            transfer_complete_(s, st.channel());
        }
        const bool reloads = st.direction() != 2 && (st.cr & (DmaStream::CR_CIRC | DmaStream::CR_DBM)) != 0;
        if (reloads) {
            st.ndtr = st.ndtr_programmed;
            if ((st.cr & DmaStream::CR_DBM) != 0) {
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

void DmaController::enable(unsigned s)
{
    DmaStream& st = streams_[s];
    // A count that reached zero starts again from the programmed value.
    if (st.ndtr == 0) {
        st.ndtr = st.ndtr_programmed;
    }
    // In direct mode the memory item size follows the peripheral's.
    if ((st.fcr & DmaStream::FCR_DMDIS) == 0) {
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
        // While enabled only EN can be written (to stop the stream); the rest is locked.
        if ((mask & DmaStream::CR_EN) != 0 && (value & DmaStream::CR_EN) == 0) {
            st.cr &= ~DmaStream::CR_EN;
            if (st.service != 0) {
                sched_.cancel(st.service);
                st.service = 0;
            }
            // A stream stopped before the end of its block reports the end as a transfer complete.
            if (st.ndtr != 0 && st.ndtr != st.ndtr_programmed) {
                st.flags |= DmaStream::TCIF;
            }
            update_irq(s);
        }
        return;
    }
    st.cr = merge(st.cr, value, mask, DmaStream::kCrWritable);
    if (st.enabled()) {
        enable(s);
    }
    update_irq(s);
}

bool DmaController::write_stream(unsigned s, std::uint32_t reg, std::uint32_t value, std::uint32_t mask)
{
    DmaStream& st = streams_[s];
    const bool locked = st.enabled();
    const bool dbm = (st.cr & DmaStream::CR_DBM) != 0;
    const bool ct = (st.cr & DmaStream::CR_CT) != 0;
    switch (reg) {
    case DmaStream::CR: write_cr(s, value, mask); return true;
    case DmaStream::NDTR:
        if (!locked) {
            st.ndtr = st.ndtr_programmed = merge(st.ndtr, value, mask, 0xFFFFu);
        }
        return true;
    case DmaStream::PAR:
        if (!locked) {
            st.par = merge(st.par, value, mask, 0xFFFFFFFFu);
        }
        return true;
    // In double-buffer mode the buffer not in use may be changed while the stream runs.
    case DmaStream::M0AR:
        if (!locked || (dbm && ct)) {
            st.m0ar = merge(st.m0ar, value, mask, 0xFFFFFFFFu);
        }
        return true;
    case DmaStream::M1AR:
        if (!locked || (dbm && !ct)) {
            st.m1ar = merge(st.m1ar, value, mask, 0xFFFFFFFFu);
        }
        return true;
    case DmaStream::FCR:
        if (!locked) {
            st.fcr = merge(st.fcr, value, mask, DmaStream::FCR_FTH | DmaStream::FCR_DMDIS | DmaStream::FCR_FEIE);
            update_irq(s);
        }
        return true;
    default: return false;
    }
}

bool DmaController::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    if (offset == LISR || offset == HISR) {
        const unsigned first = offset == LISR ? 0 : 4;
        value = 0;
        for (unsigned s = first; s < first + 4; ++s) {
            value |= streams_[s].flags << flag_shift(s);
        }
        return true;
    }
    if (offset == LIFCR || offset == HIFCR) {
        value = 0;  // write-only
        return true;
    }
    if (offset < kStreamBase || offset >= kStreamBase + kStreams * kStreamStride) {
        return false;
    }
    const unsigned s = (offset - kStreamBase) / kStreamStride;
    const DmaStream& st = streams_[s];
    switch ((offset - kStreamBase) % kStreamStride) {
    case DmaStream::CR: value = st.cr; return true;
    case DmaStream::NDTR: value = st.ndtr; return true;
    case DmaStream::PAR: value = st.par; return true;
    case DmaStream::M0AR: value = st.m0ar; return true;
    case DmaStream::M1AR: value = st.m1ar; return true;
    case DmaStream::FCR: value = st.fcr; return true;
    default: return false;
    }
}

bool DmaController::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    if (offset == LISR || offset == HISR) {
        return true;  // read-only
    }
    if (offset == LIFCR || offset == HIFCR) {
        // Each bit written with 1 clears its flag; 0 does nothing.
        const unsigned first = offset == LIFCR ? 0 : 4;
        for (unsigned s = first; s < first + 4; ++s) {
            const std::uint32_t was = streams_[s].flags;
            streams_[s].flags &= ~(((value & mask) >> flag_shift(s)) & DmaStream::kFlags);
            if (s == 0 && (was & ~streams_[s].flags & DmaStream::TCIF) != 0) {
                trace(TraceEvent::DmaTcif0Cleared, sched_.now(), 0);
            }
            update_irq(s);
        }
        return true;
    }
    if (offset < kStreamBase || offset >= kStreamBase + kStreams * kStreamStride) {
        return false;
    }
    return write_stream((offset - kStreamBase) / kStreamStride, (offset - kStreamBase) % kStreamStride, value, mask);
}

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
