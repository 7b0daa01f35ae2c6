// Serial peripheral interface (SPI1..SPI4), SPI mode: master and slave, clock polarity and
// phase, 8- and 16-bit frames either bit order, the transmit and receive buffers with TXE,
// RXNE, BSY and overrun, hardware CRC with the CRC phase, NSS managed by software (SSM/SSI)
// or by hardware (as an input, or driven by the master with SSOE), mode fault, the DMA
// requests and the interrupt line. A master's frame lasts its bits at PCLK / 2^(BR+1); its
// clock and data lines are published bit by bit.
#pragma once

#include "devices/bus_device.h"
#include "dma_request_lines.h"
#include "register_block.h"
#include "sim/field.h"
#include "sim/signal.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace f401emu {

class Spi final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        SR = 0x08,
        DR = 0x0C,
        CRCPR = 0x10,
        RXCRCR = 0x14,
        TXCRCR = 0x18,
        I2SCFGR = 0x1C,
        I2SPR = 0x20
    };

    static constexpr Field CR1_CPHA = bit(0);
    static constexpr Field CR1_CPOL = bit(1);
    static constexpr Field CR1_MSTR = bit(2);
    static constexpr Field CR1_BR{3, 3};
    static constexpr Field CR1_SPE = bit(6);
    static constexpr Field CR1_LSBFIRST = bit(7);
    static constexpr Field CR1_SSI = bit(8);
    static constexpr Field CR1_SSM = bit(9);
    static constexpr Field CR1_RXONLY = bit(10);
    static constexpr Field CR1_DFF = bit(11);
    static constexpr Field CR1_CRCNEXT = bit(12);
    static constexpr Field CR1_CRCEN = bit(13);
    static constexpr Field CR1_BIDIOE = bit(14);
    static constexpr Field CR1_BIDIMODE = bit(15);

    static constexpr Field CR2_RXDMAEN = bit(0);
    static constexpr Field CR2_TXDMAEN = bit(1);
    static constexpr Field CR2_SSOE = bit(2);
    static constexpr Field CR2_FRF = bit(4);
    static constexpr Field CR2_ERRIE = bit(5);
    static constexpr Field CR2_RXNEIE = bit(6);
    static constexpr Field CR2_TXEIE = bit(7);

    static constexpr Field SR_RXNE = bit(0);
    static constexpr Field SR_TXE = bit(1);
    static constexpr Field SR_CHSIDE = bit(2);
    static constexpr Field SR_UDR = bit(3);
    static constexpr Field SR_CRCERR = bit(4);
    static constexpr Field SR_MODF = bit(5);
    static constexpr Field SR_OVR = bit(6);
    static constexpr Field SR_BSY = bit(7);
    static constexpr Field SR_FRE = bit(8);

    static constexpr Field DR_DR{0, 16};
    static constexpr Field CRCPR_CRCPOLY{0, 16};
    static constexpr Field I2SCFGR_I2SMOD = bit(11);

    Spi(const char* name, Scheduler& sched, ClockHz pclk, IrqLine irq);

    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(flags_, tx_, tx_full_, rx_, shift_, shifting_, crc_phase_, crc_after_dma_, frame_event_, txcrc_, rxcrc_,
           received_, dma_lines_, nss_input_, last_out_, seen_ovr_, seen_modf_);
        sck_.state(ar);
        mosi_.state(ar);
        miso_.state(ar);
        nss_.state(ar);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != DR; }

    // The device that answers on MISO now (nullptr: none selected; the pulled-up line reads
    // all ones).
    void set_device(std::function<SpiDevice*()> selected) { selected_ = std::move(selected); }
    // DMA requests: TX while TXE with TXDMAEN, RX while RXNE with RXDMAEN.
    void on_dma_request(std::function<void(bool tx, bool level, Cycle when)> fn) { dma_request_ = std::move(fn); }
    // The DMA stream feeding DR has moved its last item: with CRCEN the CRC follows it.
    void dma_transmit_complete();
    // NSS output (master with SSOE) changed: to select a device wired to it.
    void on_nss_output(std::function<void(bool level, Cycle when)> fn) { nss_changed_ = std::move(fn); }

    // Slave: a master on the bus clocks one frame of `mosi`; returns what this slave shifted
    // out on MISO (all ones when not selected or not enabled as a slave).
    std::uint16_t external_frame(std::uint16_t mosi, Cycle when);
    // The NSS pin's level as an input (hardware NSS, SSM = 0); idle high.
    void set_nss_input(bool level);

    // "<name>_SCK", "_MOSI", "_MISO" (the line as the bus carries it), "_NSS".
    SignalOut* output(std::string_view signal);

    // One frame's length at the current baud rate, in time units (0 while the clock is off).
    Cycle frame_time() const;
    unsigned frame_bits() const { return (cr1_ & CR1_DFF) != 0 ? 16 : 8; }

protected:
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;
    void clock_changed_gate(bool on) override;

private:
    static const DeclaredRegister kRegisters[];

    std::uint32_t read_sr(std::uint32_t mask);
    std::uint32_t read_dr(std::uint32_t mask);
    void write_dr(std::uint32_t value, std::uint32_t mask);
    void write_sr(std::uint32_t value, std::uint32_t mask);
    void write_cr1(std::uint32_t value, std::uint32_t mask);
    void write_cr2(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_txcrc(std::uint32_t mask);
    std::uint32_t read_rxcrc(std::uint32_t mask);
    void write_i2s(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);

    bool master() const { return (cr1_ & CR1_MSTR) != 0; }
    bool enabled() const { return (cr1_ & CR1_SPE) != 0 && clock_enabled(); }
    bool slave_selected() const;
    std::uint32_t status() const;
    void kick(Cycle at);
    void start_frame(Cycle at);
    void frame_ended(Cycle end);
    // The frame's bits on the wire, first sent first, and back.
    std::uint16_t exchange_with_device(std::uint16_t out, Cycle at);
    void publish(std::uint16_t out, std::uint16_t in, Cycle start);
    std::uint16_t crc_step(std::uint16_t crc, std::uint16_t frame) const;
    void check_modes();
    void mode_fault();
    void update_lines();

    Scheduler& sched_;
    ClockHz pclk_;
    IrqLine irq_;
    std::string base_;
    std::function<SpiDevice*()> selected_;
    DmaRequestLines::Fn dma_request_;
    std::function<void(bool, Cycle)> nss_changed_;

    const std::uint32_t& cr1_ = stored(CR1);
    const std::uint32_t& cr2_ = stored(CR2);

    std::uint32_t flags_ = 0;  // RXNE, CRCERR, MODF, OVR (TXE and BSY follow the buffers)
    std::uint16_t tx_ = 0;
    bool tx_full_ = false;
    std::uint16_t rx_ = 0;
    std::uint16_t shift_ = 0;
    bool shifting_ = false;
    bool crc_phase_ = false;      // the frame on the wire is the CRC
    bool crc_after_dma_ = false;  // the DMA's last item is out: the CRC goes next
    Scheduler::Id frame_event_ = 0;
    std::uint16_t txcrc_ = 0, rxcrc_ = 0;
    std::uint16_t received_ = 0;  // the frame coming in on MISO
    DmaRequestLines dma_lines_;
    bool nss_input_ = true;
    std::uint16_t last_out_ = 0;                 // a slave's shift register, sent again when nothing new
    bool seen_ovr_ = false, seen_modf_ = false;  // armed by an SR read

    SignalOut sck_, mosi_, miso_, nss_;
};

}  // namespace f401emu
