#include "usart.h"

#include "sim/time_units.h"

#include <algorithm>
#include <bit>

namespace f401emu {

namespace {

using U = Usart;
constexpr std::uint32_t kSrClearedBy0 = U::SR_CTS | U::SR_LBD | U::SR_TC | U::SR_RXNE;
// Cleared by an SR read followed by a DR read; PE also by an SR read followed by a DR write.
constexpr std::uint32_t kSrClearedBySrDr = U::SR_PE | U::SR_FE | U::SR_NF | U::SR_ORE | U::SR_IDLE;
constexpr std::uint32_t kCr1Bits = U::CR1_SBK | U::CR1_RWU | U::CR1_RE | U::CR1_TE | U::CR1_IDLEIE | U::CR1_RXNEIE |
                                   U::CR1_TCIE | U::CR1_TXEIE | U::CR1_PEIE | U::CR1_PS | U::CR1_PCE | U::CR1_WAKE |
                                   U::CR1_M | U::CR1_UE | U::CR1_OVER8;
constexpr std::uint32_t kCr2Bits = U::CR2_ADD | U::CR2_LBDL | U::CR2_LBDIE | U::CR2_LBCL | U::CR2_CPHA | U::CR2_CPOL |
                                   U::CR2_CLKEN | U::CR2_STOP | U::CR2_LINEN;
constexpr std::uint32_t kCr3Bits = U::CR3_EIE | U::CR3_IREN | U::CR3_IRLP | U::CR3_HDSEL | U::CR3_NACK | U::CR3_SCEN |
                                   U::CR3_DMAR | U::CR3_DMAT | U::CR3_RTSE | U::CR3_CTSE | U::CR3_CTSIE | U::CR3_ONEBIT;

constexpr Widths kW = Widths::HalfWordAndWord;

// A break character: the start bit and the data bits low (LIN: 13 bits), then one bit high.
constexpr unsigned kLinBreakBits = 13;

std::uint32_t low_mask(unsigned bits) { return (1u << bits) - 1u; }

}  // namespace

const DeclaredRegister Usart::kRegisters[] = {
    {.offset = SR,
     .name = "SR",
     .reset = kSrReset,
     .clear_by_0 = kSrClearedBy0,
     .widths = kW,
     .read_effects = true,  // arms the SR-then-DR clear
     .on_read = reads<&Usart::read_sr>,
     .on_write = writes<&Usart::write_sr>},
    {.offset = DR,
     .name = "DR",
     .writable = DR_DR,
     .widths = kW,
     .read_effects = true,  // clears RXNE
     .on_read = reads<&Usart::read_dr>,
     .on_write = writes<&Usart::write_dr>},
    {.offset = BRR, .name = "BRR", .writable = BRR_DIV_Mantissa | BRR_DIV_Fraction, .widths = kW},
    {.offset = CR1, .name = "CR1", .writable = kCr1Bits, .widths = kW, .on_write = writes<&Usart::write_cr1>},
    {.offset = CR2, .name = "CR2", .writable = kCr2Bits, .widths = kW, .on_write = writes<&Usart::write_cr>},
    {.offset = CR3, .name = "CR3", .writable = kCr3Bits, .widths = kW, .on_write = writes<&Usart::write_cr>},
    {.offset = GTPR, .name = "GTPR", .writable = GTPR_GT | GTPR_PSC, .widths = kW},
};

Usart::Usart(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq)
    : RegisterBlock(name, std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      pclk_(std::move(pclk)),
      irq_(irq),
      tx_name_(std::string(name) + "_TX"),
      ck_name_(std::string(name) + "_CK")
{
    reset();
}

void Usart::reset()
{
    if (frame_event_ != 0) {
        sched_.cancel(frame_event_);
        frame_event_ = 0;
    }
    reset_registers();
    flags_ = SR_TC;
    tdr_ = shift_ = rdr_ = 0;
    tdr_full_ = shifting_ = shifting_idle_ = shifting_break_ = false;
    idle_armed_ = false;
    seen_by_sr_read_ = 0;
    tx_.drive(true, sched_.now());
    ck_.drive(false, sched_.now());
    update_lines();
}

SignalOut* Usart::output(std::string_view signal)
{
    return signal == tx_name_ ? &tx_ : signal == ck_name_ ? &ck_ : nullptr;
}

bool Usart::transmitter_enabled() const { return (cr1_ & CR1_UE) != 0 && (cr1_ & CR1_TE) != 0 && clock_enabled(); }

bool Usart::receiver_enabled() const { return (cr1_ & CR1_UE) != 0 && (cr1_ & CR1_RE) != 0 && clock_enabled(); }

std::uint32_t Usart::status() const { return flags_ | (tdr_full_ ? 0u : std::uint32_t{SR_TXE}); }

// Even parity (PS = 0): the parity bit makes the number of 1s among the data bits and itself
// even; odd parity: odd.
bool Usart::parity_of(std::uint32_t data) const
{
    const bool odd_ones = (std::popcount(data & low_mask(payload_bits())) & 1) != 0;
    return (cr1_ & CR1_PS) != 0 ? !odd_ones : odd_ones;
}

std::uint16_t Usart::on_wire(std::uint16_t data) const
{
    if ((cr1_ & CR1_PCE) == 0) {
        return static_cast<std::uint16_t>(data & low_mask(data_bits()));
    }
    const unsigned n = payload_bits();
    return static_cast<std::uint16_t>((data & low_mask(n)) | (parity_of(data) ? 1u << n : 0u));
}

std::uint64_t Usart::clocks_per_bit() const
{
    // One bit lasts 16 x USARTDIV (8 x USARTDIV with OVER8) clocks, which is the BRR value
    // itself; with OVER8 the fraction has 3 bits and BRR bit 3 is unused.
    const std::uint32_t brr = stored(BRR);
    const std::uint32_t mantissa = BRR_DIV_Mantissa.get(brr);
    if (mantissa == 0) {
        return 0;
    }
    return (cr1_ & CR1_OVER8) != 0 ? std::uint64_t{mantissa} * 8 + BRR_DIV_Fraction8.get(brr) : brr;
}

std::uint64_t Usart::bit_time_ps() const
{
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    return fck == 0 ? 0 : cycles_to_time(clocks_per_bit(), fck);
}

Cycle Usart::frame_cycles() const
{
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    const std::uint32_t brr = stored(BRR);
    const std::uint32_t word = cr1_ & (CR1_M | CR1_OVER8);
    const std::uint32_t stop = cr2_ & CR2_STOP;
    FrameMemo& m = frame_memo_;
    if (fck != 0 && m.fck == fck && m.brr == brr && m.cr1 == word && m.cr2 == stop) {
        return m.cycles;
    }
    const std::uint64_t clocks_per_bit = this->clocks_per_bit();
    if (fck == 0 || clocks_per_bit == 0) {
        return 0;
    }
    static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    const std::uint64_t half_bits = 2 * (1 + ((word & CR1_M) != 0 ? 9 : 8)) + kStopHalfBits[CR2_STOP.get(stop)];
    m = FrameMemo{fck, brr, word, stop, cycles_to_time(half_bits * clocks_per_bit, 2 * fck)};
    return m.cycles;
}

// The frame's level changes on the TX line (start bit, the bits LSB first, then high), and in
// synchronous mode the clock pulses on CK: one per data bit, the last one only with LBCL, at
// the middle of each bit with CPHA = 0 and at its start with CPHA = 1 (the first transition
// captures the data), idle at CPOL.
void Usart::publish_frame(std::uint16_t wire, unsigned low_bits, Cycle start)
{
    const bool clock_out = (cr2_ & CR2_CLKEN) != 0 && low_bits == 0;
    if (!tx_.connected() && !clock_out) {
        return;  // nothing listens to either line
    }
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    const std::uint64_t cpb = clocks_per_bit();
    if (fck == 0 || cpb == 0) {
        return;
    }
    auto at = [&](std::uint64_t half_bits) { return start + cycles_to_time(half_bits * cpb, 2 * fck); };
    if (tx_.connected()) {
        tx_.drive(false, start);
        if (low_bits != 0) {  // a break
            tx_.drive(true, at(2 * low_bits));
        } else {
            for (unsigned i = 0; i < data_bits(); ++i) {
                tx_.drive(((wire >> i) & 1u) != 0, at(2 * (i + 1)));
            }
            tx_.drive(true, at(2 * (data_bits() + 1)));
        }
    }
    if (clock_out) {
        const bool idle = (cr2_ & CR2_CPOL) != 0;
        const unsigned pulses = data_bits() - ((cr2_ & CR2_LBCL) != 0 ? 0 : 1);
        const unsigned shift = (cr2_ & CR2_CPHA) != 0 ? 0 : 1;
        for (unsigned i = 0; i < pulses; ++i) {
            ck_.drive(!idle, at(2 * (i + 1) + shift));
            ck_.drive(idle, at(2 * (i + 1) + shift + 1));
        }
    }
}

void Usart::start_frame(bool idle, Cycle start)
{
    const Cycle len = frame_cycles();
    if (len == 0) {
        return;  // no baud rate: the transmitter does not shift
    }
    shifting_ = true;
    shifting_idle_ = idle;
    shifting_break_ = false;
    if (!idle) {
        // With PCE the parity bit takes the place of the MSB written.
        shift_ = on_wire(tdr_);
        tdr_full_ = false;
        if (tracing()) {
            trace(TraceEvent::UsartTxFrameStart, start, FrameStart::pack(shift_, data_bits(), bit_time_ps()));
        }
        publish_frame(shift_, 0, start);
    }
    const Cycle end = start + len;
    frame_event_ = sched_.post(end, [this, end] {
        frame_event_ = 0;
        frame_ended(end);
    });
}

void Usart::start_break(Cycle start)
{
    const Cycle len = frame_cycles();
    if (len == 0) {
        return;
    }
    const unsigned low = (cr2_ & CR2_LINEN) != 0 ? kLinBreakBits : 1 + data_bits();
    shifting_ = true;
    shifting_idle_ = false;
    shifting_break_ = true;
    publish_frame(0, low, start);
    const std::uint64_t fck = pclk_();
    const Cycle end = start + cycles_to_time(std::uint64_t{low + 1} * clocks_per_bit(), fck);
    frame_event_ = sched_.post(end, [this, end] {
        frame_event_ = 0;
        frame_ended(end);
    });
}

void Usart::kick_transmitter(Cycle at)
{
    if (shifting_ || !transmitter_enabled()) {
        return;
    }
    if ((cr1_ & CR1_SBK) != 0) {
        start_break(at);
    } else if (tdr_full_) {
        start_frame(false, at);
    }
}

void Usart::frame_ended(Cycle end)
{
    shifting_ = false;
    const bool was_break = shifting_break_;
    shifting_break_ = false;
    if (was_break) {
        // SBK is cleared by the hardware as the break's stop bit goes out.
        stored(CR1) &= ~std::uint32_t{CR1_SBK};
        if (half_duplex()) {
            receive_break((cr2_ & CR2_LINEN) != 0 ? kLinBreakBits : 1 + data_bits(), end);
        }
    } else if (!shifting_idle_) {
        const auto data = static_cast<std::uint8_t>(shift_ & low_mask(std::min(8u, payload_bits())));
        trace(TraceEvent::UsartTxFrame, end, data);
        if (on_tx_) {
            on_tx_(data, end);
        }
        // Half-duplex: TX and RX are one wire, so the receiver hears what is sent. In
        // synchronous mode the receiver samples RX on the clock this frame makes.
        if (half_duplex()) {
            receive_word(shift_, end);
        } else if ((cr2_ & CR2_CLKEN) != 0) {
            receive_word(rx_level_ ? static_cast<std::uint16_t>(low_mask(data_bits())) : 0, end);
        }
    }
    if (transmitter_enabled() && (tdr_full_ || (cr1_ & CR1_SBK) != 0)) {
        kick_transmitter(end);
    } else if (!tdr_full_ && !shifting_idle_) {
        // TC: a frame with data has left the line and nothing waits behind it.
        flags_ |= SR_TC;
        trace(TraceEvent::UsartTcSet, end, 0);
    }
    shifting_idle_ = false;
    update_lines();
}

void Usart::receive_word(std::uint16_t wire, Cycle when, bool stop_ok)
{
    if (!receiver_enabled()) {
        ++dropped_;
        return;
    }
    idle_armed_ = true;
    wire = static_cast<std::uint16_t>(wire & low_mask(data_bits()));
    if ((flags_ & SR_RXNE) != 0) {
        // The unread byte stays in DR; the new one is lost.
        flags_ |= SR_ORE;
        ++overruns_;
        trace(TraceEvent::UsartOverrun, when, wire & 0xFFu);
    } else {
        // With PCE the received parity bit reads as the MSB of DR.
        rdr_ = wire;
        flags_ |= SR_RXNE;
        if ((cr1_ & CR1_PCE) != 0) {
            const bool parity_bit = ((wire >> payload_bits()) & 1u) != 0;
            if (parity_bit != parity_of(wire)) {
                flags_ |= SR_PE;
                ++parity_errors_;
            }
        }
        if (!stop_ok) {
            flags_ |= SR_FE;
        }
        trace(TraceEvent::UsartRxByte, when, wire & 0xFFu);
    }
    update_lines();
}

void Usart::receive_break(unsigned low_bits, Cycle when)
{
    if (!receiver_enabled()) {
        ++dropped_;
        return;
    }
    if ((cr2_ & CR2_LINEN) != 0 && low_bits >= ((cr2_ & CR2_LBDL) != 0 ? 11u : 10u)) {
        flags_ |= SR_LBD;
    }
    if (low_bits >= 1 + data_bits()) {
        receive_word(0, when, false);  // the stop bit is found low: data 0 with FE
    }
    update_lines();
}

void Usart::idle_line()
{
    if (receiver_enabled() && idle_armed_) {
        idle_armed_ = false;
        flags_ |= SR_IDLE;
        update_lines();
    }
}

std::uint32_t Usart::read_sr(std::uint32_t mask)
{
    (void)mask;
    seen_by_sr_read_ = status();
    return seen_by_sr_read_;
}

std::uint32_t Usart::read_dr(std::uint32_t mask)
{
    (void)mask;
    // A DR read clears RXNE; after an SR read it also clears the error and idle flags that
    // read showed.
    flags_ &= ~(SR_RXNE | (seen_by_sr_read_ & kSrClearedBySrDr));
    seen_by_sr_read_ &= ~kSrClearedBySrDr;
    update_lines();
    return rdr_;
}

bool Usart::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    if (r.offset != SR) {
        return false;  // DR: reading it is what clears RXNE
    }
    value = status();  // without arming the SR-then-DR clear
    return true;
}

void Usart::write_sr(std::uint32_t value, std::uint32_t mask)
{
    // RXNE, TC, LBD and CTS clear when written with 0; writing 1 and the other flags do nothing.
    flags_ &= ~(~value & mask & kSrClearedBy0);
    update_lines();
}

void Usart::write_dr(std::uint32_t value, std::uint32_t mask)
{
    if ((mask & 0xFFu) != 0) {
        trace(TraceEvent::UsartDrWrite, sched_.now(), value & 0xFFu);
    }
    tdr_ = static_cast<std::uint16_t>(merge(tdr_, value, mask, DR_DR));
    tdr_full_ = true;
    // An SR read that saw TC (or PE), then this write, clears it.
    flags_ &= ~(seen_by_sr_read_ & (SR_TC | SR_PE));
    seen_by_sr_read_ &= ~(SR_TC | SR_PE);
    kick_transmitter(sched_.now());
    update_lines();
}

void Usart::write_cr1(std::uint32_t value, std::uint32_t mask)
{
    const bool tx_was = transmitter_enabled();
    const bool rx_was = receiver_enabled();
    store(declared(CR1), value, mask);
    // Enabling the transmitter first sends one idle frame.
    if (!tx_was && transmitter_enabled() && !shifting_) {
        start_frame(true, sched_.now());
    }
    kick_transmitter(sched_.now());
    if (!rx_was && receiver_enabled() && receiver_enabled_) {
        receiver_enabled_();
    }
    report_unmodelled_modes();
    update_lines();
}

void Usart::write_cr(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    // The idle level of CK follows CPOL while the clock output is on.
    if ((cr2_ & CR2_CLKEN) != 0 && !shifting_) {
        ck_.drive((cr2_ & CR2_CPOL) != 0, sched_.now());
    }
    report_unmodelled_modes();
    update_lines();
}

void Usart::clock_changed_gate(bool on)
{
    if (on) {
        kick_transmitter(sched_.now());
        if (receiver_enabled() && receiver_enabled_) {
            receiver_enabled_();
        }
    }
}

void Usart::report_unmodelled_modes()
{
    if ((cr1_ & CR1_RWU) != 0) {
        unmodelled("receiver mute mode (CR1 RWU)");
    }
    if ((cr3_ & CR3_IREN) != 0) {
        unmodelled("IrDA mode (CR3 IREN)");
    }
    if ((cr3_ & CR3_SCEN) != 0) {
        unmodelled("smartcard mode (CR3 SCEN)");
    }
    if ((cr3_ & (CR3_RTSE | CR3_CTSE)) != 0) {
        unmodelled("hardware flow control (CR3 RTSE, CTSE)");
    }
}

void Usart::update_lines()
{
    const std::uint32_t sr = status();
    const std::uint32_t c1 = cr1_;
    const std::uint32_t c3 = cr3_;
    const bool level = ((c1 & CR1_TXEIE) != 0 && (sr & SR_TXE) != 0) || ((c1 & CR1_TCIE) != 0 && (sr & SR_TC) != 0) ||
                       ((c1 & CR1_RXNEIE) != 0 && (sr & (SR_RXNE | SR_ORE)) != 0) ||
                       ((c1 & CR1_IDLEIE) != 0 && (sr & SR_IDLE) != 0) || ((c1 & CR1_PEIE) != 0 && (sr & SR_PE) != 0) ||
                       ((cr2_ & CR2_LBDIE) != 0 && (sr & SR_LBD) != 0) ||
                       ((c3 & CR3_CTSIE) != 0 && (sr & SR_CTS) != 0) ||
                       ((c3 & CR3_EIE) != 0 && (c3 & CR3_DMAR) != 0 && (sr & (SR_FE | SR_ORE | SR_NF)) != 0);
    irq_.set(level);
    // The DMA requests follow TXE and RXNE while their enables are set.
    const bool tx = (c3 & CR3_DMAT) != 0 && (sr & SR_TXE) != 0;
    const bool rx = (c3 & CR3_DMAR) != 0 && (sr & SR_RXNE) != 0;
    dma_lines_.update(tx, rx, sched_.now(), dma_request_);
}

}  // namespace f401emu
