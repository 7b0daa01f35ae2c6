// SPI (RM0368 section 20): a master's frames timed by the baud-rate prescaler, the buffers and
// their flags, both bit orders and frame sizes, the clock and data lines in every mode, the
// hardware CRC, overrun and mode fault, slave frames, the DMA requests.
#include "harness.h"

#include "periph/spi.h"
#include "sim/time_units.h"

#include <deque>

namespace f401emu::test {
namespace {

constexpr int kIrq = 35;

// A device that records what it gets and answers from a queue (then 0x00).
class FakeSpiDevice final : public SpiDevice {
public:
    const std::string& name() const override { return name_; }
    void select(bool active, Cycle) override { selected = active; }
    std::uint8_t exchange(std::uint8_t mosi, Cycle) override
    {
        got.push_back(mosi);
        if (answers.empty()) {
            return 0;
        }
        const std::uint8_t a = answers.front();
        answers.pop_front();
        return a;
    }
    std::string name_ = "fake";
    bool selected = false;
    std::vector<std::uint8_t> got;
    std::deque<std::uint8_t> answers;
};

class SpiTest : public ::testing::Test {
protected:
    SpiTest() : spi("SPI1", sched, [this] { return pclk; }, {&lines, kIrq})
    {
        spi.set_device([this] { return attached ? &dev : nullptr; });
    }
    // Master, software NSS held high, the given prescaler and mode.
    void master(std::uint32_t extra = 0, unsigned br = 0)
    {
        wr(spi, Spi::CR1, Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_BR.of(br) | extra);
        set_bits(spi, Spi::CR1, Spi::CR1_SPE);
    }
    std::uint32_t sr() { return rd(spi, Spi::SR); }

    std::uint64_t pclk = kHsiHz;
    Scheduler sched;
    FakeIrqLines lines;
    Spi spi;
    FakeSpiDevice dev;
    bool attached = true;
};

TEST_F(SpiTest, ResetValues)
{
    EXPECT_EQ(sr(), 0x0002u);
    EXPECT_EQ(rd(spi, Spi::CRCPR), 0x0007u);
    EXPECT_EQ(rd(spi, Spi::I2SPR), 0x0002u);
    for (std::uint32_t off : {Spi::CR1, Spi::CR2, Spi::RXCRCR, Spi::TXCRCR, Spi::I2SCFGR}) {
        EXPECT_EQ(rd(spi, off), 0u) << off;
    }
}

// RM0368 20.3.3 and 20.5.1 (BR): f_SCK = PCLK / 2^(BR+1); a frame is 8 or 16 SCK periods.
TEST_F(SpiTest, AFrameLastsItsBitsAtThePrescaledClock)
{
    struct Case {
        unsigned br;
        bool dff;
        std::uint64_t pclk;
        Cycle frame;
    };
    const Case cases[] = {
        {0, false, kHsiHz, hsi_cycles(16)},      {1, false, kHsiHz, hsi_cycles(32)},
        {7, false, kHsiHz, hsi_cycles(8 * 256)}, {0, true, kHsiHz, hsi_cycles(32)},
        {2, false, kHsiHz / 2, hsi_cycles(128)},
    };
    for (const Case& c : cases) {
        pclk = c.pclk;
        wr(spi, Spi::CR1, 0);
        master(c.dff ? std::uint32_t{Spi::CR1_DFF} : 0u, c.br);
        EXPECT_EQ(spi.frame_time(), c.frame) << "BR " << c.br;
        const Cycle t0 = sched.now();
        wr(spi, Spi::DR, 0x5A);
        EXPECT_NE(sr() & Spi::SR_BSY, 0u);
        EXPECT_NE(sr() & Spi::SR_TXE, 0u) << "the byte moved to the shift register at once";
        run_until(sched, t0 + c.frame - 1);
        EXPECT_EQ(sr() & Spi::SR_RXNE, 0u);
        run_until(sched, t0 + c.frame);
        EXPECT_EQ(sr() & (Spi::SR_RXNE | Spi::SR_BSY), Spi::SR_RXNE);
        rd(spi, Spi::DR);
    }
}

TEST_F(SpiTest, FullDuplexBytesBothOrdersAndSixteenBitFrames)
{
    master();
    dev.answers = {0xC3, 0x01};
    wr(spi, Spi::DR, 0x9F);
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_EQ(rd(spi, Spi::DR), 0xC3u);
    // LSB first: the device, taking bits MSB first off the wire, sees the byte reversed.
    wr(spi, Spi::CR1, 0);
    master(Spi::CR1_LSBFIRST);
    wr(spi, Spi::DR, 0x01);
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_EQ(rd(spi, Spi::DR), 0x80u);
    // 16 bits: the high byte first.
    wr(spi, Spi::CR1, 0);
    master(Spi::CR1_DFF);
    dev.answers = {0x12, 0x34};
    wr(spi, Spi::DR, 0xABCD);
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_EQ(rd(spi, Spi::DR), 0x1234u);
    EXPECT_EQ(dev.got, (std::vector<std::uint8_t>{0x9F, 0x80, 0xAB, 0xCD}));
    // No device selected: MISO is pulled up.
    attached = false;
    wr(spi, Spi::DR, 0x0000);
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_EQ(rd(spi, Spi::DR), 0xFFFFu);
}

// RM0368 Figure 194 (data clock timing): SCK idles at CPOL; with CPHA = 0 the first edge is
// half a bit after the data, with CPHA = 1 it is with the data.
TEST_F(SpiTest, ClockAndDataLinesInEachMode)
{
    for (unsigned mode = 0; mode < 4; ++mode) {
        std::vector<std::pair<bool, Cycle>> sck, mosi;
        spi.output("SPI1_SCK")->connect([&](bool l, Cycle t) { sck.push_back({l, t}); });
        spi.output("SPI1_MOSI")->connect([&](bool l, Cycle t) { mosi.push_back({l, t}); });
        wr(spi, Spi::CR1, ((mode & 2) != 0 ? std::uint32_t{Spi::CR1_CPOL} : 0u));
        sck.clear();
        mosi.clear();
        master(((mode & 2) != 0 ? std::uint32_t{Spi::CR1_CPOL} : 0u) |
               ((mode & 1) != 0 ? std::uint32_t{Spi::CR1_CPHA} : 0u));
        const Cycle t0 = sched.now();
        wr(spi, Spi::DR, 0x80);  // one 1 then seven 0s
        run_until(sched, t0 + spi.frame_time());
        const Cycle h = hsi_cycles(1);  // half a bit at PCLK / 2
        const bool idle = (mode & 2) != 0;
        ASSERT_EQ(sck.size(), 16u) << "mode " << mode;
        EXPECT_EQ(sck[0], std::make_pair(!idle, t0 + ((mode & 1) != 0 ? 0 : h))) << "mode " << mode;
        EXPECT_EQ(sck[15].first, idle);
        ASSERT_GE(mosi.size(), 2u);
        EXPECT_EQ(mosi[mosi.size() - 2], std::make_pair(true, t0));
        EXPECT_EQ(mosi.back(), std::make_pair(false, t0 + 2 * h));
        rd(spi, Spi::DR);
    }
}

// RM0368 20.3.6 (CRC): with CRCEN, CRCNEXT after the last data sends TXCRC; the received
// CRC is compared with RXCRC and CRCERR set when they differ: CRC-8 with polynomial 7 (the
// reset CRCPR), most significant bit first, over the frames as the wire carries them.
TEST_F(SpiTest, HardwareCrcIsSentAndChecked)
{
    auto crc8 = [](std::initializer_list<std::uint8_t> bytes) {
        std::uint8_t c = 0;
        for (std::uint8_t b : bytes) {
            c ^= b;
            for (int i = 0; i < 8; ++i) {
                c = static_cast<std::uint8_t>((c & 0x80) != 0 ? (c << 1) ^ 0x07 : c << 1);
            }
        }
        return c;
    };
    master(Spi::CR1_CRCEN);
    // The device echoes what it got one byte later, then sends the CRC of what it sent.
    dev.answers = {0x10, 0x20, crc8({0x10, 0x20})};
    wr(spi, Spi::DR, 0x31);
    run_until(sched, sched.now() + spi.frame_time());
    rd(spi, Spi::DR);
    wr(spi, Spi::DR, 0x32);
    set_bits(spi, Spi::CR1, Spi::CR1_CRCNEXT);
    run_until(sched, sched.now() + 2 * spi.frame_time());
    EXPECT_EQ(dev.got, (std::vector<std::uint8_t>{0x31, 0x32, crc8({0x31, 0x32})}));
    EXPECT_EQ(rd(spi, Spi::TXCRCR), crc8({0x31, 0x32}));
    EXPECT_EQ(rd(spi, Spi::RXCRCR), crc8({0x10, 0x20}));
    EXPECT_EQ(sr() & Spi::SR_CRCERR, 0u);
    EXPECT_EQ(rd(spi, Spi::CR1) & Spi::CR1_CRCNEXT, 0u);
    // A wrong CRC from the device: CRCERR, cleared by writing 0.
    wr(spi, Spi::CR1, 0);
    master(Spi::CR1_CRCEN);
    dev.answers = {0x10, 0x00};
    rd(spi, Spi::DR);
    wr(spi, Spi::DR, 0x31);
    set_bits(spi, Spi::CR1, Spi::CR1_CRCNEXT);
    run_until(sched, sched.now() + 2 * spi.frame_time());
    EXPECT_NE(sr() & Spi::SR_CRCERR, 0u);
    wr(spi, Spi::SR, 0);
    EXPECT_EQ(sr() & Spi::SR_CRCERR, 0u);
}

// RM0368 20.4.8: OVR when a frame completes with RXNE set, cleared by a DR read then an SR
// read; MODF when a master's NSS goes low, cleared by an SR access then a CR1 write.
TEST_F(SpiTest, OverrunAndModeFault)
{
    master();
    dev.answers = {1, 2};
    wr(spi, Spi::DR, 0);
    run_until(sched, sched.now() + spi.frame_time());
    wr(spi, Spi::DR, 0);
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_NE(sr() & Spi::SR_OVR, 0u);
    EXPECT_EQ(rd(spi, Spi::DR), 1u) << "the new frame is lost";
    sr();  // the DR read, then this SR read, clear OVR
    EXPECT_EQ(sr() & Spi::SR_OVR, 0u);
    // SSI low in software NSS mode: the master's NSS input is low.
    wr(spi, Spi::CR1, Spi::CR1_MSTR | Spi::CR1_SSM | Spi::CR1_SPE);
    EXPECT_NE(sr() & Spi::SR_MODF, 0u);
    EXPECT_EQ(rd(spi, Spi::CR1) & (Spi::CR1_MSTR | Spi::CR1_SPE), 0u);
    wr(spi, Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI);
    EXPECT_EQ(sr() & Spi::SR_MODF, 0u);
}

// Slave: a master on the bus clocks frames; the slave answers with its transmit buffer while
// NSS (here by software, SSI = 0) selects it.
TEST_F(SpiTest, SlaveExchangesFramesWithTheBusMaster)
{
    wr(spi, Spi::CR1, Spi::CR1_SSM | Spi::CR1_SSI | Spi::CR1_SPE);
    EXPECT_EQ(spi.external_frame(0x11, sched.now()), 0xFFu) << "not selected";
    wr(spi, Spi::CR1, Spi::CR1_SSM | Spi::CR1_SPE);
    wr(spi, Spi::DR, 0xA5);
    EXPECT_EQ(spi.external_frame(0x11, sched.now()), 0xA5u);
    EXPECT_EQ(rd(spi, Spi::DR), 0x11u);
    EXPECT_NE(sr() & Spi::SR_TXE, 0u);
}

TEST_F(SpiTest, DmaRequestsFollowTxeAndRxne)
{
    std::vector<std::pair<bool, bool>> req;
    spi.on_dma_request([&](bool tx, bool level, Cycle) { req.push_back({tx, level}); });
    wr(spi, Spi::CR2, Spi::CR2_TXDMAEN | Spi::CR2_RXDMAEN);
    EXPECT_TRUE(req.empty()) << "TX requests only while SPE";
    master();
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0], std::make_pair(true, true));
    wr(spi, Spi::DR, 1);  // to the shift register: TXE stays 1
    wr(spi, Spi::DR, 2);  // TXE 0
    EXPECT_EQ(req.back(), std::make_pair(true, false));
    run_until(sched, sched.now() + spi.frame_time());
    EXPECT_EQ(req.back(), std::make_pair(false, true));
    rd(spi, Spi::DR);
    EXPECT_EQ(req.back(), std::make_pair(false, false));
}

}  // namespace
}  // namespace f401emu::test
