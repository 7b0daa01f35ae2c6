#include "usart.h"

#include "sim/time_units.h"

namespace f401emu {

namespace {

using U = Usart;
constexpr std::uint32_t kSrClearedBy0 = U::SR_CTS | U::SR_LBD | U::SR_TC | U::SR_RXNE;
constexpr std::uint32_t kSrClearedBySrDr = U::SR_PE | U::SR_FE | U::SR_NF | U::SR_ORE | U::SR_IDLE;
constexpr std::uint32_t kCr1Bits = U::CR1_SBK | U::CR1_RWU | U::CR1_RE | U::CR1_TE | U::CR1_IDLEIE | U::CR1_RXNEIE |
                                   U::CR1_TCIE | U::CR1_TXEIE | U::CR1_PEIE | U::CR1_PS | U::CR1_PCE | U::CR1_WAKE |
                                   U::CR1_M | U::CR1_UE | U::CR1_OVER8;
constexpr std::uint32_t kCr2Bits = U::CR2_ADD | U::CR2_LBDL | U::CR2_LBDIE | U::CR2_LBCL | U::CR2_CPHA | U::CR2_CPOL |
                                   U::CR2_CLKEN | U::CR2_STOP | U::CR2_LINEN;
constexpr std::uint32_t kCr3Bits = U::CR3_EIE | U::CR3_IREN | U::CR3_IRLP | U::CR3_HDSEL | U::CR3_NACK | U::CR3_SCEN |
                                   U::CR3_DMAR | U::CR3_DMAT | U::CR3_RTSE | U::CR3_CTSE | U::CR3_CTSIE | U::CR3_ONEBIT;

constexpr Widths kW = Widths::HalfWordAndWord;
constexpr DeclaredRegister kRegisters[] = {
    {.offset = U::SR,
     .name = "SR",
     .reset = U::kSrReset,
     .clear_by_0 = kSrClearedBy0,
     .widths = kW,
     .side_effects = true,
     .read_effects = true},  // arms the SR-then-DR clear
    {.offset = U::DR,
     .name = "DR",
     .writable = U::DR_DR,
     .widths = kW,
     .side_effects = true,
     .read_effects = true},  // clears RXNE
    {.offset = U::BRR, .name = "BRR", .writable = U::BRR_DIV_Mantissa | U::BRR_DIV_Fraction, .widths = kW},
    {.offset = U::CR1, .name = "CR1", .writable = kCr1Bits, .widths = kW, .side_effects = true},
    {.offset = U::CR2, .name = "CR2", .writable = kCr2Bits, .widths = kW, .side_effects = true},
    {.offset = U::CR3, .name = "CR3", .writable = kCr3Bits, .widths = kW, .side_effects = true},
    {.offset = U::GTPR, .name = "GTPR", .writable = U::GTPR_GT | U::GTPR_PSC, .widths = kW},
};

}  // namespace

Usart::Usart(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq)
    : RegisterBlock(name, kRegisters), sched_(sched), pclk_(std::move(pclk)), irq_(irq)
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
    tdr_full_ = shifting_ = shifting_idle_ = false;
    idle_armed_ = false;
    seen_by_sr_read_ = 0;
    update_irq();
}

bool Usart::transmitter_enabled() const { return (cr1() & CR1_UE) != 0 && (cr1() & CR1_TE) != 0 && clock_enabled(); }

bool Usart::receiver_enabled() const { return (cr1() & CR1_UE) != 0 && (cr1() & CR1_RE) != 0 && clock_enabled(); }

std::uint32_t Usart::status() const { return flags_ | (tdr_full_ ? 0u : SR_TXE); }

std::uint64_t Usart::clocks_per_bit() const
{
    // One bit lasts 16 x USARTDIV (8 x USARTDIV with OVER8) clocks, which is the BRR value
    // itself; with OVER8 the fraction has 3 bits and BRR bit 3 is unused.
    const std::uint32_t brr = stored(BRR);
    const std::uint32_t mantissa = (brr & BRR_DIV_Mantissa) >> 4;
    if (mantissa == 0) {
        return 0;
    }
    return (cr1() & CR1_OVER8) != 0 ? (std::uint64_t{mantissa} << 3) | (brr & 0x7u) : brr;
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
    const std::uint32_t word = cr1() & (CR1_M | CR1_OVER8);
    const std::uint32_t stop = cr2() & CR2_STOP;
    FrameMemo& m = frame_memo_;
    if (fck != 0 && m.fck == fck && m.brr == brr && m.cr1 == word && m.cr2 == stop) {
        return m.cycles;
    }
    const std::uint64_t clocks_per_bit = this->clocks_per_bit();
    if (fck == 0 || clocks_per_bit == 0) {
        return 0;
    }
    static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};  // 1, 0.5, 2, 1.5 stop bits
    const std::uint64_t half_bits = 2 * (1 + ((word & CR1_M) != 0 ? 9 : 8)) + kStopHalfBits[stop >> 12];
    m = FrameMemo{fck, brr, word, stop, cycles_to_time(half_bits * clocks_per_bit, 2 * fck)};
    return m.cycles;
}

void Usart::start_frame(bool idle, Cycle start)
{
    const Cycle len = frame_cycles();
    if (len == 0) {
        return;  // no baud rate: the transmitter does not shift
    }
    shifting_ = true;
    shifting_idle_ = idle;
    if (!idle) {
        shift_ = tdr_;
        tdr_full_ = false;
        if (tracing()) {
            trace(TraceEvent::UsartTxFrameStart, start, FrameStart::pack(shift_, data_bits(), bit_time_ps()));
        }
    }
    const Cycle end = start + len;
    frame_event_ = sched_.post(end, [this, end] {
        frame_event_ = 0;
        frame_ended(end);
    });
}

void Usart::kick_transmitter(Cycle at)
{
    if (!shifting_ && tdr_full_ && transmitter_enabled()) {
        start_frame(false, at);
    }
}

void Usart::frame_ended(Cycle end)
{
    shifting_ = false;
    if (!shifting_idle_) {
        trace(TraceEvent::UsartTxFrame, end, shift_ & 0xFFu);
        if (on_tx_) {
            on_tx_(static_cast<std::uint8_t>(shift_), end);
        }
    }
    if (tdr_full_ && transmitter_enabled()) {
        start_frame(false, end);
    } else if (!tdr_full_ && !shifting_idle_) {
        // TC: a frame with data has left the line and nothing waits behind it.
        flags_ |= SR_TC;
        trace(TraceEvent::UsartTcSet, end, 0);
    }
    shifting_idle_ = false;
    update_irq();
}

void Usart::receive_frame(std::uint8_t byte, Cycle when)
{
    if (!receiver_enabled()) {
        ++dropped_;
        return;
    }
    idle_armed_ = true;
    if ((flags_ & SR_RXNE) != 0) {
        // The unread byte stays in DR; the new one is lost.
        flags_ |= SR_ORE;
        ++overruns_;
        trace(TraceEvent::UsartOverrun, when, byte);
    } else {
        rdr_ = byte;
        flags_ |= SR_RXNE;
        trace(TraceEvent::UsartRxByte, when, byte);
    }
    update_irq();
}

void Usart::idle_line()
{
    if (receiver_enabled() && idle_armed_) {
        idle_armed_ = false;
        flags_ |= SR_IDLE;
        update_irq();
    }
}

void Usart::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    switch (r.offset) {
    case SR:
        value = status();
        seen_by_sr_read_ = value;
        break;
    case DR:
        value = rdr_;
        // A DR read clears RXNE; after an SR read it also clears the error and idle flags
        // that read showed.
        flags_ &= ~(SR_RXNE | (seen_by_sr_read_ & kSrClearedBySrDr));
        seen_by_sr_read_ &= ~kSrClearedBySrDr;
        update_irq();
        break;
    default: RegisterBlock::read_register(r, mask, value); break;
    }
}

bool Usart::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    if (r.offset != SR) {
        return false;  // DR: reading it is what clears RXNE
    }
    value = status();  // without arming the SR-then-DR clear
    return true;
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
    if ((cr1() & CR1_SBK) != 0) {
        unmodelled("break characters (CR1 SBK)");
    }
    if ((cr1() & CR1_RWU) != 0) {
        unmodelled("receiver mute mode (CR1 RWU)");
    }
    if ((cr2() & CR2_LINEN) != 0) {
        unmodelled("LIN mode (CR2 LINEN)");
    }
    if ((cr2() & CR2_CLKEN) != 0) {
        unmodelled("synchronous mode (CR2 CLKEN)");
    }
    if ((cr3() & (CR3_IREN | CR3_SCEN | CR3_HDSEL)) != 0) {
        unmodelled("IrDA, smartcard and half-duplex modes (CR3 IREN, SCEN, HDSEL)");
    }
    if ((cr3() & (CR3_DMAR | CR3_DMAT)) != 0) {
        unmodelled("DMA requests (CR3 DMAR, DMAT): DMA1 is not part of the board");
    }
}

void Usart::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case SR:
        // RXNE, TC, LBD and CTS clear when written with 0; writing 1 and the other flags do nothing.
        flags_ &= ~(~value & mask & r.clear_by_0);
        update_irq();
        break;
    case DR:
        if ((mask & 0xFFu) != 0) {
            trace(TraceEvent::UsartDrWrite, sched_.now(), value & 0xFFu);
        }
        tdr_ = static_cast<std::uint16_t>(merge(tdr_, value, mask, r.writable));
        tdr_full_ = true;
        // An SR read that saw TC, then this write, clears TC.
        if ((seen_by_sr_read_ & SR_TC) != 0) {
            flags_ &= ~SR_TC;
        }
        seen_by_sr_read_ &= ~SR_TC;
        kick_transmitter(sched_.now());
        update_irq();
        break;
    case CR1:
        write_cr1(value, mask);
        report_unmodelled_modes();
        update_irq();
        break;
    default:  // CR2, CR3
        store(r, value, mask);
        report_unmodelled_modes();
        update_irq();
        break;
    }
}

void Usart::update_irq()
{
    const std::uint32_t sr = status();
    const std::uint32_t c1 = cr1();
    const std::uint32_t c3 = cr3();
    const bool level = ((c1 & CR1_TXEIE) != 0 && (sr & SR_TXE) != 0) || ((c1 & CR1_TCIE) != 0 && (sr & SR_TC) != 0) ||
                       ((c1 & CR1_RXNEIE) != 0 && (sr & (SR_RXNE | SR_ORE)) != 0) ||
                       ((c1 & CR1_IDLEIE) != 0 && (sr & SR_IDLE) != 0) || ((c1 & CR1_PEIE) != 0 && (sr & SR_PE) != 0) ||
                       ((cr2() & CR2_LBDIE) != 0 && (sr & SR_LBD) != 0) ||
                       ((c3 & CR3_CTSIE) != 0 && (sr & SR_CTS) != 0) ||
                       ((c3 & CR3_EIE) != 0 && (c3 & CR3_DMAR) != 0 && (sr & (SR_FE | SR_ORE | SR_NF)) != 0);
    irq_.set(level);
}

}  // namespace f401emu
