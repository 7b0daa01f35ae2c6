#include "spi.h"

#include "sim/time_units.h"

namespace f401emu {

namespace {

constexpr Widths kW = Widths::HalfWordAndWord;
constexpr std::uint32_t kCr2Bits = Spi::CR2_RXDMAEN | Spi::CR2_TXDMAEN | Spi::CR2_SSOE | Spi::CR2_FRF | Spi::CR2_ERRIE |
                                   Spi::CR2_RXNEIE | Spi::CR2_TXEIE;

std::uint16_t reverse(std::uint16_t v, unsigned bits)
{
    std::uint16_t r = 0;
    for (unsigned i = 0; i < bits; ++i) {
        r = static_cast<std::uint16_t>((r << 1) | ((v >> i) & 1u));
    }
    return r;
}

}  // namespace

const DeclaredRegister Spi::kRegisters[] = {
    {.offset = CR1, .name = "CR1", .writable = 0xFFFF, .widths = kW, .on_write = writes<&Spi::write_cr1>},
    {.offset = CR2, .name = "CR2", .writable = kCr2Bits, .widths = kW, .on_write = writes<&Spi::write_cr2>},
    {.offset = SR,
     .name = "SR",
     .reset = SR_TXE,
     .clear_by_0 = SR_CRCERR,
     .widths = kW,
     .read_effects = true,  // the second half of the OVR clear, the first of MODF's
     .on_read = reads<&Spi::read_sr>,
     .on_write = writes<&Spi::write_sr>},
    {.offset = DR,
     .name = "DR",
     .writable = DR_DR,
     .widths = kW,
     .read_effects = true,  // clears RXNE
     .on_read = reads<&Spi::read_dr>,
     .on_write = writes<&Spi::write_dr>},
    {.offset = CRCPR, .name = "CRCPR", .reset = 0x0007, .writable = CRCPR_CRCPOLY, .widths = kW},
    {.offset = RXCRCR, .name = "RXCRCR", .widths = kW, .on_read = reads<&Spi::read_rxcrc>},
    {.offset = TXCRCR, .name = "TXCRCR", .widths = kW, .on_read = reads<&Spi::read_txcrc>},
    {.offset = I2SCFGR, .name = "I2SCFGR", .writable = 0x0FBF, .widths = kW, .on_write = writes<&Spi::write_i2s>},
    {.offset = I2SPR,
     .name = "I2SPR",
     .reset = 0x0002,
     .writable = 0x03FF,
     .widths = kW,
     .on_write = writes<&Spi::write_i2s>},
};

Spi::Spi(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq)
    : RegisterBlock(name, std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      pclk_(std::move(pclk)),
      irq_(irq),
      base_(name)
{
    reset();
}

void Spi::reset()
{
    if (frame_event_ != 0) {
        sched_.cancel(frame_event_);
        frame_event_ = 0;
    }
    reset_registers();
    flags_ = 0;
    tx_ = rx_ = shift_ = txcrc_ = rxcrc_ = received_ = last_out_ = 0;
    tx_full_ = shifting_ = crc_phase_ = crc_after_dma_ = false;
    seen_ovr_ = seen_modf_ = false;
    sck_.drive(false, sched_.now());
    mosi_.drive(false, sched_.now());
    miso_.drive(true, sched_.now());
    nss_.drive(true, sched_.now());
    update_lines();
}

SignalOut* Spi::output(std::string_view signal)
{
    if (!signal.starts_with(base_) || signal.size() <= base_.size() + 1 || signal[base_.size()] != '_') {
        return nullptr;
    }
    const std::string_view pin = signal.substr(base_.size() + 1);
    return pin == "SCK" ? &sck_ : pin == "MOSI" ? &mosi_ : pin == "MISO" ? &miso_ : pin == "NSS" ? &nss_ : nullptr;
}

std::uint32_t Spi::status() const
{
    return flags_ | (tx_full_ ? 0u : std::uint32_t{SR_TXE}) | (shifting_ || tx_full_ ? std::uint32_t{SR_BSY} : 0u);
}

Cycle Spi::frame_time() const
{
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    if (fck == 0) {
        return 0;
    }
    const std::uint64_t div = 2u << CR1_BR.get(cr1_);
    return cycles_to_time(frame_bits() * div, fck);
}

bool Spi::slave_selected() const { return (cr1_ & CR1_SSM) != 0 ? (cr1_ & CR1_SSI) == 0 : !nss_input_; }

// CRC over the frame as it goes on the wire, first bit first: the register shifts left and
// takes the polynomial in when the bit leaving it differs from the data bit.
std::uint16_t Spi::crc_step(std::uint16_t crc, std::uint16_t frame) const
{
    const unsigned n = frame_bits();
    const std::uint32_t poly = stored(CRCPR) & ((1u << n) - 1u);
    std::uint32_t c = crc;
    const bool lsb_first = (cr1_ & CR1_LSBFIRST) != 0;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned b = lsb_first ? (frame >> i) & 1u : (frame >> (n - 1 - i)) & 1u;
        const unsigned top = (c >> (n - 1)) & 1u;
        c = (c << 1) & ((1u << n) - 1u);
        if ((top ^ b) != 0) {
            c ^= poly;
        }
    }
    return static_cast<std::uint16_t>(c);
}

void Spi::check_modes()
{
    if ((cr1_ & CR1_BIDIMODE) != 0) {
        unmodelled("bidirectional one-line mode (CR1 BIDIMODE)");
    }
    if ((cr1_ & CR1_RXONLY) != 0) {
        unmodelled("receive-only mode (CR1 RXONLY)");
    }
    if ((cr2_ & CR2_FRF) != 0) {
        unmodelled("TI frame format (CR2 FRF)");
    }
}

void Spi::mode_fault()
{
    // A master whose NSS input goes low: MODF, and the hardware clears SPE and MSTR.
    flags_ |= SR_MODF;
    seen_modf_ = false;
    stored(CR1) &= ~(CR1_SPE | CR1_MSTR);
    nss_.drive(true, sched_.now());
}

void Spi::write_cr1(std::uint32_t value, std::uint32_t mask)
{
    const bool was_enabled = (cr1_ & CR1_SPE) != 0;
    const bool crc_was = (cr1_ & CR1_CRCEN) != 0;
    store(declared(CR1), value, mask);
    // An SR access followed by this write clears MODF.
    if (seen_modf_) {
        flags_ &= ~std::uint32_t{SR_MODF};
        seen_modf_ = false;
    }
    if (((cr1_ & CR1_CRCEN) != 0) != crc_was) {
        txcrc_ = rxcrc_ = 0;  // CRCEN written: the CRC starts again
    }
    check_modes();
    if (!shifting_) {
        sck_.drive((cr1_ & CR1_CPOL) != 0, sched_.now());  // the clock idles at CPOL
    }
    if (master() && (cr1_ & CR1_SPE) != 0 && (cr1_ & CR1_SSM) != 0 && (cr1_ & CR1_SSI) == 0) {
        mode_fault();
    }
    const bool now_enabled = (cr1_ & CR1_SPE) != 0;
    if (master() && (cr2_ & CR2_SSOE) != 0 && now_enabled != was_enabled) {
        nss_.drive(!now_enabled, sched_.now());
        if (nss_changed_) {
            nss_changed_(!now_enabled, sched_.now());
        }
    }
    kick(sched_.now());
    update_lines();
}

void Spi::write_cr2(std::uint32_t value, std::uint32_t mask)
{
    store(declared(CR2), value, mask);
    check_modes();
    update_lines();
}

void Spi::write_i2s(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    if ((stored(I2SCFGR) & I2SCFGR_I2SMOD) != 0) {
        unmodelled("I2S mode (I2SCFGR I2SMOD)");
    }
}

std::uint32_t Spi::read_sr(std::uint32_t mask)
{
    (void)mask;
    const std::uint32_t v = status();
    // A DR read then this SR read clears OVR; an SR access then a CR1 write clears MODF.
    if (seen_ovr_) {
        flags_ &= ~std::uint32_t{SR_OVR};
        seen_ovr_ = false;
        update_lines();
    }
    seen_modf_ = (v & SR_MODF) != 0;
    return v;
}

bool Spi::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    if (r.offset != SR) {
        return false;
    }
    value = status();
    return true;
}

void Spi::write_sr(std::uint32_t value, std::uint32_t mask)
{
    // CRCERR clears when written with 0; the rest is read-only.
    flags_ &= ~(~value & mask & SR_CRCERR);
    seen_modf_ = (status() & SR_MODF) != 0;
    update_lines();
}

std::uint32_t Spi::read_dr(std::uint32_t mask)
{
    (void)mask;
    seen_ovr_ = (flags_ & SR_OVR) != 0;
    flags_ &= ~std::uint32_t{SR_RXNE};
    update_lines();
    return rx_;
}

void Spi::write_dr(std::uint32_t value, std::uint32_t mask)
{
    tx_ = static_cast<std::uint16_t>(merge(tx_, value, mask, DR_DR));
    if (frame_bits() == 8) {
        tx_ &= 0xFFu;
    }
    tx_full_ = true;
    kick(sched_.now());
    update_lines();
}

std::uint32_t Spi::read_txcrc(std::uint32_t mask)
{
    (void)mask;
    return txcrc_;
}

std::uint32_t Spi::read_rxcrc(std::uint32_t mask)
{
    (void)mask;
    return rxcrc_;
}

void Spi::dma_transmit_complete()
{
    if ((cr1_ & CR1_CRCEN) != 0) {
        crc_after_dma_ = true;
        kick(sched_.now());
    }
}

void Spi::kick(Cycle at)
{
    if (shifting_ || !enabled() || !master()) {
        return;
    }
    // The CRC follows the last data frame when software set CRCNEXT or the DMA ended.
    if (tx_full_ || crc_after_dma_) {
        start_frame(at);
    }
}

std::uint16_t Spi::exchange_with_device(std::uint16_t out, Cycle at)
{
    SpiDevice* dev = selected_ ? selected_() : nullptr;
    const unsigned n = frame_bits();
    if (dev == nullptr) {
        return static_cast<std::uint16_t>((1u << n) - 1u);  // MISO pulled up
    }
    const unsigned mode = ((cr1_ & CR1_CPOL) != 0 ? 2u : 0u) | ((cr1_ & CR1_CPHA) != 0 ? 1u : 0u);
    if (((dev->modes() >> mode) & 1u) == 0) {
        unmodelled("SPI mode " + std::to_string(mode) + " (CR1 CPOL, CPHA) with '" + dev->name() +
                   "', which samples in other modes");
    }
    // The device takes bytes most significant bit first as they come on the wire.
    const bool lsb_first = (cr1_ & CR1_LSBFIRST) != 0;
    const std::uint16_t wire = lsb_first ? reverse(out, n) : out;
    std::uint16_t in = 0;
    for (unsigned byte = 0; byte < n / 8; ++byte) {
        const unsigned shift = n - 8 * (byte + 1);
        in = static_cast<std::uint16_t>(in | (dev->exchange(static_cast<std::uint8_t>(wire >> shift), at) << shift));
    }
    return lsb_first ? reverse(in, n) : in;
}

// SCK idles at CPOL; each bit takes two half periods, the data set at the bit's start and
// sampled at its first clock edge (CPHA = 0) or second (CPHA = 1).
void Spi::publish(std::uint16_t out, std::uint16_t in, Cycle start)
{
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    if (fck == 0) {
        return;
    }
    const std::uint64_t div = 2u << CR1_BR.get(cr1_);
    const unsigned n = frame_bits();
    const bool idle = (cr1_ & CR1_CPOL) != 0;
    const unsigned phase = (cr1_ & CR1_CPHA) != 0 ? 0 : 1;
    const bool lsb_first = (cr1_ & CR1_LSBFIRST) != 0;
    auto at = [&](std::uint64_t halves) { return start + cycles_to_time(halves * div, 2 * fck); };
    for (unsigned i = 0; i < n; ++i) {
        const unsigned b = lsb_first ? i : n - 1 - i;
        mosi_.drive(((out >> b) & 1u) != 0, at(2 * i));
        miso_.drive(((in >> b) & 1u) != 0, at(2 * i));
        sck_.drive(!idle, at(2 * i + phase));
        sck_.drive(idle, at(2 * i + phase + 1));
    }
}

void Spi::start_frame(Cycle at)
{
    const Cycle len = frame_time();
    if (len == 0) {
        return;
    }
    crc_phase_ = false;
    if (tx_full_ && !crc_after_dma_) {
        shift_ = tx_;
        tx_full_ = false;
        if ((cr1_ & CR1_CRCEN) != 0) {
            txcrc_ = crc_step(txcrc_, shift_);
        }
    } else {
        // The CRC phase: the transmit CRC goes out, the received one is checked at its end.
        shift_ = txcrc_;
        crc_phase_ = true;
        crc_after_dma_ = false;
    }
    shifting_ = true;
    received_ = exchange_with_device(shift_, at);
    publish(shift_, received_, at);
    const Cycle end = at + len;
    frame_event_ = sched_.post(end, [this, end] {
        frame_event_ = 0;
        frame_ended(end);
    });
    update_lines();
}

void Spi::frame_ended(Cycle end)
{
    shifting_ = false;
    const std::uint16_t in = received_;
    if (crc_phase_) {
        if (in != rxcrc_) {
            flags_ |= SR_CRCERR;
        }
        stored(CR1) &= ~std::uint32_t{CR1_CRCNEXT};
    } else if ((cr1_ & CR1_CRCEN) != 0) {
        rxcrc_ = crc_step(rxcrc_, in);
    }
    if ((flags_ & SR_RXNE) != 0) {
        flags_ |= SR_OVR;  // the unread frame stays; this one is lost
        seen_ovr_ = false;
    } else {
        rx_ = in;
        flags_ |= SR_RXNE;
    }
    // CRCNEXT set during the last data frame: the CRC goes next.
    if (!crc_phase_ && (cr1_ & CR1_CRCNEXT) != 0 && (cr1_ & CR1_CRCEN) != 0 && !tx_full_) {
        crc_after_dma_ = true;
    }
    kick(end);
    update_lines();
}

std::uint16_t Spi::external_frame(std::uint16_t mosi, Cycle when)
{
    const std::uint16_t ones = static_cast<std::uint16_t>((1u << frame_bits()) - 1u);
    if (!enabled() || master() || !slave_selected()) {
        return ones;
    }
    // The slave sends what the transmit buffer holds, else what its shift register held.
    if (tx_full_) {
        last_out_ = tx_;
        tx_full_ = false;
    }
    const std::uint16_t out = last_out_;
    publish(mosi, out, when);
    if ((cr1_ & CR1_CRCEN) != 0) {
        txcrc_ = crc_step(txcrc_, out);
        rxcrc_ = crc_step(rxcrc_, mosi);
    }
    if ((flags_ & SR_RXNE) != 0) {
        flags_ |= SR_OVR;
        seen_ovr_ = false;
    } else {
        rx_ = static_cast<std::uint16_t>(mosi & ones);
        flags_ |= SR_RXNE;
    }
    update_lines();
    return out;
}

void Spi::set_nss_input(bool level)
{
    nss_input_ = level;
    // A master with hardware NSS as an input (SSOE = 0) faults when another master pulls it low.
    if (!level && master() && (cr1_ & CR1_SPE) != 0 && (cr1_ & CR1_SSM) == 0 && (cr2_ & CR2_SSOE) == 0) {
        mode_fault();
        update_lines();
    }
}

void Spi::clock_changed_gate(bool on)
{
    if (on) {
        kick(sched_.now());
    }
}

void Spi::update_lines()
{
    const std::uint32_t sr = status();
    const bool level = ((cr2_ & CR2_TXEIE) != 0 && (sr & SR_TXE) != 0) ||
                       ((cr2_ & CR2_RXNEIE) != 0 && (sr & SR_RXNE) != 0) ||
                       ((cr2_ & CR2_ERRIE) != 0 && (sr & (SR_CRCERR | SR_OVR | SR_MODF)) != 0);
    irq_.set(level);
    const bool tx = (cr2_ & CR2_TXDMAEN) != 0 && (sr & SR_TXE) != 0 && (cr1_ & CR1_SPE) != 0;
    const bool rx = (cr2_ & CR2_RXDMAEN) != 0 && (sr & SR_RXNE) != 0;
    dma_lines_.update(tx, rx, sched_.now(), dma_request_);
}

}  // namespace f401emu
