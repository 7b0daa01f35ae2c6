// Inter-integrated circuit interface (I2C1..I2C3), I2C mode: master transmitter and receiver
// with 7- and 10-bit addresses, start, repeated start and stop conditions, ACK/NACK and AF,
// the SR1-then-SR2 sequences that clear SB, ADDR, ADD10, BTF and STOPF, the bus held (clock
// stretched) while ADDR or BTF waits for software, POS and LAST for the last bytes of a
// reception, the DMA requests, the event and error interrupt lines; SCL from CCR in standard
// and fast mode (both duty cycles). Slave mode answers a master on the bus through methods.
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
#include <vector>

namespace f401emu {

class I2c final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        CR1 = 0x00,
        CR2 = 0x04,
        OAR1 = 0x08,
        OAR2 = 0x0C,
        DR = 0x10,
        SR1 = 0x14,
        SR2 = 0x18,
        CCR = 0x1C,
        TRISE = 0x20,
        FLTR = 0x24
    };

    static constexpr Field CR1_PE = bit(0);
    static constexpr Field CR1_SMBUS = bit(1);
    static constexpr Field CR1_SMBTYPE = bit(3);
    static constexpr Field CR1_ENARP = bit(4);
    static constexpr Field CR1_ENPEC = bit(5);
    static constexpr Field CR1_ENGC = bit(6);
    static constexpr Field CR1_NOSTRETCH = bit(7);
    static constexpr Field CR1_START = bit(8);
    static constexpr Field CR1_STOP = bit(9);
    static constexpr Field CR1_ACK = bit(10);
    static constexpr Field CR1_POS = bit(11);
    static constexpr Field CR1_PEC = bit(12);
    static constexpr Field CR1_ALERT = bit(13);
    static constexpr Field CR1_SWRST = bit(15);

    static constexpr Field CR2_FREQ{0, 6};
    static constexpr Field CR2_ITERREN = bit(8);
    static constexpr Field CR2_ITEVTEN = bit(9);
    static constexpr Field CR2_ITBUFEN = bit(10);
    static constexpr Field CR2_DMAEN = bit(11);
    static constexpr Field CR2_LAST = bit(12);

    static constexpr Field OAR1_ADD{0, 10};
    static constexpr Field OAR1_ADD7{1, 7};
    static constexpr Field OAR1_ADDMODE = bit(15);
    static constexpr Field OAR2_ENDUAL = bit(0);
    static constexpr Field OAR2_ADD2{1, 7};

    static constexpr Field SR1_SB = bit(0);
    static constexpr Field SR1_ADDR = bit(1);
    static constexpr Field SR1_BTF = bit(2);
    static constexpr Field SR1_ADD10 = bit(3);
    static constexpr Field SR1_STOPF = bit(4);
    static constexpr Field SR1_RXNE = bit(6);
    static constexpr Field SR1_TXE = bit(7);
    static constexpr Field SR1_BERR = bit(8);
    static constexpr Field SR1_ARLO = bit(9);
    static constexpr Field SR1_AF = bit(10);
    static constexpr Field SR1_OVR = bit(11);
    static constexpr Field SR1_PECERR = bit(12);
    static constexpr Field SR1_TIMEOUT = bit(14);
    static constexpr Field SR1_SMBALERT = bit(15);

    static constexpr Field SR2_MSL = bit(0);
    static constexpr Field SR2_BUSY = bit(1);
    static constexpr Field SR2_TRA = bit(2);
    static constexpr Field SR2_GENCALL = bit(4);
    static constexpr Field SR2_DUALF = bit(7);

    static constexpr Field CCR_CCR{0, 12};
    static constexpr Field CCR_DUTY = bit(14);
    static constexpr Field CCR_FS = bit(15);
    static constexpr Field TRISE_TRISE{0, 6};
    static constexpr Field DR_DR{0, 8};

    I2c(const char* name, Scheduler& sched, ClockHz pclk, IrqLine event_irq, IrqLine error_irq);

    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(sr1_, sr2_, dr_, dr_full_, shift_, shift_full_, phase_, event_, target_, addr10_high_, receiving_ack_,
           stop_pending_, start_pending_, nack_next_, dma_lines_, seen_sr1_, slave_read_, device_, pos_ack_);
        scl_.state(ar);
        sda_.state(ar);
    }
    bool read_is_stable(std::uint32_t offset) const override { return offset != DR && offset != SR2; }

    // The devices on the bus, by address (none answers: the address is not acknowledged).
    void set_devices(std::function<std::vector<I2cDevice*>()> devices) { devices_ = std::move(devices); }
    void on_dma_request(std::function<void(bool tx, bool level, Cycle when)> fn) { dma_request_ = std::move(fn); }
    // The DMA stream reading DR has one item left (EOT-1): with LAST the next byte is NACKed.
    void dma_last_but_one();

    // Slave: a master on the bus addresses this interface (7-bit `address`, or 10-bit with
    // ten_bit); true when it acknowledges. While ADDR or BTF is set the slave holds SCL low:
    // stretching() says so, and the master waits.
    bool slave_address(std::uint16_t address, bool ten_bit, bool read, Cycle when);
    bool stretching() const;
    bool slave_write(std::uint8_t byte, Cycle when);  // the master sends; true: ACK
    std::uint8_t slave_read(bool ack, Cycle when);    // the master reads and (N)ACKs
    void slave_stop(Cycle when);

    // "<name>_SCL", "<name>_SDA": the bus lines as they are (open drain, pulled up).
    SignalOut* output(std::string_view signal);

    // One SCL period at the current CCR and PCLK, in time units (0 when not set).
    Cycle scl_period() const;

protected:
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;

private:
    static const DeclaredRegister kRegisters[];
    enum Phase : std::uint8_t { Idle, Starting, StartDone, Address, Address10Low, AddrWait, Data, Stopping };

    void write_cr1(std::uint32_t value, std::uint32_t mask);
    void write_cr2(std::uint32_t value, std::uint32_t mask);
    void write_dr(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_dr(std::uint32_t mask);
    std::uint32_t read_sr1(std::uint32_t mask);
    void write_sr1(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_sr2(std::uint32_t mask);
    void write_ccr(std::uint32_t value, std::uint32_t mask);

    bool master() const { return (sr2_ & SR2_MSL) != 0; }
    I2cDevice* find(std::uint16_t address, bool ten_bit, bool match_high_only) const;
    void post(Cycle at, void (I2c::*fn)(Cycle));
    void cancel();
    void start_condition(Cycle at);
    void start_done(Cycle at);
    void address_done(Cycle at);
    void begin_byte(Cycle at);
    void byte_done(Cycle at);
    void stop_condition(Cycle at);
    void stop_done(Cycle at);
    void continue_master(Cycle at);
    void publish_start(Cycle at);
    void ack_point(Cycle at);
    void publish_byte(std::uint8_t byte, Cycle at);
    void publish_ack(bool ack, Cycle at);
    void publish_stop(Cycle at);
    void report_unmodelled_modes();
    void update_lines();

    Scheduler& sched_;
    ClockHz pclk_;
    IrqLine event_irq_, error_irq_;
    std::string base_;
    std::function<std::vector<I2cDevice*>()> devices_;
    DmaRequestLines::Fn dma_request_;

    const std::uint32_t& cr1_ = stored(CR1);
    const std::uint32_t& cr2_ = stored(CR2);

    std::uint32_t sr1_ = 0, sr2_ = 0;
    std::uint8_t dr_ = 0;
    bool dr_full_ = false;    // transmitter: DR written and not yet shifted
    std::uint8_t shift_ = 0;  // receiver: a byte held in the shift register (BTF)
    bool shift_full_ = false;
    Phase phase_ = Idle;
    Scheduler::Id event_ = 0;
    std::uint16_t target_ = 0;      // the address being sent (the 10-bit header's device)
    std::uint8_t addr10_high_ = 0;  // the header's two address bits, 0xFF: none sent
    bool receiving_ack_ = false;    // the byte on the bus is (or will be) acknowledged
    bool pos_ack_ = false;          // ACK as the byte being received began
    bool stop_pending_ = false;     // STOP after the byte in progress
    bool start_pending_ = false;    // a repeated start after the byte in progress
    bool nack_next_ = false;        // LAST with the DMA's EOT-1: NACK the next byte
    DmaRequestLines dma_lines_;
    std::uint32_t seen_sr1_ = 0;  // SR1 as the last SR1 read showed it
    bool slave_read_ = false;
    I2cDevice* device_ = nullptr;  // the device addressed (not part of a snapshot: found again)

    SignalOut scl_, sda_;
};

}  // namespace f401emu
