// DMA2: reset values, request routing by channel, item moves with sizes and increments,
// circular and normal mode, NDTR reload, HTIF/TCIF, flag clearing, register locking while
// enabled, transfer errors, memory-to-memory, the stream interrupt lines.
#include "harness.h"

#include "periph/dma.h"
#include "sim/time_units.h"

#include <algorithm>

namespace f401emu::test {
namespace {

// The request latency at the 16 MHz HCLK these controllers run on.
constexpr Cycle kLatency = hsi_cycles(DmaController::kRequestLatency);
constexpr std::uint32_t kDataRegister = 0x4C;
constexpr std::uint32_t kPeriph = 0x40012000;
constexpr std::uint32_t kDest = FakeBus::kRam + 0x100;

// A peripheral with one data register that counts its reads.
class DataSource final : public Peripheral {
public:
    // Reads return consecutive values from 0x1230, so a value found in RAM tells which read it
    // came from.
    const char* name() const override { return "source"; }
    void reset() override {}
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) override
    {
        if (offset != kDataRegister) {
            return false;
        }
        ++reads;
        last_size = size;
        value = next++;
        return true;
    }
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) override
    {
        (void)size;
        // The value is recorded before the offset is checked, so a write to a wrong offset shows
        // up in written as well as failing on the bus.
        written.push_back(value);
        return offset == kDataRegister;
    }
    std::uint32_t next = 0x1230;
    int reads = 0;
    unsigned last_size = 0;
    std::vector<std::uint32_t> written;
};

std::uint32_t stream_reg(unsigned s, std::uint32_t reg)
{
    return DmaController::kStreamBase + s * DmaController::kStreamStride + reg;
}

class DmaTest : public ::testing::Test {
protected:
    // The list gives the interrupt line of each stream by index. It isn't contiguous: streams 0 to
    // 4 use 56 to 60, streams 5 to 7 use 68 to 70.
    DmaTest() : dma("DMA2", sched, bus, &lines, {56, 57, 58, 59, 60, 68, 69, 70})
    {
        bus.periph = &source;
        bus.periph_base = kPeriph;
        dma.set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) {
            if (ev == TraceEvent::DmaTcif0Set) {
                tcif0.push_back({ev, when, arg});
            }
        });
    }

    // Stream 0 as the capture chain sets it up: 16-bit items, circular, one item, channel 0.
    void capture_stream()
    {
        wr(dma, stream_reg(0, DmaStream::CR), 0);
        // MSIZE and, on the next line, PSIZE are set to 1, which means 16-bit items.
        set_bits(dma, stream_reg(0, DmaStream::CR), 1u << 13);
        set_bits(dma, stream_reg(0, DmaStream::CR), 1u << 11);
        set_bits(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_CIRC);
        wr(dma, stream_reg(0, DmaStream::CR), rd(dma, stream_reg(0, DmaStream::CR)));
        wr(dma, stream_reg(0, DmaStream::NDTR), 1);
        wr(dma, stream_reg(0, DmaStream::M0AR), kDest);
        wr(dma, stream_reg(0, DmaStream::PAR), kPeriph + kDataRegister);
        set_bits(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_EN);
    }

    // A request at 16 MHz cycle `at_cycle`.
    void request(unsigned stream, unsigned channel, Cycle at_cycle)
    {
        const Cycle at = hsi_cycles(at_cycle);
        run_until(sched, at);
        dma.set_request(stream, channel, true);
        run_until(sched, at + kLatency);
        dma.set_request(stream, channel, false);
    }

    std::uint32_t lisr() { return rd(dma, DmaController::LISR); }

    Scheduler sched;
    FakeBus bus;
    DataSource source;
    FakeIrqLines lines;
    DmaController dma;
    std::vector<TraceRecord> tcif0;
};

// FCR is the one stream register that doesn't reset to 0. Offset 0xD0 is the first past the eight
// stream blocks; it is read directly because rd() would fail the test on an unmapped offset.
TEST_F(DmaTest, ResetValues)
{
    for (std::uint32_t off : {DmaController::LISR, DmaController::HISR, DmaController::LIFCR, DmaController::HIFCR}) {
        EXPECT_EQ(rd(dma, off), 0u);
    }
    for (unsigned s = 0; s < 8; ++s) {
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::CR)), 0u);
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::NDTR)), 0u);
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::PAR)), 0u);
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::M0AR)), 0u);
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::M1AR)), 0u);
        EXPECT_EQ(rd(dma, stream_reg(s, DmaStream::FCR)), 0x21u);
    }
    std::uint32_t v = 0;
    EXPECT_FALSE(dma.read(0xD0, 4, v));
}

TEST_F(DmaTest, CircularSingleItemReloadsAndSetsTcif0EachTime)
{
    capture_stream();
    request(0, 0, 1000);
    EXPECT_EQ(source.reads, 1);
    EXPECT_EQ(source.last_size, 2u);
    EXPECT_EQ(bus.ram16(kDest), 0x1230u);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::NDTR)), 1u);
    EXPECT_NE(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    EXPECT_EQ(lisr() & (DmaStream::TCIF | DmaStream::HTIF), DmaStream::TCIF | DmaStream::HTIF);
    ASSERT_EQ(tcif0.size(), 1u);
    EXPECT_EQ(tcif0[0].when, hsi_cycles(1000) + kLatency);
    EXPECT_EQ(tcif0[0].arg, 0x1230u);

    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    EXPECT_EQ(lisr() & DmaStream::TCIF, 0u);
    request(0, 0, 2000);
    EXPECT_EQ(bus.ram16(kDest), 0x1231u);
    EXPECT_NE(lisr() & DmaStream::TCIF, 0u);
    EXPECT_EQ(tcif0.size(), 2u);
}

TEST_F(DmaTest, TheItemMovesAfterTheRequestLatency)
{
    capture_stream();
    run_until(sched, hsi_cycles(500));
    dma.set_request(0, 0, true);
    run_until(sched, hsi_cycles(500) + kLatency - 1);
    EXPECT_EQ(source.reads, 0);
    run_until(sched, hsi_cycles(500) + kLatency);
    EXPECT_EQ(source.reads, 1);
}

// The clear registers act on 1 bits. Neither a zero, nor ones at other streams' places, nor ones
// in HIFCR, which serves streams 4 to 7, may touch stream 0's flags.
TEST_F(DmaTest, FlagClearWritesClearOnlyTheOnesWritten)
{
    capture_stream();
    request(0, 0, 100);
    ASSERT_EQ(lisr(), DmaStream::TCIF | DmaStream::HTIF);
    wr(dma, DmaController::LIFCR, 0);
    EXPECT_EQ(lisr(), DmaStream::TCIF | DmaStream::HTIF);
    wr(dma, DmaController::LIFCR, ~0u & ~(DmaStream::TCIF | DmaStream::HTIF));  // other streams' bits
    EXPECT_EQ(lisr(), DmaStream::TCIF | DmaStream::HTIF);
    wr(dma, DmaController::HIFCR, ~0u);
    EXPECT_EQ(lisr(), DmaStream::TCIF | DmaStream::HTIF);
    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    EXPECT_EQ(lisr(), DmaStream::HTIF);
    wr(dma, DmaController::LISR, 0);  // read-only
    EXPECT_EQ(lisr(), DmaStream::HTIF);
}

TEST_F(DmaTest, EachStreamsFlagsSitAtItsPlace)
{
    const std::pair<unsigned, unsigned> places[] = {{0, 0}, {1, 6}, {2, 16}, {3, 22}, {4, 0}, {5, 6}, {6, 16}, {7, 22}};
    for (const auto& [s, shift] : places) {
        Scheduler sch;
        FakeBus b;
        b.periph = &source;
        b.periph_base = kPeriph;
        DmaController d("DMA2", sch, b, nullptr, {-1, -1, -1, -1, -1, -1, -1, -1});
        wr(d, stream_reg(s, DmaStream::NDTR), 1);
        wr(d, stream_reg(s, DmaStream::PAR), kPeriph + kDataRegister);
        wr(d, stream_reg(s, DmaStream::M0AR), kDest);
        wr(d, stream_reg(s, DmaStream::CR), (3u << 25) | DmaStream::CR_EN);  // channel 3
        d.set_request(s, 3, true);
        run_until(sch, hsi_cycles(10));
        const std::uint32_t isr = rd(d, s < 4 ? DmaController::LISR : DmaController::HISR);
        EXPECT_EQ(isr, (DmaStream::TCIF | DmaStream::HTIF) << shift) << "stream " << s;
        wr(d, s < 4 ? DmaController::LIFCR : DmaController::HIFCR, DmaStream::TCIF << shift);
        EXPECT_EQ(rd(d, s < 4 ? DmaController::LISR : DmaController::HISR), DmaStream::HTIF << shift);
    }
}

TEST_F(DmaTest, AStreamServesOnlyTheChannelItSelects)
{
    capture_stream();
    // Stream 0 selects channel 0, so channel 1 is ignored; the next request goes to stream 1,
    // which was never enabled.
    request(0, 1, 100);
    request(1, 0, 200);
    EXPECT_EQ(source.reads, 0);
    request(0, 0, 300);
    EXPECT_EQ(source.reads, 1);
}

TEST_F(DmaTest, ARequestRaisedBeforeEnableIsServedOnEnable)
{
    dma.set_request(0, 0, true);
    run_until(sched, hsi_cycles(100));
    capture_stream();
    run_until(sched, hsi_cycles(100) + kLatency);
    EXPECT_EQ(source.reads, 1);
}

// Three 16-bit items go to consecutive halfwords. HTIF rises after the second, when 3 / 2 = 1 item
// is left, and TCIF after the third, which also clears EN.
TEST_F(DmaTest, NormalModeCountsDownWithIncrementsAndStops)
{
    wr(dma, stream_reg(2, DmaStream::NDTR), 3);
    wr(dma, stream_reg(2, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(2, DmaStream::M0AR), kDest);
    wr(dma, stream_reg(2, DmaStream::CR), DmaStream::CR_MINC | (1u << 11) | (1u << 13) | DmaStream::CR_EN);
    // For stream 2 the shift is 16. In the checks below, >> binds tighter than &, so the flags are
    // shifted down before they are masked.
    const unsigned shift = DmaController::flag_shift(2);
    request(2, 0, 100);
    EXPECT_EQ(rd(dma, stream_reg(2, DmaStream::NDTR)), 2u);
    EXPECT_EQ(lisr() >> shift & DmaStream::kFlags, 0u);
    request(2, 0, 200);
    EXPECT_EQ(lisr() >> shift & DmaStream::kFlags, DmaStream::HTIF);
    request(2, 0, 300);
    EXPECT_EQ(lisr() >> shift & DmaStream::kFlags, DmaStream::HTIF | DmaStream::TCIF);
    EXPECT_EQ(rd(dma, stream_reg(2, DmaStream::NDTR)), 0u);
    EXPECT_EQ(rd(dma, stream_reg(2, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    EXPECT_EQ(bus.ram16(kDest), 0x1230u);
    EXPECT_EQ(bus.ram16(kDest + 2), 0x1231u);
    EXPECT_EQ(bus.ram16(kDest + 4), 0x1232u);
    request(2, 0, 400);  // stream off: nothing moves
    EXPECT_EQ(source.reads, 3);
    // Enabling again reloads the programmed count.
    set_bits(dma, stream_reg(2, DmaStream::CR), DmaStream::CR_EN);
    // NDTR had counted down to 0; the value of 3 comes from the count written before the first
    // run.
    EXPECT_EQ(rd(dma, stream_reg(2, DmaStream::NDTR)), 3u);
}

TEST_F(DmaTest, ItemSizesAndPeripheralIncrement)
{
    // Words from an incrementing peripheral address would leave the data register: use
    // memory to peripheral with byte items and PINC off, MINC on.
    bus.ram[0x10] = 0xAA;
    bus.ram[0x11] = 0xBB;
    wr(dma, stream_reg(5, DmaStream::NDTR), 2);
    wr(dma, stream_reg(5, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(5, DmaStream::M0AR), FakeBus::kRam + 0x10);
    // DIR is 1, so M0AR is now the source and PAR the target. Sizes are left at 0, which means
    // bytes, and without PINC both bytes go to the same register.
    wr(dma, stream_reg(5, DmaStream::CR), (1u << 6) | DmaStream::CR_MINC | DmaStream::CR_EN);
    request(5, 0, 10);
    request(5, 0, 20);
    EXPECT_EQ(source.written, (std::vector<std::uint32_t>{0xAA, 0xBB}));
}

// Each of the five writes would change a setting if it were taken. The accesses themselves still
// succeed, since wr() expects that.
TEST_F(DmaTest, RegistersAreLockedWhileTheStreamIsEnabled)
{
    capture_stream();
    wr(dma, stream_reg(0, DmaStream::NDTR), 7);
    wr(dma, stream_reg(0, DmaStream::PAR), 0x1234);
    wr(dma, stream_reg(0, DmaStream::M0AR), 0x5678);
    wr(dma, stream_reg(0, DmaStream::FCR), DmaStream::FCR_DMDIS);
    // The value includes EN on purpose: without it, the write would stop the stream.
    wr(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_EN | DmaStream::CR_MINC);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::NDTR)), 1u);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::PAR)), kPeriph + kDataRegister);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::M0AR)), kDest);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::FCR)), 0x21u);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_MINC, 0u);
    // Clearing EN stops the stream; then the registers take writes again.
    wr(dma, stream_reg(0, DmaStream::CR), 0);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    wr(dma, stream_reg(0, DmaStream::NDTR), 7);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::NDTR)), 7u);
}

TEST_F(DmaTest, InterruptEnablesStayWritableWhileTheStreamRuns)
{
    capture_stream();
    const std::uint32_t enables = DmaStream::CR_TCIE | DmaStream::CR_HTIE | DmaStream::CR_TEIE | DmaStream::CR_DMEIE;
    set_bits(dma, stream_reg(0, DmaStream::CR), enables | DmaStream::CR_MINC);
    const std::uint32_t cr = rd(dma, stream_reg(0, DmaStream::CR));
    EXPECT_EQ(cr & enables, enables);
    EXPECT_EQ(cr & DmaStream::CR_MINC, 0u) << "the rest stays locked";
    EXPECT_NE(cr & DmaStream::CR_EN, 0u);
    // FEIE is an interrupt enable and is taken; DMDIS in the same write is not.
    set_bits(dma, stream_reg(0, DmaStream::FCR), DmaStream::FCR_FEIE | DmaStream::FCR_DMDIS);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::FCR)), DmaStream::kFcrReset | DmaStream::FCR_FEIE);

    // The enable written while the stream runs reaches the interrupt line.
    request(0, 0, 10);
    EXPECT_TRUE(lines.high(56));
    // Both flags are still set, so the line falls because the enables are gone. cr was read with
    // EN set, so the stream keeps running.
    wr(dma, stream_reg(0, DmaStream::CR), cr & ~DmaStream::CR_TCIE & ~DmaStream::CR_HTIE);
    EXPECT_FALSE(lines.high(56));
    EXPECT_NE(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_EN, 0u);
}

TEST_F(DmaTest, ClearingEnOfARunningStreamSetsTcif)
{
    // With its single circular item reloaded after every transfer, the capture stream's count
    // is back at its programmed value whenever software can stop it: TCIF still rises.
    capture_stream();
    request(0, 0, 10);
    // Clears the flags of the finished transfer, so the TCIF seen next can come just from the
    // stop.
    wr(dma, DmaController::LIFCR, DmaStream::kFlags);
    ASSERT_EQ(lisr(), 0u);
    wr(dma, stream_reg(0, DmaStream::CR), rd(dma, stream_reg(0, DmaStream::CR)) & ~DmaStream::CR_EN);
    EXPECT_EQ(lisr() & DmaStream::TCIF, DmaStream::TCIF);

    // Also for a stream stopped before its first item, and only for a running one.
    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    // The stream is started and stopped with no request in between, so no item moves, and TCIF
    // must rise all the same.
    set_bits(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_EN);
    wr(dma, stream_reg(0, DmaStream::CR), rd(dma, stream_reg(0, DmaStream::CR)) & ~DmaStream::CR_EN);
    EXPECT_EQ(lisr() & DmaStream::TCIF, DmaStream::TCIF);
    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    wr(dma, stream_reg(0, DmaStream::CR), 0);
    EXPECT_EQ(lisr(), 0u) << "writing a stopped stream's EN with 0 sets nothing";
}

// MSIZE is written as 2, 32 bits, and PSIZE as 1, 16 bits. FCR is at its reset value with DMDIS
// clear, so the stream is in direct mode and MSIZE reads back as 1 once EN is set.
TEST_F(DmaTest, DirectModeForcesTheMemorySizeToThePeripheralSize)
{
    wr(dma, stream_reg(0, DmaStream::CR), (1u << 11) | (2u << 13));
    set_bits(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_EN);
    EXPECT_EQ((rd(dma, stream_reg(0, DmaStream::CR)) >> 13) & 3u, 1u);
}

// The address is outside both ranges of FakeBus, so the peripheral read returns false. The stream
// reports TEIF alone, without TCIF or HTIF, and switches itself off.
TEST_F(DmaTest, ABusErrorSetsTeifAndDisablesTheStream)
{
    wr(dma, stream_reg(0, DmaStream::NDTR), 1);
    wr(dma, stream_reg(0, DmaStream::PAR), 0x40013000);  // nothing there
    wr(dma, stream_reg(0, DmaStream::M0AR), kDest);
    wr(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_TEIE | DmaStream::CR_EN);
    request(0, 0, 10);
    EXPECT_EQ(lisr(), DmaStream::TEIF);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    EXPECT_TRUE(lines.high(56));
}

TEST_F(DmaTest, StreamInterruptLinesFollowFlagsAndEnables)
{
    capture_stream();
    wr(dma, stream_reg(0, DmaStream::CR), 0);
    wr(dma, stream_reg(0, DmaStream::CR),
       (1u << 11) | (1u << 13) | DmaStream::CR_CIRC | DmaStream::CR_TCIE | DmaStream::CR_EN);
    request(0, 0, 10);
    EXPECT_TRUE(lines.high(56));
    EXPECT_FALSE(lines.high(57));
    wr(dma, DmaController::LIFCR, DmaStream::TCIF);
    EXPECT_FALSE(lines.high(56));
}

TEST_F(DmaTest, MemoryToMemoryRunsWithoutRequests)
{
    for (unsigned i = 0; i < 8; ++i) {
        bus.ram[i] = static_cast<std::uint8_t>(i + 1);
    }
    wr(dma, stream_reg(1, DmaStream::FCR), DmaStream::FCR_DMDIS);
    wr(dma, stream_reg(1, DmaStream::NDTR), 2);
    wr(dma, stream_reg(1, DmaStream::PAR), FakeBus::kRam);
    wr(dma, stream_reg(1, DmaStream::M0AR), FakeBus::kRam + 0x40);
    wr(dma, stream_reg(1, DmaStream::CR),
       (2u << 6) | DmaStream::CR_PINC | DmaStream::CR_MINC | (2u << 11) | (2u << 13) | DmaStream::CR_EN);
    run_until(sched, hsi_cycles(100));
    for (unsigned i = 0; i < 8; ++i) {
        EXPECT_EQ(bus.ram[0x40 + i], i + 1);
    }
    EXPECT_EQ(rd(dma, stream_reg(1, DmaStream::CR)) & DmaStream::CR_EN, 0u);
}

// The items go to M0AR, M1AR and M0AR again, so 0x1232 overwrites 0x1230 in the first buffer and
// 0x1231 stays in the second. CT ends up set, as the next item would go to M1AR. The stream keeps
// running after each single-item transfer although CIRC is clear.
TEST_F(DmaTest, DoubleBufferModeAlternatesTargets)
{
    wr(dma, stream_reg(0, DmaStream::NDTR), 1);
    wr(dma, stream_reg(0, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(0, DmaStream::M0AR), kDest);
    wr(dma, stream_reg(0, DmaStream::M1AR), kDest + 0x10);
    wr(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_DBM | (1u << 11) | DmaStream::CR_EN);
    request(0, 0, 10);
    request(0, 0, 20);
    request(0, 0, 30);
    EXPECT_EQ(bus.ram16(kDest), 0x1232u);
    EXPECT_EQ(bus.ram16(kDest + 0x10), 0x1231u);
    EXPECT_NE(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_CT, 0u);
}

TEST_F(DmaTest, NoTransfersWhileTheClockIsOff)
{
    capture_stream();
    dma.set_clock_enabled(false);
    request(0, 0, 10);
    EXPECT_EQ(source.reads, 0);
    dma.set_request(0, 0, true);
    dma.set_clock_enabled(true);
    run_until(sched, sched.now() + kLatency);
    EXPECT_EQ(source.reads, 1);
}

// RM0368 9.3.6 and 9.5.5 (SxCR DIR = 10): memory to memory runs without requests, through the
// FIFO, each item taking the bus cycles of its read and its write; the copy is not complete
// at once. At 16 MHz, single word items with the threshold at full: 1 cycle of arbitration and
// 1 of access per read, and per write.
TEST_F(DmaTest, MemoryToMemoryTakesTheBusCyclesOfEachItem)
{
    constexpr std::uint32_t kWords = 512;
    for (std::uint32_t i = 0; i < kWords * 4; ++i) {
        bus.ram[i] = static_cast<std::uint8_t>(i * 7);
    }
    wr(dma, stream_reg(3, DmaStream::FCR), 3u);  // threshold full
    wr(dma, stream_reg(3, DmaStream::NDTR), kWords);
    wr(dma, stream_reg(3, DmaStream::PAR), FakeBus::kRam);
    wr(dma, stream_reg(3, DmaStream::M0AR), FakeBus::kRam + kWords * 4);
    const Cycle t0 = sched.now();
    wr(dma, stream_reg(3, DmaStream::CR),
       (2u << 6) | DmaStream::CR_PINC | DmaStream::CR_MINC | (2u << 11) | (2u << 13) | DmaStream::CR_EN);
    // DMDIS is set by the hardware as the stream starts (9.5.10).
    EXPECT_NE(rd(dma, stream_reg(3, DmaStream::FCR)) & DmaStream::FCR_DMDIS, 0u);
    // 4 words read (2 cycles each) then written (2 cycles each): 16 cycles per 4 words.
    const Cycle per_word = hsi_cycles(4);
    run_until(sched, t0 + kLatency + 100 * per_word);
    const std::uint32_t left = rd(dma, stream_reg(3, DmaStream::NDTR));
    EXPECT_GE(left, kWords - 101);
    EXPECT_LE(left, kWords - 99);
    EXPECT_NE(rd(dma, stream_reg(3, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    EXPECT_EQ(lisr() >> DmaController::flag_shift(3) & DmaStream::TCIF, 0u);
    const Cycle end = t0 + kLatency + kWords * per_word;
    run_until(sched, end - 1);
    EXPECT_EQ(lisr() >> DmaController::flag_shift(3) & DmaStream::TCIF, 0u);
    run_until(sched, end);
    EXPECT_EQ(lisr() >> DmaController::flag_shift(3) & DmaStream::TCIF, DmaStream::TCIF);
    EXPECT_EQ(rd(dma, stream_reg(3, DmaStream::CR)) & DmaStream::CR_EN, 0u);
    for (std::uint32_t i = 0; i < kWords * 4; ++i) {
        ASSERT_EQ(bus.ram[kWords * 4 + i], static_cast<std::uint8_t>(i * 7)) << "byte " << i;
    }
}

// RM0368 9.5.5 (SxCR CIRC): with DBM set, CIRC is forced to 1 by the hardware at enable.
TEST_F(DmaTest, DoubleBufferModeForcesCircular)
{
    wr(dma, stream_reg(0, DmaStream::NDTR), 1);
    wr(dma, stream_reg(0, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_DBM | (1u << 11));
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_CIRC, 0u);
    set_bits(dma, stream_reg(0, DmaStream::CR), DmaStream::CR_EN);
    EXPECT_NE(rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_CIRC, 0u);
}

// RM0368 9.3.10 and Table 48 (packing): byte items from the peripheral packed into words in
// memory, little-endian, written when the FIFO reaches its threshold (1/4: one word).
TEST_F(DmaTest, FifoPacksPeripheralBytesIntoMemoryWords)
{
    source.next = 0x11;
    wr(dma, stream_reg(2, DmaStream::FCR), DmaStream::FCR_DMDIS | 0u);  // threshold 1/4
    wr(dma, stream_reg(2, DmaStream::NDTR), 8);
    wr(dma, stream_reg(2, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(2, DmaStream::M0AR), kDest);
    wr(dma, stream_reg(2, DmaStream::CR), DmaStream::CR_MINC | (0u << 11) | (2u << 13) | DmaStream::CR_EN);
    EXPECT_EQ((rd(dma, stream_reg(2, DmaStream::CR)) >> 13) & 3u, 2u) << "MSIZE kept in FIFO mode";
    for (int i = 0; i < 3; ++i) {
        request(2, 0, 100 + 10 * i);
    }
    EXPECT_EQ(source.last_size, 1u);
    EXPECT_EQ(bus.ram16(kDest), 0u) << "three bytes wait in the FIFO";
    EXPECT_EQ(DmaStream::FCR_FS.get(rd(dma, stream_reg(2, DmaStream::FCR))), 0u) << "FS: below 1/4";
    request(2, 0, 200);
    EXPECT_EQ(bus.ram16(kDest), 0x1211u);
    EXPECT_EQ(bus.ram16(kDest + 2), 0x1413u);
    EXPECT_EQ(DmaStream::FCR_FS.get(rd(dma, stream_reg(2, DmaStream::FCR))), 4u) << "FS: empty";
    for (int i = 0; i < 4; ++i) {
        request(2, 0, 300 + 10 * i);
    }
    EXPECT_EQ(bus.ram16(kDest + 4), 0x1615u);
    EXPECT_EQ(bus.ram16(kDest + 6), 0x1817u);
    EXPECT_EQ(lisr() >> DmaController::flag_shift(2) & DmaStream::kFlags, DmaStream::HTIF | DmaStream::TCIF);
    EXPECT_EQ(rd(dma, stream_reg(2, DmaStream::CR)) & DmaStream::CR_EN, 0u);
}

// Unpacking: words fetched from memory ahead of the requests (the FIFO fills as the stream
// starts), given to the peripheral a half-word per request, low half first.
TEST_F(DmaTest, FifoUnpacksMemoryWordsForAHalfWordPeripheral)
{
    const std::uint8_t words[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    std::copy(std::begin(words), std::end(words), bus.ram.begin() + 0x20);
    wr(dma, stream_reg(6, DmaStream::FCR), DmaStream::FCR_DMDIS | 1u);
    wr(dma, stream_reg(6, DmaStream::NDTR), 4);
    wr(dma, stream_reg(6, DmaStream::PAR), kPeriph + kDataRegister);
    wr(dma, stream_reg(6, DmaStream::M0AR), FakeBus::kRam + 0x20);
    wr(dma, stream_reg(6, DmaStream::CR), (1u << 6) | DmaStream::CR_MINC | (1u << 11) | (2u << 13) | DmaStream::CR_EN);
    run_until(sched, sched.now() + hsi_cycles(20));
    EXPECT_EQ(DmaStream::FCR_FS.get(rd(dma, stream_reg(6, DmaStream::FCR))), 2u) << "8 bytes: 1/2 to 3/4";
    for (int i = 0; i < 4; ++i) {
        request(6, 0, 100 + 10 * i);
    }
    EXPECT_EQ(source.written, (std::vector<std::uint32_t>{0x0201, 0x0403, 0x0605, 0x0807}));
    EXPECT_EQ(source.last_size, 0u) << "nothing read from the peripheral";
    EXPECT_NE(rd(dma, DmaController::HISR) >> DmaController::flag_shift(6) & DmaStream::TCIF, 0u);
}

// RM0368 9.3.13 and Table 47: a memory burst that does not divide the FIFO threshold is a
// FIFO error at enable (FEIF); the stream does not start. In direct mode bursts are forced
// to single transfers (9.5.5 MBURST, PBURST).
TEST_F(DmaTest, ABurstThatDoesNotFitTheThresholdIsAFifoError)
{
    struct Case {
        std::uint32_t msize, mburst, fth;
        bool ok;
    };
    const Case cases[] = {
        {0, 1, 0, true}, {0, 2, 0, false}, {0, 2, 1, true},  {0, 3, 3, true},  {0, 3, 2, false}, {1, 1, 0, false},
        {1, 1, 1, true}, {1, 2, 3, true},  {1, 3, 3, false}, {2, 1, 2, false}, {2, 1, 3, true},  {2, 2, 3, false},
    };
    for (const Case& c : cases) {
        wr(dma, DmaController::LIFCR, DmaStream::kFlags);
        wr(dma, stream_reg(0, DmaStream::CR), 0);
        wr(dma, stream_reg(0, DmaStream::FCR), DmaStream::FCR_DMDIS | DmaStream::FCR_FEIE | c.fth);
        wr(dma, stream_reg(0, DmaStream::NDTR), 64);
        wr(dma, stream_reg(0, DmaStream::PAR), kPeriph + kDataRegister);
        wr(dma, stream_reg(0, DmaStream::M0AR), kDest);
        wr(dma, stream_reg(0, DmaStream::CR),
           (c.msize << 13) | (c.msize << 11) | (c.mburst << 23) | DmaStream::CR_MINC | DmaStream::CR_EN);
        const bool started = (rd(dma, stream_reg(0, DmaStream::CR)) & DmaStream::CR_EN) != 0;
        EXPECT_EQ(started, c.ok) << "MSIZE " << c.msize << " MBURST " << c.mburst << " FTH " << c.fth;
        EXPECT_EQ((lisr() & DmaStream::FEIF) != 0, !c.ok);
        EXPECT_EQ(lines.high(56), !c.ok);
    }
    wr(dma, stream_reg(0, DmaStream::CR), 0);
    wr(dma, stream_reg(0, DmaStream::FCR), 0);
    wr(dma, stream_reg(0, DmaStream::CR), (1u << 23) | (1u << 21) | DmaStream::CR_EN);
    EXPECT_EQ(rd(dma, stream_reg(0, DmaStream::CR)) & (DmaStream::CR_MBURST | DmaStream::CR_PBURST), 0u);
}

}  // namespace
}  // namespace f401emu::test
