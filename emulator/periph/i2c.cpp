#include "i2c.h"

#include "sim/time_units.h"

namespace f401emu {

namespace {

constexpr Widths kW = Widths::HalfWordAndWord;
using I = I2c;
constexpr std::uint32_t kErrorFlags =
    I::SR1_BERR | I::SR1_ARLO | I::SR1_AF | I::SR1_OVR | I::SR1_PECERR | I::SR1_TIMEOUT | I::SR1_SMBALERT;
constexpr std::uint32_t kCr1Bits = 0xBFFB;  // every bit but the reserved 2 and 14
constexpr std::uint32_t kCr2Bits =
    I::CR2_FREQ | I::CR2_ITERREN | I::CR2_ITEVTEN | I::CR2_ITBUFEN | I::CR2_DMAEN | I::CR2_LAST;

}  // namespace

const DeclaredRegister I2c::kRegisters[] = {
    {.offset = CR1, .name = "CR1", .writable = kCr1Bits, .widths = kW, .on_write = writes<&I2c::write_cr1>},
    {.offset = CR2, .name = "CR2", .writable = kCr2Bits, .widths = kW, .on_write = writes<&I2c::write_cr2>},
    {.offset = OAR1, .name = "OAR1", .writable = OAR1_ADD | OAR1_ADDMODE | bit(14), .widths = kW},
    {.offset = OAR2, .name = "OAR2", .writable = OAR2_ENDUAL | OAR2_ADD2, .widths = kW},
    {.offset = DR,
     .name = "DR",
     .writable = DR_DR,
     .widths = kW,
     .read_effects = true,
     .on_read = reads<&I2c::read_dr>,
     .on_write = writes<&I2c::write_dr>},
    {.offset = SR1,
     .name = "SR1",
     .clear_by_0 = kErrorFlags,
     .widths = kW,
     .read_effects = true,  // the first half of the SB, ADDR, ADD10, BTF and STOPF clears
     .on_read = reads<&I2c::read_sr1>,
     .on_write = writes<&I2c::write_sr1>},
    {.offset = SR2, .name = "SR2", .widths = kW, .read_effects = true, .on_read = reads<&I2c::read_sr2>},
    {.offset = CCR,
     .name = "CCR",
     .writable = CCR_CCR | CCR_DUTY | CCR_FS,
     .widths = kW,
     .on_write = writes<&I2c::write_ccr>},
    {.offset = TRISE, .name = "TRISE", .reset = 0x0002, .writable = TRISE_TRISE, .widths = kW},
    {.offset = FLTR, .name = "FLTR", .writable = 0x1F, .widths = kW},
};

I2c::I2c(const char* name, Scheduler& sched, ClockHz pclk, IrqLine event_irq, IrqLine error_irq)
    : RegisterBlock(name, std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      pclk_(std::move(pclk)),
      event_irq_(event_irq),
      error_irq_(error_irq),
      base_(name)
{
    reset();
}

void I2c::reset()
{
    cancel();
    reset_registers();
    sr1_ = sr2_ = 0;
    dr_ = shift_ = 0;
    dr_full_ = shift_full_ = false;
    phase_ = Idle;
    target_ = 0;
    addr10_high_ = 0xFF;
    receiving_ack_ = stop_pending_ = start_pending_ = nack_next_ = slave_read_ = false;
    seen_sr1_ = 0;
    device_ = nullptr;
    scl_.drive(true, sched_.now());
    sda_.drive(true, sched_.now());
    update_lines();
}

SignalOut* I2c::output(std::string_view signal)
{
    if (!signal.starts_with(base_) || signal.size() <= base_.size() + 1 || signal[base_.size()] != '_') {
        return nullptr;
    }
    const std::string_view pin = signal.substr(base_.size() + 1);
    return pin == "SCL" ? &scl_ : pin == "SDA" ? &sda_ : nullptr;
}

// Standard mode: SCL high and low for CCR periods of PCLK1 each. Fast mode: low twice as long
// as high (DUTY = 0), or 16 to 9 (DUTY = 1).
Cycle I2c::scl_period() const
{
    const std::uint64_t fck = pclk_ ? pclk_() : 0;
    const std::uint32_t ccr = stored(CCR);
    const std::uint64_t n = CCR_CCR.get(ccr);
    if (fck == 0 || n == 0) {
        return 0;
    }
    const std::uint64_t periods = (ccr & CCR_FS) == 0 ? 2 * n : (ccr & CCR_DUTY) == 0 ? 3 * n : 25 * n;
    return cycles_to_time(periods, fck);
}

I2cDevice* I2c::find(std::uint16_t address, bool ten_bit, bool match_high_only) const
{
    if (!devices_) {
        return nullptr;
    }
    for (I2cDevice* d : devices_()) {
        if (d->ten_bit() != ten_bit) {
            continue;
        }
        if (match_high_only ? ((d->address() >> 8) & 3u) == address : d->answers(address)) {
            return d;
        }
    }
    return nullptr;
}

void I2c::cancel()
{
    if (event_ != 0) {
        sched_.cancel(event_);
        event_ = 0;
    }
}

void I2c::post(Cycle at, void (I2c::*fn)(Cycle))
{
    cancel();
    event_ = sched_.post(at, [this, fn, at] {
        event_ = 0;
        (this->*fn)(at);
    });
}

void I2c::report_unmodelled_modes()
{
    if ((cr1_ & CR1_SMBUS) != 0) {
        unmodelled("SMBus mode (CR1 SMBUS, SMBTYPE)");
    }
    if ((cr1_ & (CR1_ENPEC | CR1_PEC)) != 0) {
        unmodelled("packet error checking (CR1 ENPEC, PEC)");
    }
    if ((cr1_ & CR1_ALERT) != 0) {
        unmodelled("SMBus alert (CR1 ALERT)");
    }
    if ((cr1_ & CR1_ENARP) != 0) {
        unmodelled("SMBus address resolution (CR1 ENARP)");
    }
    if ((cr1_ & CR1_NOSTRETCH) != 0) {
        unmodelled("slave mode without clock stretching (CR1 NOSTRETCH)");
    }
}

void I2c::write_cr1(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t was = cr1_;
    store(declared(CR1), value, mask);
    if ((cr1_ & CR1_SWRST) != 0) {
        // Under reset: every register and flag to its reset value while SWRST stays set.
        reset();
        stored(CR1) = CR1_SWRST;
        return;
    }
    report_unmodelled_modes();
    // An SR1 read that showed STOPF, then this write, clears it.
    if ((seen_sr1_ & SR1_STOPF) != 0) {
        sr1_ &= ~std::uint32_t{SR1_STOPF};
        seen_sr1_ &= ~std::uint32_t{SR1_STOPF};
    }
    if ((cr1_ & CR1_PE) == 0) {
        // Disabled: the interface lets go of the bus; nothing goes on.
        cancel();
        sr1_ = 0;
        sr2_ = 0;
        phase_ = Idle;
        dr_full_ = shift_full_ = false;
        stored(CR1) &= ~(CR1_START | CR1_STOP);
        scl_.drive(true, sched_.now());
        sda_.drive(true, sched_.now());
        update_lines();
        return;
    }
    const Cycle now = sched_.now();
    const bool start_now = (cr1_ & CR1_START) != 0 && (was & CR1_START) == 0;
    const bool stop_now = (cr1_ & CR1_STOP) != 0 && (was & CR1_STOP) == 0;
    if (start_now) {
        if (phase_ == Idle && (sr2_ & SR2_BUSY) == 0) {
            start_condition(now);
        } else if (master() && event_ == 0) {
            start_condition(now);  // a repeated start, the bus held between bytes
        } else {
            start_pending_ = true;
        }
    }
    if (stop_now && master() && phase_ != Stopping) {
        if (event_ == 0) {
            stop_condition(now);
        } else {
            stop_pending_ = true;  // after the byte in progress
        }
    } else if (stop_now && !master()) {
        stored(CR1) &= ~std::uint32_t{CR1_STOP};  // no transfer of ours to end: nothing to do
    }
    update_lines();
}

void I2c::write_cr2(std::uint32_t value, std::uint32_t mask)
{
    store(declared(CR2), value, mask);
    update_lines();
}

void I2c::write_ccr(std::uint32_t value, std::uint32_t mask)
{
    store(declared(CCR), value, mask);
    const std::uint32_t ccr = stored(CCR);
    const std::uint32_t n = CCR_CCR.get(ccr);
    if ((ccr & CCR_FS) == 0 ? n < 4 : n < 1) {
        unmodelled("SCL with CCR below the minimum (4 in standard mode, 1 in fast mode)");
    }
}

std::uint32_t I2c::read_sr1(std::uint32_t mask)
{
    (void)mask;
    seen_sr1_ = sr1_;
    return sr1_;
}

bool I2c::peek_register(const DeclaredRegister& r, std::uint32_t& value)
{
    if (r.offset == SR1) {
        value = sr1_;
        return true;
    }
    if (r.offset == SR2) {
        value = sr2_;
        return true;
    }
    return false;
}

void I2c::write_sr1(std::uint32_t value, std::uint32_t mask)
{
    // The error flags clear when written with 0; the event flags are read-only.
    sr1_ &= ~(~value & mask & kErrorFlags);
    update_lines();
}

// SR1 then SR2 read: clears ADDR. The master then goes on with its transfer.
std::uint32_t I2c::read_sr2(std::uint32_t mask)
{
    (void)mask;
    const std::uint32_t v = sr2_;
    if ((seen_sr1_ & SR1_ADDR) != 0 && (sr1_ & SR1_ADDR) != 0) {
        sr1_ &= ~std::uint32_t{SR1_ADDR};
        seen_sr1_ &= ~std::uint32_t{SR1_ADDR};
        if ((sr2_ & SR2_TRA) != 0) {
            sr1_ |= SR1_TXE;
        }
        if (master()) {
            phase_ = Data;
            continue_master(sched_.now());
        }
    }
    sr2_ &= ~(SR2_GENCALL | SR2_DUALF);
    update_lines();
    return v;
}

void I2c::write_dr(std::uint32_t value, std::uint32_t mask)
{
    if ((mask & 0xFFu) == 0) {
        return;
    }
    const auto byte = static_cast<std::uint8_t>(value);
    const Cycle now = sched_.now();
    const bool sr1_seen = (seen_sr1_ & (SR1_SB | SR1_ADD10 | SR1_BTF)) != 0;
    if (phase_ == StartDone && (seen_sr1_ & SR1_SB) != 0) {
        // SR1 read with SB, then the address into DR: SB clears and the address goes out.
        sr1_ &= ~std::uint32_t{SR1_SB};
        seen_sr1_ = 0;
        dr_ = byte;
        phase_ = Address;
        begin_byte(now);
    } else if (phase_ == Address10Low && (seen_sr1_ & SR1_ADD10) != 0) {
        sr1_ &= ~std::uint32_t{SR1_ADD10};
        seen_sr1_ = 0;
        dr_ = byte;
        begin_byte(now);
    } else {
        dr_ = byte;
        if ((sr2_ & SR2_TRA) != 0) {
            dr_full_ = true;
            sr1_ &= ~std::uint32_t{SR1_TXE};
            if (sr1_seen && (sr1_ & SR1_BTF) != 0) {
                sr1_ &= ~std::uint32_t{SR1_BTF};  // SR1 read with BTF, then a DR write
            }
            seen_sr1_ = 0;
            if (master() && phase_ == Data && event_ == 0 && (sr1_ & SR1_ADDR) == 0 && (sr1_ & SR1_AF) == 0) {
                begin_byte(now);
            }
        }
    }
    update_lines();
}

std::uint32_t I2c::read_dr(std::uint32_t mask)
{
    (void)mask;
    const std::uint8_t v = dr_;
    if ((sr1_ & SR1_RXNE) != 0) {
        sr1_ &= ~std::uint32_t{SR1_RXNE};
        if (shift_full_) {
            // The byte waiting in the shift register moves up; the bus is released.
            dr_ = shift_;
            shift_full_ = false;
            sr1_ |= SR1_RXNE;
            sr1_ &= ~std::uint32_t{SR1_BTF};
            if (master() && phase_ == Data && receiving_ack_ && event_ == 0) {
                continue_master(sched_.now());
            }
        }
    }
    seen_sr1_ = 0;
    update_lines();
    return v;
}

void I2c::dma_last_but_one()
{
    if ((cr2_ & CR2_LAST) != 0) {
        nack_next_ = true;
    }
}

// The master goes on after ADDR is cleared or the receiver's DR is read: the next byte, a
// pending repeated start or stop, or nothing (waiting for DR).
void I2c::continue_master(Cycle at)
{
    if (start_pending_) {
        start_pending_ = false;
        start_condition(at);
        return;
    }
    if (stop_pending_) {
        stop_pending_ = false;
        stop_condition(at);
        return;
    }
    if ((sr2_ & SR2_TRA) != 0) {
        if (dr_full_) {
            begin_byte(at);
        }
        return;
    }
    if (!shift_full_) {
        begin_byte(at);
    }
}

void I2c::publish_start(Cycle at)
{
    const Cycle t = scl_period();
    // From a held bus (a repeated start): SDA up, then SCL up, first.
    sda_.drive(true, at);
    scl_.drive(true, at + t / 8);
    sda_.drive(false, at + t / 2);
    scl_.drive(false, at + 3 * t / 4);
}

// Eight data bits from `at`, MSB first, each set while SCL is low and held while it is high.
void I2c::publish_byte(std::uint8_t byte, Cycle at)
{
    const Cycle t = scl_period();
    for (unsigned i = 0; i < 8; ++i) {
        sda_.drive(((byte >> (7 - i)) & 1u) != 0, at + i * t + t / 4);
        scl_.drive(true, at + i * t + t / 2);
        scl_.drive(false, at + (i + 1) * t);
    }
}

// The ninth clock, from `at`: SDA low for an acknowledge.
void I2c::publish_ack(bool ack, Cycle at)
{
    const Cycle t = scl_period();
    sda_.drive(!ack, at + t / 4);
    scl_.drive(true, at + t / 2);
    scl_.drive(false, at + t);
}

void I2c::publish_stop(Cycle at)
{
    const Cycle t = scl_period();
    sda_.drive(false, at + t / 4);
    scl_.drive(true, at + t / 2);
    sda_.drive(true, at + 3 * t / 4);
}

void I2c::start_condition(Cycle at)
{
    const Cycle t = scl_period();
    if (t == 0) {
        return;  // no SCL: nothing happens until CCR is set
    }
    phase_ = Starting;
    sr1_ &= ~(SR1_TXE | SR1_BTF);  // a start condition clears them
    publish_start(at);
    post(at + t, &I2c::start_done);
}

void I2c::start_done(Cycle at)
{
    (void)at;
    stored(CR1) &= ~std::uint32_t{CR1_START};
    sr1_ |= SR1_SB;
    sr2_ |= SR2_MSL | SR2_BUSY;
    phase_ = StartDone;
    update_lines();
}

// A byte on the bus, from `at`: the address, the second 10-bit address byte, or data either
// way. The device answers at the byte's start; its acknowledge ends the byte.
void I2c::begin_byte(Cycle at)
{
    const Cycle t = scl_period();
    if (t == 0) {
        return;
    }
    const Cycle end = at + 9 * t;
    bool ack = false;
    std::uint8_t byte = dr_;
    if (phase_ == Address) {
        const bool read = (byte & 1u) != 0;
        if ((byte & 0xF8u) == 0xF0u) {
            // A 10-bit header: 11110, the address's two high bits, R/W.
            const std::uint8_t high = (byte >> 1) & 3u;
            if (!read) {
                addr10_high_ = high;
                device_ = find(high, true, true);
                ack = device_ != nullptr;
            } else {
                // After a repeated start, the header with R/W = 1 reads the device addressed.
                ack = addr10_high_ == high && device_ != nullptr && device_->start(true, end);
            }
        } else {
            device_ = find(byte >> 1, false, false);
            if (device_ != nullptr) {
                device_->addressed(byte >> 1);
            }
            ack = device_ != nullptr && device_->start(read, end);
        }
        target_ = byte;
    } else if (phase_ == Address10Low) {
        device_ = find(static_cast<std::uint16_t>((addr10_high_ << 8) | byte), true, false);
        ack = device_ != nullptr && device_->start(false, end);
        target_ = byte;
    } else if ((sr2_ & SR2_TRA) != 0) {
        dr_full_ = false;
        sr1_ |= SR1_TXE;
        ack = device_ != nullptr && device_->write(byte, end);
    } else {
        byte = device_ != nullptr ? device_->read(end) : 0xFF;  // SDA pulled up
        pos_ack_ = (cr1_ & CR1_ACK) != 0;
    }
    shift_ = byte;
    receiving_ack_ = ack;
    publish_byte(byte, at);
    post(at + 8 * t, &I2c::ack_point);
    update_lines();
}

// The acknowledge of a received byte is the ACK bit at its eighth clock; with POS, the ACK
// bit as it was when the byte began (software's ACK then is for the byte after). LAST with
// the DMA's EOT-1 NACKs the byte.
void I2c::ack_point(Cycle at)
{
    const bool receiving = phase_ == Data && (sr2_ & SR2_TRA) == 0;
    if (receiving) {
        receiving_ack_ = ((cr1_ & CR1_POS) != 0 ? pos_ack_ : (cr1_ & CR1_ACK) != 0) && !nack_next_;
        nack_next_ = false;
    }
    publish_ack(receiving_ack_, at);
    post(at + scl_period(), &I2c::byte_done);
}

void I2c::byte_done(Cycle at)
{
    const bool ack = receiving_ack_;
    if (phase_ == Address || phase_ == Address10Low) {
        const bool header10 = phase_ == Address && (target_ & 0xF8u) == 0xF0u && (target_ & 1u) == 0;
        if (!ack) {
            sr1_ |= SR1_AF;  // not acknowledged: the master holds the bus until STOP or START
            phase_ = Data;
        } else if (header10) {
            sr1_ |= SR1_ADD10;
            phase_ = Address10Low;
        } else {
            const bool read = phase_ == Address && (target_ & 1u) != 0;
            sr1_ |= SR1_ADDR;
            sr2_ = read ? (sr2_ & ~std::uint32_t{SR2_TRA}) : (sr2_ | SR2_TRA);
            phase_ = AddrWait;
        }
        update_lines();
        return;
    }
    if ((sr2_ & SR2_TRA) != 0) {
        if (!ack) {
            sr1_ |= SR1_AF;
        } else if (stop_pending_ || start_pending_) {
            continue_master(at);
        } else if (dr_full_) {
            begin_byte(at);
        } else {
            sr1_ |= SR1_BTF;  // DR not written yet: SCL held low
        }
        update_lines();
        return;
    }
    // Received: into DR, or held in the shift register with BTF while DR is unread.
    if ((sr1_ & SR1_RXNE) == 0) {
        dr_ = shift_;
        sr1_ |= SR1_RXNE;
    } else {
        shift_full_ = true;
        sr1_ |= SR1_BTF;
    }
    if (stop_pending_ || start_pending_) {
        continue_master(at);
    } else if (ack && !shift_full_) {
        begin_byte(at);
    }
    update_lines();
}

void I2c::stop_condition(Cycle at)
{
    const Cycle t = scl_period();
    publish_stop(at);
    sr1_ &= ~(SR1_TXE | SR1_BTF);
    phase_ = Stopping;
    post(at + t, &I2c::stop_done);
}

void I2c::stop_done(Cycle at)
{
    stored(CR1) &= ~std::uint32_t{CR1_STOP};
    sr2_ &= ~(SR2_MSL | SR2_BUSY | SR2_TRA);
    phase_ = Idle;
    stop_pending_ = false;
    if (device_ != nullptr) {
        device_->stop(at);
    }
    device_ = nullptr;
    addr10_high_ = 0xFF;
    if (start_pending_) {
        start_pending_ = false;
        start_condition(at);
    }
    update_lines();
}

bool I2c::slave_address(std::uint16_t address, bool ten_bit, bool read, Cycle when)
{
    (void)when;
    if ((cr1_ & CR1_PE) == 0 || master()) {
        return false;
    }
    const std::uint32_t oar1 = stored(OAR1);
    const std::uint32_t oar2 = stored(OAR2);
    bool match = false;
    if (ten_bit) {
        match = (oar1 & OAR1_ADDMODE) != 0 && OAR1_ADD.get(oar1) == address;
    } else if (address == 0 && (cr1_ & CR1_ENGC) != 0) {
        match = true;
        sr2_ |= SR2_GENCALL;
    } else {
        match = ((oar1 & OAR1_ADDMODE) == 0 && OAR1_ADD7.get(oar1) == address);
        if (!match && (oar2 & OAR2_ENDUAL) != 0 && OAR2_ADD2.get(oar2) == address) {
            match = true;
            sr2_ |= SR2_DUALF;
        }
    }
    if (!match || (cr1_ & CR1_ACK) == 0) {
        return false;
    }
    sr1_ |= SR1_ADDR;
    sr2_ |= SR2_BUSY;
    sr2_ = read ? (sr2_ | SR2_TRA) : (sr2_ & ~std::uint32_t{SR2_TRA});
    slave_read_ = read;
    update_lines();
    return true;
}

bool I2c::stretching() const { return (sr1_ & (SR1_ADDR | SR1_BTF)) != 0; }

bool I2c::slave_write(std::uint8_t byte, Cycle when)
{
    (void)when;
    if ((sr1_ & SR1_RXNE) == 0) {
        dr_ = byte;
        sr1_ |= SR1_RXNE;
    } else {
        shift_ = byte;
        shift_full_ = true;
        sr1_ |= SR1_BTF;
    }
    update_lines();
    return (cr1_ & CR1_ACK) != 0;
}

std::uint8_t I2c::slave_read(bool ack, Cycle when)
{
    (void)when;
    const std::uint8_t v = dr_;
    if ((sr1_ & SR1_TXE) != 0 && !dr_full_) {
        sr1_ |= SR1_BTF;  // nothing new written: the byte before goes again
    }
    dr_full_ = false;
    sr1_ |= SR1_TXE;
    if (!ack) {
        sr1_ |= SR1_AF;  // the master's NACK ends the slave's transmission
    }
    update_lines();
    return v;
}

void I2c::slave_stop(Cycle when)
{
    (void)when;
    if (!master() && (sr2_ & SR2_BUSY) != 0) {
        sr1_ |= SR1_STOPF;
        sr2_ &= ~(SR2_BUSY | SR2_TRA);
        sr1_ &= ~std::uint32_t{SR1_TXE};
        update_lines();
    }
}

void I2c::update_lines()
{
    const std::uint32_t events = SR1_SB | SR1_ADDR | SR1_ADD10 | SR1_STOPF | SR1_BTF;
    const bool ev = (cr2_ & CR2_ITEVTEN) != 0 &&
                    ((sr1_ & events) != 0 || ((cr2_ & CR2_ITBUFEN) != 0 && (sr1_ & (SR1_TXE | SR1_RXNE)) != 0));
    event_irq_.set(ev);
    error_irq_.set((cr2_ & CR2_ITERREN) != 0 && (sr1_ & kErrorFlags) != 0);
    const bool dma = (cr2_ & CR2_DMAEN) != 0;
    const bool tx = dma && (sr1_ & SR1_TXE) != 0 && (sr2_ & SR2_TRA) != 0 && (sr1_ & SR1_ADDR) == 0;
    const bool rx = dma && (sr1_ & SR1_RXNE) != 0;
    dma_lines_.update(tx, rx, sched_.now(), dma_request_);
}

}  // namespace f401emu
