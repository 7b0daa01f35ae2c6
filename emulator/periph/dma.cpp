#include "dma.h"

#include "sim/time_units.h"

#include <algorithm>

namespace f401emu {

namespace {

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

// One HCLK cycle of arbitration before each single transfer or burst.
constexpr unsigned kArbitration = 1;

}  // namespace

DmaController::DmaController(const char* name, Scheduler& sched, BusMaster& bus, InterruptLines* lines,
                             const std::array<int, kStreams>& irqs, ClockHz hclk, DmaPorts ports)
    : RegisterBlock(name, kRegisters),
      sched_(sched),
      bus_(bus),
      lines_(lines),
      irqs_(irqs),
      hclk_(std::move(hclk)),
      ports_(std::move(ports))
{
    reset();
}

Cycle DmaController::hclk_cycles(std::uint64_t n) const
{
    const std::uint64_t hz = hclk_ ? hclk_() : kHsiHz;
    return cycles_to_time(n, hz != 0 ? hz : kHsiHz);
}

unsigned DmaController::access_cycles(std::uint32_t addr) const
{
    return ports_.access_cycles ? std::max(1u, ports_.access_cycles(addr)) : 1u;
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

void DmaController::set_request(unsigned stream, unsigned channel, bool level, Cycle when)
{
    DmaStream& st = streams_[stream];
    const auto bit = static_cast<std::uint8_t>(1u << channel);
    st.requests = static_cast<std::uint8_t>(level ? st.requests | bit : st.requests & ~bit);
    if (level && st.enabled() && st.channel() == channel) {
        schedule_service(stream, when + hclk_cycles(kRequestLatency));
    }
}

void DmaController::schedule_service(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    if (st.service == 0 && clock_enabled()) {
        at = std::max(at, st.busy_until);
        st.service = sched_.post(at, [this, s, at] { service(s, at); });
    }
}

std::uint32_t DmaController::peripheral_address(const DmaStream& st) const
{
    // PINCOS: the peripheral address steps by 4 whatever PSIZE is.
    const std::uint32_t step = (st.cr & S::CR_PINC) == 0 ? 0 : (st.cr & S::CR_PINCOS) != 0 ? 4 : st.psize();
    return st.par + st.periph_items * step;
}

std::uint32_t DmaController::memory_address(const DmaStream& st) const
{
    const bool second = (st.cr & S::CR_DBM) != 0 && (st.cr & S::CR_CT) != 0;
    const std::uint32_t base = st.direction() == S::MemoryToMemory ? st.m0ar : second ? st.m1ar : st.m0ar;
    return base + ((st.cr & S::CR_MINC) != 0 ? st.mem_bytes : 0);
}

bool DmaController::read_item(std::uint32_t addr, unsigned size, std::uint32_t& value, bool peripheral_port)
{
    if (peripheral_port && ports_.peripheral_port_reaches && !ports_.peripheral_port_reaches(addr)) {
        return false;
    }
    return bus_.bus_read(addr, size, value);
}

bool DmaController::write_item(std::uint32_t addr, unsigned size, std::uint32_t value, bool peripheral_port)
{
    if (peripheral_port && ports_.peripheral_port_reaches && !ports_.peripheral_port_reaches(addr)) {
        return false;
    }
    return bus_.bus_write(addr, size, value);
}

void DmaController::service(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    st.service = 0;
    if (!st.enabled() || !clock_enabled()) {
        return;
    }
    unsigned cycles = 0;
    if (st.direction() == S::MemoryToMemory) {
        cycles = memory_to_memory_step(s, at);
        st.busy_until = at + hclk_cycles(cycles);
        if (!st.enabled()) {
            return;
        }
        if (st.ndtr == 0 && st.fifo_level == 0) {
            // The block is complete when its last write has ended.
            const Cycle end = st.busy_until;
            st.service = sched_.post(end, [this, s, end] {
                streams_[s].service = 0;
                if (streams_[s].enabled()) {
                    block_done(s, 0, end);
                }
            });
            return;
        }
        schedule_service(s, st.busy_until);
        return;
    }
    // Memory to peripheral through the FIFO: the memory port fetches ahead of the requests.
    if (st.direction() == S::MemoryToPeripheral && !st.direct()) {
        cycles += fill_fifo_from_memory(s);
        if (!st.enabled()) {
            return;
        }
    }
    // One item per request in direct mode, one burst in FIFO mode; the peripheral drops its
    // request when the item is taken, or keeps it up for the next one.
    if (st.requested() && st.ndtr != 0) {
        cycles += peripheral_request(s, at);
        if (!st.enabled()) {
            return;
        }
        if (st.direction() == S::MemoryToPeripheral && !st.direct()) {
            cycles += fill_fifo_from_memory(s);
        }
    }
    if (cycles != 0) {
        st.busy_until = at + hclk_cycles(cycles);
    }
    if (st.enabled() && st.requested() && st.ndtr != 0) {
        schedule_service(s, at + hclk_cycles(kRequestLatency));
    }
}

// A peripheral request: one item (direct mode) or one burst of PBURST beats (FIFO mode)
// between the peripheral and memory or the FIFO.
unsigned DmaController::peripheral_request(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    const unsigned psize = st.psize();
    const unsigned beats = st.direct() ? 1 : st.pbeats();
    unsigned cycles = kArbitration;
    for (unsigned b = 0; b < beats && st.enabled() && st.ndtr != 0; ++b) {
        const std::uint32_t paddr = peripheral_address(st);
        std::uint32_t value = 0;
        if (st.direction() == S::PeripheralToMemory) {
            if (!st.direct() && st.fifo_level + psize > S::kFifoBytes) {
                // The FIFO is full and the memory port has not drained it: overrun.
                st.flags |= S::FEIF;
                update_irq(s);
                break;
            }
            if (!read_item(paddr, psize, value, true)) {
                transfer_error(s);
                return cycles;
            }
            cycles += access_cycles(paddr);
            if (st.direct()) {
                const std::uint32_t maddr = memory_address(st);
                if (!write_item(maddr, st.msize(), value, false)) {
                    transfer_error(s);
                    return cycles;
                }
                cycles += access_cycles(maddr);
                st.mem_bytes += st.msize();
            } else {
                for (unsigned i = 0; i < psize; ++i) {
                    st.fifo[st.fifo_level++] = static_cast<std::uint8_t>(value >> (8 * i));
                }
            }
        } else {
            if (st.direct()) {
                const std::uint32_t maddr = memory_address(st);
                if (!read_item(maddr, st.msize(), value, false)) {
                    transfer_error(s);
                    return cycles;
                }
                cycles += access_cycles(maddr);
                st.mem_bytes += st.msize();
            } else {
                if (st.fifo_level < psize) {
                    // The peripheral asks for data the FIFO does not hold yet: underrun.
                    st.flags |= S::FEIF;
                    update_irq(s);
                    break;
                }
                for (unsigned i = 0; i < psize; ++i) {
                    value |= std::uint32_t{st.fifo[i]} << (8 * i);
                }
                std::copy(st.fifo.begin() + psize, st.fifo.begin() + st.fifo_level, st.fifo.begin());
                st.fifo_level = static_cast<std::uint8_t>(st.fifo_level - psize);
            }
            if (!write_item(paddr, psize, value, true)) {
                transfer_error(s);
                return cycles;
            }
            cycles += access_cycles(paddr);
        }
        peripheral_item_done(s, value, at);
    }
    if (st.enabled() && st.direction() == S::PeripheralToMemory && !st.direct()) {
        cycles += drain_fifo_to_memory(s, st.ndtr == 0);
        if (st.ndtr == 0 && st.enabled()) {
            block_done(s, 0, at);
        }
    }
    update_fifo_status(st);
    return cycles;
}

// The memory port writes the FIFO out in MSIZE items, MBURST beats at a time, once the
// FIFO holds its threshold (or all that is left, at the end of the block).
unsigned DmaController::drain_fifo_to_memory(unsigned s, bool flush)
{
    DmaStream& st = streams_[s];
    const unsigned msize = st.msize();
    const unsigned burst = msize * st.mbeats();
    unsigned cycles = 0;
    // Below the threshold (and short of a whole burst) the FIFO waits for more, unless the
    // block has ended; then it is written out in whole bursts, and the rest in single items
    // at the end of the block.
    if (!flush && st.fifo_level < std::max(st.threshold_bytes(), burst)) {
        return 0;
    }
    while (st.enabled() && st.fifo_level >= (flush ? msize : burst)) {
        cycles += kArbitration;
        const unsigned beats = st.fifo_level >= burst ? st.mbeats() : 1;
        for (unsigned b = 0; b < beats; ++b) {
            std::uint32_t value = 0;
            for (unsigned i = 0; i < msize; ++i) {
                value |= std::uint32_t{st.fifo[i]} << (8 * i);
            }
            const std::uint32_t maddr = memory_address(st);
            if (!write_item(maddr, msize, value, false)) {
                transfer_error(s);
                return cycles;
            }
            cycles += access_cycles(maddr);
            std::copy(st.fifo.begin() + msize, st.fifo.begin() + st.fifo_level, st.fifo.begin());
            st.fifo_level = static_cast<std::uint8_t>(st.fifo_level - msize);
            st.mem_bytes += msize;
        }
    }
    update_fifo_status(st);
    return cycles;
}

// Memory to peripheral: the memory port reads MSIZE items, MBURST beats at a time, while the
// FIFO has room for a burst and the block has bytes left to fetch.
unsigned DmaController::fill_fifo_from_memory(unsigned s)
{
    DmaStream& st = streams_[s];
    const unsigned msize = st.msize();
    const unsigned burst = msize * st.mbeats();
    unsigned cycles = 0;
    // Bytes of the block not yet fetched.
    auto left = [&] { return std::uint64_t{st.block_items} * st.psize() - st.mem_bytes; };
    while (st.enabled() && left() >= msize && S::kFifoBytes - st.fifo_level >= burst) {
        cycles += kArbitration;
        for (unsigned b = 0; b < st.mbeats() && left() >= msize; ++b) {
            const std::uint32_t maddr = memory_address(st);
            std::uint32_t value = 0;
            if (!read_item(maddr, msize, value, false)) {
                transfer_error(s);
                return cycles;
            }
            cycles += access_cycles(maddr);
            for (unsigned i = 0; i < msize; ++i) {
                st.fifo[st.fifo_level++] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            st.mem_bytes += msize;
        }
    }
    update_fifo_status(st);
    return cycles;
}

// Memory to memory (DMA2 only): no requests; the stream reads PAR into its FIFO and writes
// the FIFO out to M0AR, a burst at a time, each access taking its bus cycles.
unsigned DmaController::memory_to_memory_step(unsigned s, Cycle at)
{
    DmaStream& st = streams_[s];
    const unsigned psize = st.psize();
    const unsigned pburst = psize * st.pbeats();
    if (st.ndtr != 0 && S::kFifoBytes - st.fifo_level >= pburst) {
        unsigned cycles = kArbitration;
        for (unsigned b = 0; b < st.pbeats() && st.ndtr != 0; ++b) {
            const std::uint32_t paddr = peripheral_address(st);
            std::uint32_t value = 0;
            if (!read_item(paddr, psize, value, false)) {
                transfer_error(s);
                return cycles;
            }
            cycles += access_cycles(paddr);
            for (unsigned i = 0; i < psize; ++i) {
                st.fifo[st.fifo_level++] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            peripheral_item_done(s, value, at);
        }
        // Written out once the threshold is reached, and all of it after the last read.
        return cycles + drain_fifo_to_memory(s, st.ndtr == 0);
    }
    return drain_fifo_to_memory(s, true);
}

void DmaController::peripheral_item_done(unsigned s, std::uint32_t value, Cycle at)
{
    DmaStream& st = streams_[s];
    ++st.items;
    --st.ndtr;
    ++st.periph_items;
    const std::uint32_t moved = st.ndtr_programmed - st.ndtr;
    if (st.ndtr == 1 && last_but_one_) {
        last_but_one_(s, st.channel());
    }
    if (moved == (st.ndtr_programmed + 1) / 2) {
        st.flags |= DmaStream::HTIF;
    }
    // In direct mode, and from memory to a peripheral, the block ends with its last item;
    // from a peripheral through the FIFO, once the FIFO is written out.
    if (st.ndtr == 0 && (st.direct() || st.direction() == S::MemoryToPeripheral) &&
        st.direction() != S::MemoryToMemory) {
        block_done(s, value, at);
    }
    update_irq(s);
}

void DmaController::block_done(unsigned s, std::uint32_t value, Cycle at)
{
    DmaStream& st = streams_[s];
    st.flags |= DmaStream::TCIF;
    if (s == 0) {
        trace(TraceEvent::DmaTcif0Set, at, value);
    }
    if (transfer_complete_) {
        transfer_complete_(s, st.channel());
    }
    const bool reloads = st.direction() != S::MemoryToMemory && (st.cr & (S::CR_CIRC | S::CR_DBM)) != 0;
    st.periph_items = 0;
    st.mem_bytes = 0;
    if (reloads) {
        st.ndtr = st.ndtr_programmed;
        st.block_items = st.ndtr;
        if ((st.cr & S::CR_DBM) != 0) {
            st.cr ^= S::CR_CT;
        }
    } else {
        st.cr &= ~std::uint32_t{S::CR_EN};  // end of transfer: the stream can be configured again
    }
    update_irq(s);
}

void DmaController::stop(unsigned s)
{
    DmaStream& st = streams_[s];
    st.cr &= ~std::uint32_t{S::CR_EN};
    if (st.service != 0) {
        sched_.cancel(st.service);
        st.service = 0;
    }
}

void DmaController::transfer_error(unsigned s)
{
    streams_[s].flags |= DmaStream::TEIF;
    stop(s);
    update_irq(s);
}

// RM0368 9.3.13 and Table 47: in FIFO mode a memory burst must divide the threshold; a
// stream enabled otherwise raises FEIF and does not start. What the manual leaves undefined
// is refused by name.
bool DmaController::check_configuration(unsigned s)
{
    DmaStream& st = streams_[s];
    if ((st.cr & S::CR_PFCTRL) != 0) {
        unmodelled("peripheral flow control (SxCR PFCTRL)");
    }
    if (st.direction() == 3) {
        unmodelled("the reserved transfer direction 11 (SxCR DIR)");
    }
    if (st.direction() == S::MemoryToMemory) {
        if (!ports_.memory_to_memory) {
            unmodelled("memory-to-memory transfers on DMA1 (only DMA2 has them; SxCR DIR = 10)");
        }
        if ((st.cr & (S::CR_CIRC | S::CR_DBM)) != 0) {
            unmodelled("circular or double-buffer mode with memory-to-memory transfers (SxCR CIRC, DBM)");
        }
    }
    if (st.direct()) {
        return true;
    }
    const unsigned mburst = st.msize() * st.mbeats();
    const unsigned pburst = st.psize() * st.pbeats();
    if (mburst > S::kFifoBytes || st.threshold_bytes() % mburst != 0 || pburst > S::kFifoBytes) {
        st.flags |= S::FEIF;
        stop(s);
        update_irq(s);
        return false;
    }
    // The count must fill whole memory bursts (in peripheral items), else the last burst is
    // cut short in a way the manual leaves undefined.
    const std::uint64_t bytes = std::uint64_t{st.ndtr} * st.psize();
    if (bytes % mburst != 0 && st.mbeats() > 1) {
        unmodelled("a count that is not a whole number of memory bursts (SxNDTR with MBURST)");
    }
    if (bytes % st.msize() != 0) {
        unmodelled("a count that leaves a part of a memory item in the FIFO (SxNDTR with PSIZE < MSIZE)");
    }
    return true;
}

void DmaController::update_fifo_status(DmaStream& st)
{
    unsigned fs = 0;
    if (st.fifo_level == 0) {
        fs = 4;  // empty
    } else if (st.fifo_level == S::kFifoBytes) {
        fs = 5;  // full
    } else {
        fs = st.fifo_level / 4;  // below 1/4, 1/4 to 1/2, 1/2 to 3/4, 3/4 to full
    }
    st.fcr = S::FCR_FS.put(st.fcr, fs);
}

void DmaController::enable(unsigned s)
{
    DmaStream& st = streams_[s];
    // A count that reached zero starts again from the programmed value.
    if (st.ndtr == 0) {
        st.ndtr = st.ndtr_programmed;
    }
    // The hardware's own settings at enable: memory-to-memory runs through the FIFO (DMDIS
    // set), double-buffer mode is circular, and in direct mode the memory item size follows
    // the peripheral's and there are no bursts.
    if (st.direction() == S::MemoryToMemory) {
        st.fcr |= S::FCR_DMDIS;
    }
    if ((st.cr & S::CR_DBM) != 0) {
        st.cr |= S::CR_CIRC;
    }
    if (st.direct()) {
        st.cr = S::CR_MSIZE.put(st.cr, S::CR_PSIZE.get(st.cr));
        st.cr &= ~(S::CR_PBURST | S::CR_MBURST);
    }
    st.periph_items = 0;
    st.mem_bytes = 0;
    st.block_items = st.ndtr;
    st.fifo_level = 0;
    st.busy_until = sched_.now();
    update_fifo_status(st);
    if (!check_configuration(s)) {
        return;
    }
    const bool fetches = st.direction() == S::MemoryToPeripheral && !st.direct();
    if (st.direction() == S::MemoryToMemory || st.requested() || fetches) {
        schedule_service(s, sched_.now() + hclk_cycles(kRequestLatency));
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
            // A stream stopped by software writes what its FIFO holds from a peripheral out
            // to memory, and reports the end of its transfer as complete.
            if (st.direction() == S::PeripheralToMemory && !st.direct()) {
                drain_fifo_to_memory(s, true);
            }
            stop(s);
            st.fifo_level = 0;
            update_fifo_status(st);
            st.flags |= DmaStream::TCIF;
        }
        update_irq(s);
        return;
    }
    st.cr = merge(st.cr, value, mask, declared(kStreamBase + s * kStreamStride + DmaStream::CR).writable);
    if (st.enabled()) {
        enable(s);
    }
    update_irq(s);
}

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
        st.fcr = merge(st.fcr, value, mask, locked ? std::uint32_t{DmaStream::FCR_FEIE} : r.writable);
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

void DmaController::clock_changed_gate(bool on)
{
    for (unsigned s = 0; s < kStreams; ++s) {
        DmaStream& st = streams_[s];
        if (!on && st.service != 0) {
            sched_.cancel(st.service);
            st.service = 0;
        }
        if (on && st.enabled() && (st.requested() || st.direction() == S::MemoryToMemory)) {
            schedule_service(s, sched_.now() + hclk_cycles(kRequestLatency));
        }
    }
}

void DmaController::update_irq(unsigned s)
{
    if (lines_ == nullptr || irqs_[s] < 0) {
        return;
    }
    const DmaStream& st = streams_[s];
    const std::uint32_t enabled = ((st.cr & DmaStream::CR_TCIE) != 0 ? std::uint32_t{DmaStream::TCIF} : 0u) |
                                  ((st.cr & DmaStream::CR_HTIE) != 0 ? std::uint32_t{DmaStream::HTIF} : 0u) |
                                  ((st.cr & DmaStream::CR_TEIE) != 0 ? std::uint32_t{DmaStream::TEIF} : 0u) |
                                  ((st.cr & DmaStream::CR_DMEIE) != 0 ? std::uint32_t{DmaStream::DMEIF} : 0u) |
                                  ((st.fcr & DmaStream::FCR_FEIE) != 0 ? std::uint32_t{DmaStream::FEIF} : 0u);
    lines_->set_irq_level(irqs_[s], (st.flags & enabled) != 0);
}

}  // namespace f401emu
