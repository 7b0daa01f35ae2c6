// I2C (RM0368 section 18): the master's start, address, data and stop with their flags and
// the SR1-then-SR2 sequences, 7- and 10-bit addresses, NACK and AF, reception of one, two and
// more bytes as the manual's procedures do it, SCL timing in standard and fast mode, the bus
// lines, slave mode, the DMA requests.
#include "harness.h"

#include "periph/i2c.h"
#include "sim/time_units.h"

#include <deque>

namespace f401emu::test {
namespace {

constexpr int kEventIrq = 31;
constexpr int kErrorIrq = 32;

class FakeI2cDevice final : public I2cDevice {
public:
    FakeI2cDevice(std::uint16_t addr, bool ten = false) : addr_(addr), ten_(ten) {}
    const std::string& name() const override { return name_; }
    std::uint16_t address() const override { return addr_; }
    bool ten_bit() const override { return ten_; }
    bool start(bool read, Cycle) override
    {
        log.push_back(read ? "R" : "W");
        return !busy;
    }
    bool write(std::uint8_t byte, Cycle) override
    {
        written.push_back(byte);
        return written.size() < nack_after;
    }
    std::uint8_t read(Cycle) override { return next++; }
    void stop(Cycle) override { log.push_back("P"); }
    std::string name_ = "fake";
    std::uint16_t addr_;
    bool ten_;
    bool busy = false;
    std::size_t nack_after = 1000;
    std::uint8_t next = 0x40;
    std::vector<std::string> log;
    std::vector<std::uint8_t> written;
};

class I2cTest : public ::testing::Test {
protected:
    I2cTest() : i2c("I2C1", sched, [] { return kHsiHz; }, {&lines, kEventIrq}, {&lines, kErrorIrq})
    {
        i2c.set_devices([this] { return std::vector<I2cDevice*>{&dev, &dev10}; });
    }
    // 100 kHz at PCLK1 = 16 MHz: CCR = 80, SCL 10 us.
    void enable()
    {
        wr(i2c, I2c::CR2, 16);
        wr(i2c, I2c::CCR, 80);
        wr(i2c, I2c::TRISE, 17);
        set_bits(i2c, I2c::CR1, I2c::CR1_PE);
    }
    std::uint32_t sr1() { return rd(i2c, I2c::SR1); }
    std::uint32_t sr2() { return rd(i2c, I2c::SR2); }
    void settle(unsigned periods = 12) { run_until(sched, sched.now() + periods * i2c.scl_period()); }
    void start_and_address(std::uint8_t byte)
    {
        set_bits(i2c, I2c::CR1, I2c::CR1_START);
        settle(2);
        ASSERT_NE(sr1() & I2c::SR1_SB, 0u);
        wr(i2c, I2c::DR, byte);
        settle();
    }

    Scheduler sched;
    FakeIrqLines lines;
    I2c i2c;
    FakeI2cDevice dev{0x50};
    FakeI2cDevice dev10{0x2A5, true};
};

TEST_F(I2cTest, ResetValues)
{
    EXPECT_EQ(rd(i2c, I2c::TRISE), 2u);
    for (std::uint32_t off : {I2c::CR1, I2c::CR2, I2c::OAR1, I2c::OAR2, I2c::DR, I2c::SR1, I2c::SR2, I2c::CCR}) {
        EXPECT_EQ(rd(i2c, off), 0u) << off;
    }
}

// RM0368 18.6.8 (CCR): standard mode Thigh = Tlow = CCR x TPCLK1; fast mode 1:2, or 9:16
// with DUTY.
TEST_F(I2cTest, SclPeriodFromCcr)
{
    struct Case {
        std::uint32_t ccr;
        Cycle period;
    };
    const Case cases[] = {
        {80, hsi_cycles(160)},                              // 100 kHz
        {I2c::CCR_FS | 13, hsi_cycles(39)},                 // about 410 kHz, duty 2
        {I2c::CCR_FS | I2c::CCR_DUTY | 2, hsi_cycles(50)},  // 320 kHz, duty 16/9
    };
    for (const Case& c : cases) {
        wr(i2c, I2c::CCR, c.ccr);
        EXPECT_EQ(i2c.scl_period(), c.period) << std::hex << c.ccr;
    }
}

// RM0368 18.3.3, Figure 164 (master transmitter): SB, cleared by an SR1 read and the address
// written to DR; ADDR cleared by SR1 then SR2; TxE; BTF while DR waits; STOP.
TEST_F(I2cTest, MasterTransmitterSequence)
{
    enable();
    start_and_address(0x50 << 1);
    EXPECT_EQ(sr1() & (I2c::SR1_SB | I2c::SR1_ADDR), I2c::SR1_ADDR);
    EXPECT_EQ(sr2() & (I2c::SR2_MSL | I2c::SR2_BUSY | I2c::SR2_TRA), I2c::SR2_MSL | I2c::SR2_BUSY | I2c::SR2_TRA);
    EXPECT_EQ(sr1() & I2c::SR1_ADDR, 0u) << "SR1 then SR2 cleared it";
    EXPECT_NE(sr1() & I2c::SR1_TXE, 0u);
    const Cycle t0 = sched.now();
    wr(i2c, I2c::DR, 0x10);
    wr(i2c, I2c::DR, 0x20);  // waits in DR while 0x10 shifts
    EXPECT_EQ(sr1() & I2c::SR1_TXE, 0u);
    run_until(sched, t0 + 9 * i2c.scl_period() - 1);
    EXPECT_EQ(dev.written.size(), 1u) << "the device takes each byte as it starts";
    run_until(sched, t0 + 18 * i2c.scl_period());
    EXPECT_EQ(sr1() & (I2c::SR1_TXE | I2c::SR1_BTF), I2c::SR1_TXE | I2c::SR1_BTF);
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    settle(2);
    EXPECT_EQ(sr2() & (I2c::SR2_MSL | I2c::SR2_BUSY), 0u);
    EXPECT_EQ(rd(i2c, I2c::CR1) & I2c::CR1_STOP, 0u);
    EXPECT_EQ(dev.written, (std::vector<std::uint8_t>{0x10, 0x20}));
    EXPECT_EQ(dev.log, (std::vector<std::string>{"W", "P"}));
}

// An address nobody answers, or a busy device, is not acknowledged: AF (an error interrupt),
// the master holds the bus until STOP.
TEST_F(I2cTest, NoAcknowledgeSetsAf)
{
    enable();
    set_bits(i2c, I2c::CR2, I2c::CR2_ITERREN);
    start_and_address(0x33 << 1);
    EXPECT_EQ(sr1() & (I2c::SR1_ADDR | I2c::SR1_AF), I2c::SR1_AF);
    EXPECT_TRUE(lines.high(kErrorIrq));
    wr(i2c, I2c::SR1, ~std::uint32_t{I2c::SR1_AF});
    EXPECT_FALSE(lines.high(kErrorIrq));
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    settle(2);
    dev.busy = true;
    start_and_address(0x50 << 1);
    EXPECT_NE(sr1() & I2c::SR1_AF, 0u);
    // A data byte NACKed by the device: AF too.
    wr(i2c, I2c::SR1, 0);
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    settle(2);
    dev.busy = false;
    dev.nack_after = 1;
    start_and_address(0x50 << 1);
    sr1();
    sr2();
    wr(i2c, I2c::DR, 0x01);
    settle();
    EXPECT_NE(sr1() & I2c::SR1_AF, 0u);
}

// RM0368 18.3.3 (master receiver): one byte (ACK cleared before ADDR is, STOP after), two
// bytes (POS), more (BTF, then ACK cleared before the last-but-one read).
TEST_F(I2cTest, MasterReceiverProcedures)
{
    enable();
    // One byte.
    start_and_address(0x50 << 1 | 1);
    sr1();
    sr2();
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    settle();
    EXPECT_NE(sr1() & I2c::SR1_RXNE, 0u);
    EXPECT_EQ(rd(i2c, I2c::DR), 0x40u);
    EXPECT_EQ(sr2() & I2c::SR2_BUSY, 0u);
    // Two bytes: POS and ACK, clear ADDR, clear ACK, wait BTF, STOP, read twice.
    set_bits(i2c, I2c::CR1, I2c::CR1_POS | I2c::CR1_ACK);
    start_and_address(0x50 << 1 | 1);
    sr1();
    sr2();
    wr(i2c, I2c::CR1, rd(i2c, I2c::CR1) & ~I2c::CR1_ACK);
    settle(20);
    EXPECT_NE(sr1() & I2c::SR1_BTF, 0u);
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    EXPECT_EQ(rd(i2c, I2c::DR), 0x41u);
    EXPECT_EQ(rd(i2c, I2c::DR), 0x42u);
    settle(2);
    EXPECT_EQ(sr2() & I2c::SR2_BUSY, 0u);
    // Four bytes: the bus is held (BTF) while DR is unread, so no byte is lost.
    wr(i2c, I2c::CR1, I2c::CR1_PE | I2c::CR1_ACK);
    start_and_address(0x50 << 1 | 1);
    sr1();
    sr2();
    settle(100);
    EXPECT_NE(sr1() & I2c::SR1_BTF, 0u) << "bytes 1 and 2 received, the bus held";
    EXPECT_EQ(rd(i2c, I2c::DR), 0x43u);
    settle(20);
    wr(i2c, I2c::CR1, rd(i2c, I2c::CR1) & ~I2c::CR1_ACK);  // byte 4 to be NACKed
    EXPECT_EQ(rd(i2c, I2c::DR), 0x44u);
    set_bits(i2c, I2c::CR1, I2c::CR1_STOP);
    EXPECT_EQ(rd(i2c, I2c::DR), 0x45u);
    settle(20);
    EXPECT_EQ(rd(i2c, I2c::DR), 0x46u);
    EXPECT_EQ(sr2() & I2c::SR2_BUSY, 0u);
    EXPECT_EQ(dev.next, 0x47u) << "seven bytes read in all";
}

// RM0368 18.3.3 (10-bit addressing): the header 11110xx0 sets ADD10, the low byte ADDR; a
// repeated start with the header and R/W = 1 reads the same device.
TEST_F(I2cTest, TenBitAddressing)
{
    enable();
    start_and_address(0xF0 | (0x2A5 >> 7 & 6));
    EXPECT_EQ(sr1() & (I2c::SR1_ADD10 | I2c::SR1_ADDR), I2c::SR1_ADD10);
    wr(i2c, I2c::DR, 0xA5);
    settle();
    EXPECT_NE(sr1() & I2c::SR1_ADDR, 0u);
    sr2();
    set_bits(i2c, I2c::CR1, I2c::CR1_START);
    settle(2);
    ASSERT_NE(sr1() & I2c::SR1_SB, 0u);
    wr(i2c, I2c::DR, 0xF1 | (0x2A5 >> 7 & 6));
    settle();
    EXPECT_NE(sr1() & I2c::SR1_ADDR, 0u);
    EXPECT_EQ(sr2() & I2c::SR2_TRA, 0u);
    EXPECT_EQ(dev10.log, (std::vector<std::string>{"W", "R"}));
    EXPECT_TRUE(dev.log.empty());
}

// The wire: a start is SDA falling while SCL is high, each bit is sampled on SCL's high phase,
// the ninth the acknowledge (SDA low).
TEST_F(I2cTest, BusLinesCarryStartAddressAckAndStop)
{
    std::vector<std::pair<bool, Cycle>> scl, sda;
    i2c.output("I2C1_SCL")->connect([&](bool l, Cycle t) { scl.push_back({l, t}); });
    i2c.output("I2C1_SDA")->connect([&](bool l, Cycle t) { sda.push_back({l, t}); });
    enable();
    start_and_address(0x50 << 1);
    // Sample SDA at every SCL rising edge.
    std::vector<int> bits;
    for (const auto& [level, t] : scl) {
        if (!level) {
            continue;
        }
        bool s = true;
        for (const auto& [l, u] : sda) {
            if (u <= t) {
                s = l;
            }
        }
        bits.push_back(s ? 1 : 0);
    }
    // 1010000, then 0 (write) and the device's acknowledge (0).
    EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 0, 0, 0, 0, 0, 0}));
    ASSERT_GE(sda.size(), 1u);
    EXPECT_FALSE(sda[0].first) << "the start: SDA falls first";
    EXPECT_TRUE(scl.empty() || scl[0].second > sda[0].second) << "while SCL is high";
}

TEST_F(I2cTest, SlaveAnswersAMasterOnTheBus)
{
    wr(i2c, I2c::OAR1, (0x3C << 1) | (1u << 14));
    set_bits(i2c, I2c::CR1, I2c::CR1_PE);
    EXPECT_FALSE(i2c.slave_address(0x3C, false, false, sched.now())) << "ACK is 0";
    set_bits(i2c, I2c::CR1, I2c::CR1_ACK);
    EXPECT_FALSE(i2c.slave_address(0x3D, false, false, sched.now()));
    EXPECT_TRUE(i2c.slave_address(0x3C, false, false, sched.now()));
    EXPECT_TRUE(i2c.stretching());
    sr1();
    sr2();
    EXPECT_FALSE(i2c.stretching());
    EXPECT_TRUE(i2c.slave_write(0x99, sched.now()));
    EXPECT_EQ(rd(i2c, I2c::DR), 0x99u);
    i2c.slave_stop(sched.now());
    EXPECT_NE(sr1() & I2c::SR1_STOPF, 0u);
    set_bits(i2c, I2c::CR1, 0);
    EXPECT_EQ(sr1() & I2c::SR1_STOPF, 0u) << "SR1 read, then a CR1 write";
}

TEST_F(I2cTest, DmaRequestsAndLastNackTheFinalByte)
{
    std::vector<std::pair<bool, bool>> req;
    i2c.on_dma_request([&](bool tx, bool level, Cycle) { req.push_back({tx, level}); });
    enable();
    wr(i2c, I2c::CR2, 16 | I2c::CR2_DMAEN | I2c::CR2_LAST);
    set_bits(i2c, I2c::CR1, I2c::CR1_ACK);
    start_and_address(0x50 << 1 | 1);
    sr1();
    sr2();
    settle(9);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req.back(), std::make_pair(false, true));
    rd(i2c, I2c::DR);  // as the DMA does
    i2c.dma_last_but_one();
    settle(9);
    rd(i2c, I2c::DR);
    settle(30);
    EXPECT_EQ(dev.next, 0x42u) << "the byte after EOT-1 was NACKed: no more were read";
}

}  // namespace
}  // namespace f401emu::test
