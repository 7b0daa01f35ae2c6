// USART: reset values, frame timing from BRR and PCLK, the TXE/TC sequence, the clearing
// sequences of TC, RXNE and the error flags, overrun, idle line, enable gating, the IRQ line.
#include "harness.h"

#include "periph/usart.h"
#include "sim/time_units.h"

#include <string>

namespace f401emu::test {
namespace {

constexpr int kIrq = 38;
constexpr Cycle kFrame = hsi_cycles(1390);  // BRR = 139 at 16 MHz: 139 cycles per bit, 10 bits

class UsartTest : public ::testing::Test {
protected:
    UsartTest() : usart("USART2", sched, [this] { return pclk; }, {&lines, kIrq})
    {
        usart.on_tx([this](std::uint8_t b, Cycle when) { sent.push_back({b, when}); });
    }

    // The firmware's bring-up: BRR, TE|RE, RXNEIE, TCIE, UE; then past the idle frame.
    void bring_up()
    {
        wr(usart, Usart::BRR, 139);
        set_bits(usart, Usart::CR1, Usart::CR1_TE | Usart::CR1_RE);
        set_bits(usart, Usart::CR1, Usart::CR1_RXNEIE);
        set_bits(usart, Usart::CR1, Usart::CR1_TCIE);
        set_bits(usart, Usart::CR1, Usart::CR1_UE);
        run_until(sched, sched.now() + kFrame);
    }

    std::uint32_t sr() { return rd(usart, Usart::SR); }

    std::uint64_t pclk = kHsiHz;
    Scheduler sched;
    FakeIrqLines lines;
    Usart usart;
    std::vector<std::pair<std::uint8_t, Cycle>> sent;
};

TEST_F(UsartTest, ResetValues)
{
    EXPECT_EQ(sr(), 0x00C0u);
    for (std::uint32_t off : {Usart::DR, Usart::BRR, Usart::CR1, Usart::CR2, Usart::CR3, Usart::GTPR}) {
        EXPECT_EQ(rd(usart, off), 0u) << std::hex << off;
    }
    std::uint32_t v = 0;
    EXPECT_FALSE(usart.read(0x1C, 4, v));
}

TEST_F(UsartTest, AFrameTakesTenBitTimesAtBrr139)
{
    bring_up();
    const Cycle t0 = sched.now();
    wr(usart, Usart::DR, 'A');
    run_until(sched, t0 + kFrame - 1);
    EXPECT_TRUE(sent.empty());
    run_until(sched, t0 + kFrame);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(std::uint8_t{'A'}, t0 + kFrame));
}

TEST_F(UsartTest, BackToBackFramesKeepTheirTimingWhenEventsRunLate)
{
    bring_up();
    const Cycle t0 = sched.now();
    wr(usart, Usart::DR, 'a');
    wr(usart, Usart::DR, 'b');
    run_late(sched, t0 + hsi_cycles(1500), hsi_cycles(7));
    wr(usart, Usart::DR, 'c');
    run_late(sched, t0 + 5 * kFrame, hsi_cycles(7));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].second, t0 + kFrame);
    EXPECT_EQ(sent[1].second, t0 + 2 * kFrame);
    EXPECT_EQ(sent[2].second, t0 + 3 * kFrame);
}

TEST_F(UsartTest, EnablingTheTransmitterSendsAnIdleFrameFirst)
{
    wr(usart, Usart::BRR, 139);
    wr(usart, Usart::CR1, Usart::CR1_UE | Usart::CR1_TE);
    wr(usart, Usart::DR, 'x');  // waits behind the idle frame
    run_until(sched, 2 * kFrame - 1);
    EXPECT_TRUE(sent.empty());
    run_until(sched, 2 * kFrame);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, 2 * kFrame);
}

struct FrameCase {
    std::uint32_t brr, cr1, cr2;
    std::uint64_t pclk;
    Cycle frame;
};

TEST_F(UsartTest, FrameLengthFollowsBrrOversamplingFormatAndClock)
{
    const FrameCase cases[] = {
        {139, 0, 0, kHsiHz, hsi_cycles(1390)},
        {0x683, 0, 0, kHsiHz, hsi_cycles(16670)},                          // 9600 baud: 1667 cycles per bit
        {139, Usart::CR1_M, 0, kHsiHz, hsi_cycles(1529)},                  // 9 data bits
        {139, 0, 2u << 12, kHsiHz, hsi_cycles(1529)},                      // 2 stop bits
        {139, 0, 3u << 12, kHsiHz, hsi_cycles(1459) + hsi_cycles(1) / 2},  // 1.5 stop bits: 10.5 bits
        {0x45, Usart::CR1_OVER8, 0, kHsiHz, hsi_cycles(370)},              // OVER8: 8 x 4 + 5 = 37 cycles per bit
        {0x4D, Usart::CR1_OVER8, 0, kHsiHz, hsi_cycles(370)},              // OVER8 ignores BRR bit 3
        {139, 0, 0, kHsiHz / 2, hsi_cycles(2780)},                         // PCLK1 at 8 MHz
        {0x0F, 0, 0, kHsiHz, 0},                                           // mantissa 0: no rate
    };
    for (const auto& c : cases) {
        pclk = c.pclk;
        wr(usart, Usart::BRR, c.brr);
        wr(usart, Usart::CR1, c.cr1);
        wr(usart, Usart::CR2, c.cr2);
        EXPECT_EQ(usart.frame_cycles(), c.frame) << "BRR 0x" << std::hex << c.brr << " CR1 0x" << c.cr1;
    }
}

TEST_F(UsartTest, TxeAndTcFollowTheDataAndShiftRegisters)
{
    bring_up();
    EXPECT_EQ(sr() & (Usart::SR_TXE | Usart::SR_TC), Usart::SR_TXE | Usart::SR_TC);
    const Cycle t0 = sched.now();
    sr();
    wr(usart, Usart::DR, '1');  // straight into the shift register
    EXPECT_EQ(sr() & (Usart::SR_TXE | Usart::SR_TC), Usart::SR_TXE);
    wr(usart, Usart::DR, '2');  // waits in DR
    EXPECT_EQ(sr() & Usart::SR_TXE, 0u);
    run_until(sched, t0 + kFrame);
    // '2' moved on at once: TXE again, TC still clear.
    EXPECT_EQ(sr() & (Usart::SR_TXE | Usart::SR_TC), Usart::SR_TXE);
    run_until(sched, t0 + 2 * kFrame - 1);
    EXPECT_EQ(sr() & Usart::SR_TC, 0u);
    run_until(sched, t0 + 2 * kFrame);
    EXPECT_NE(sr() & Usart::SR_TC, 0u);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], std::make_pair(std::uint8_t{'2'}, t0 + 2 * kFrame));
}

TEST_F(UsartTest, SrReadThenDrWriteClearsTcButADrWriteAloneDoesNot)
{
    bring_up();
    sr();  // sees TC
    wr(usart, Usart::DR, 'a');
    EXPECT_EQ(sr() & Usart::SR_TC, 0u);
    run_until(sched, sched.now() + kFrame);
    // TC is set again, but the last SR read saw it clear.
    wr(usart, Usart::DR, 'b');
    EXPECT_NE(sr() & Usart::SR_TC, 0u);
    wr(usart, Usart::DR, 'c');  // after an SR read that saw TC
    EXPECT_EQ(sr() & Usart::SR_TC, 0u);
}

TEST_F(UsartTest, WritingZeroToTcClearsItAndLeavesRxneSet)
{
    bring_up();
    usart.receive_frame('r');
    ASSERT_EQ(sr() & (Usart::SR_TC | Usart::SR_RXNE), Usart::SR_TC | Usart::SR_RXNE);
    wr(usart, Usart::SR, ~Usart::SR_TC);
    EXPECT_EQ(sr() & (Usart::SR_TC | Usart::SR_RXNE), Usart::SR_RXNE);
    wr(usart, Usart::SR, 0xFFFFFFFF);  // writing 1s changes nothing
    EXPECT_EQ(sr() & (Usart::SR_TC | Usart::SR_RXNE), Usart::SR_RXNE);
    EXPECT_EQ(rd(usart, Usart::DR), std::uint32_t{'r'});
    EXPECT_EQ(sr() & Usart::SR_RXNE, 0u);
}

TEST_F(UsartTest, WritingZeroToRxneClearsItButNotTheReadOnlyFlags)
{
    bring_up();
    usart.receive_frame('1');
    usart.receive_frame('2');  // overrun
    wr(usart, Usart::SR, 0);
    EXPECT_EQ(sr() & (Usart::SR_RXNE | Usart::SR_ORE | Usart::SR_TXE), Usart::SR_ORE | Usart::SR_TXE);
}

TEST_F(UsartTest, OverrunLosesTheNewByteAndSrThenDrClearsIt)
{
    bring_up();
    usart.receive_frame('1');
    usart.receive_frame('2');
    EXPECT_EQ(usart.overruns(), 1u);
    const std::uint32_t s = sr();
    EXPECT_NE(s & Usart::SR_ORE, 0u);
    EXPECT_NE(s & Usart::SR_RXNE, 0u);
    EXPECT_EQ(rd(usart, Usart::DR), std::uint32_t{'1'});
    EXPECT_EQ(sr() & (Usart::SR_ORE | Usart::SR_RXNE), 0u);
    usart.receive_frame('3');
    EXPECT_EQ(rd(usart, Usart::DR), std::uint32_t{'3'});
}

TEST_F(UsartTest, ADrReadWithoutAnSrReadClearsRxneButNotOre)
{
    bring_up();
    usart.receive_frame('1');
    usart.receive_frame('2');
    wr(usart, Usart::CR2, 0);  // any access other than an SR read
    rd(usart, Usart::DR);
    // The only SR reads so far were in bring_up, before the overrun.
    EXPECT_EQ(sr() & (Usart::SR_ORE | Usart::SR_RXNE), Usart::SR_ORE);
}

TEST_F(UsartTest, AFlagRaisedAfterTheSrReadIsNotClearedByTheDrRead)
{
    bring_up();
    usart.receive_frame('1');
    sr();
    usart.receive_frame('2');  // ORE after the SR read
    rd(usart, Usart::DR);
    EXPECT_NE(sr() & Usart::SR_ORE, 0u);
}

TEST_F(UsartTest, APeekAtSrArmsNoClearAndDrCannotBePeeked)
{
    bring_up();
    usart.receive_frame('1');
    usart.receive_frame('2');  // ORE, seen by no SR read yet
    std::uint32_t v = 0;
    ASSERT_TRUE(usart.peek(usart.register_at(Usart::SR), Usart::SR, 4, v));
    EXPECT_EQ(v & (Usart::SR_ORE | Usart::SR_RXNE), Usart::SR_ORE | Usart::SR_RXNE);
    EXPECT_FALSE(usart.peek(usart.register_at(Usart::DR), Usart::DR, 4, v));
    EXPECT_EQ(rd(usart, Usart::DR), std::uint32_t{'1'});
    EXPECT_EQ(sr() & (Usart::SR_ORE | Usart::SR_RXNE), Usart::SR_ORE) << "the peek counted as the SR read";
}

TEST_F(UsartTest, IdleLineAfterAFrameAndOnlyOncePerBurst)
{
    bring_up();
    usart.idle_line();
    EXPECT_EQ(sr() & Usart::SR_IDLE, 0u);  // no byte yet
    usart.receive_frame('a');
    usart.idle_line();
    EXPECT_NE(sr() & Usart::SR_IDLE, 0u);
    rd(usart, Usart::DR);
    EXPECT_EQ(sr() & Usart::SR_IDLE, 0u);
    usart.idle_line();
    EXPECT_EQ(sr() & Usart::SR_IDLE, 0u);
}

TEST_F(UsartTest, NothingIsReceivedOrSentWhileDisabled)
{
    wr(usart, Usart::BRR, 139);
    wr(usart, Usart::CR1, Usart::CR1_RE | Usart::CR1_TE);  // UE still 0
    usart.receive_frame('z');
    EXPECT_EQ(sr() & Usart::SR_RXNE, 0u);
    EXPECT_EQ(usart.frames_dropped(), 1u);
    wr(usart, Usart::DR, 'q');
    run_until(sched, 10 * kFrame);
    EXPECT_TRUE(sent.empty());
    // Enabling sends the idle frame, then the held byte.
    const Cycle t0 = sched.now();
    set_bits(usart, Usart::CR1, Usart::CR1_UE);
    run_until(sched, t0 + 2 * kFrame);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second, t0 + 2 * kFrame);
    // TE off: the next byte stays in DR.
    wr(usart, Usart::CR1, Usart::CR1_UE | Usart::CR1_RE);
    wr(usart, Usart::DR, 'w');
    run_until(sched, sched.now() + 5 * kFrame);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sr() & Usart::SR_TXE, 0u);
}

TEST_F(UsartTest, ReceiverEnabledCallbackRunsWhenUeAndReAreBothSet)
{
    int calls = 0;
    usart.on_receiver_enabled([&] { ++calls; });
    set_bits(usart, Usart::CR1, Usart::CR1_RE);
    EXPECT_EQ(calls, 0);
    set_bits(usart, Usart::CR1, Usart::CR1_UE);
    EXPECT_EQ(calls, 1);
    set_bits(usart, Usart::CR1, Usart::CR1_TE);
    EXPECT_EQ(calls, 1);
}

TEST_F(UsartTest, InterruptLineFollowsFlagsAndEnables)
{
    wr(usart, Usart::BRR, 139);
    set_bits(usart, Usart::CR1, Usart::CR1_TE | Usart::CR1_RE | Usart::CR1_RXNEIE);
    EXPECT_FALSE(lines.high(kIrq));
    set_bits(usart, Usart::CR1, Usart::CR1_TCIE);  // TC is 1 after reset
    EXPECT_TRUE(lines.high(kIrq));
    set_bits(usart, Usart::CR1, Usart::CR1_UE);
    run_until(sched, kFrame);
    wr(usart, Usart::SR, ~Usart::SR_TC);
    EXPECT_FALSE(lines.high(kIrq));
    usart.receive_frame('k');
    EXPECT_TRUE(lines.high(kIrq));
    rd(usart, Usart::DR);
    EXPECT_FALSE(lines.high(kIrq));
    // One frame: TC rises at its end and so does the line.
    sr();
    wr(usart, Usart::DR, 'o');
    const Cycle t0 = sched.now();
    run_until(sched, t0 + kFrame - 1);
    EXPECT_FALSE(lines.high(kIrq));
    run_until(sched, t0 + kFrame);
    EXPECT_TRUE(lines.high(kIrq));
    // TXEIE with an empty data register.
    wr(usart, Usart::SR, ~Usart::SR_TC);
    set_bits(usart, Usart::CR1, Usart::CR1_TXEIE);
    EXPECT_TRUE(lines.high(kIrq));
}

TEST_F(UsartTest, ARecordOfNBytesPacedByTcPutsThemBackToBackPlusLatency)
{
    // The firmware's pacing: one byte per TC, written a few cycles after TC rises.
    bring_up();
    wr(usart, Usart::SR, ~Usart::SR_TC);
    const std::string record = "   0.0001, 42;\n";
    std::size_t next = 0;
    auto send_next = [&] {
        sr();
        wr(usart, Usart::DR, static_cast<std::uint8_t>(record[next++]));
    };
    const Cycle t0 = sched.now();
    send_next();
    while (sent.size() < record.size()) {
        run_until(sched, sched.now() + hsi_cycles(1));
        if ((sr() & Usart::SR_TC) != 0) {
            if (next < record.size()) {
                send_next();
            } else {
                wr(usart, Usart::SR, ~Usart::SR_TC);
            }
        }
    }
    std::string line;
    for (const auto& [b, when] : sent) {
        line += static_cast<char>(b);
    }
    EXPECT_EQ(line, record);
    EXPECT_EQ(sent.back().second, t0 + record.size() * kFrame);
}

// RM0368 19.3.7 (parity control) and 19.6.4 (CR1 PCE, PS, M): the parity bit takes the
// place of the MSB, bit 7 with M = 0 (7 data bits), bit 8 with M = 1 (8 data bits); even
// parity makes the count of 1s in data and parity even.
struct ParityCase {
    const char* what;
    std::uint32_t cr1;  // M, PCE, PS
    std::uint8_t written;
    std::uint16_t wire;      // the 8 or 9 bits after the start bit
    std::uint8_t delivered;  // the data bits, as a host set to the same format reads them
};

TEST_F(UsartTest, ParityBitReplacesTheMsbOnTheWire)
{
    const ParityCase cases[] = {
        {"8N1 0x01", 0, 0x01, 0x001, 0x01},
        {"8E1 0x01 (M=1 PCE): 1000000011 after the start bit", Usart::CR1_M | Usart::CR1_PCE, 0x01, 0x101, 0x01},
        {"8E1 0x03: two ones, parity 0", Usart::CR1_M | Usart::CR1_PCE, 0x03, 0x003, 0x03},
        {"8O1 0x03: parity 1", Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_PS, 0x03, 0x103, 0x03},
        {"8E1 0xFF: eight ones, parity 0", Usart::CR1_M | Usart::CR1_PCE, 0xFF, 0x0FF, 0xFF},
        {"7E1 'A' (0x41): two ones, parity 0", Usart::CR1_PCE, 0x41, 0x41, 0x41},
        {"7E1 'C' (0x43): three ones, bit 7 is the parity", Usart::CR1_PCE, 0x43, 0xC3, 0x43},
        {"7E1 0xC3: the written MSB is replaced", Usart::CR1_PCE, 0xC3, 0xC3, 0x43},
        {"7O1 0x43: parity 0", Usart::CR1_PCE | Usart::CR1_PS, 0x43, 0x43, 0x43},
        {"7O1 0xFF: seven ones, parity 0", Usart::CR1_PCE | Usart::CR1_PS, 0xFF, 0x7F, 0x7F},
    };
    std::vector<std::uint32_t> starts;
    usart.set_trace([&](TraceEvent ev, Cycle, std::uint32_t arg) {
        if (ev == TraceEvent::UsartTxFrameStart) {
            starts.push_back(arg);
        }
    });
    for (const ParityCase& c : cases) {
        starts.clear();
        sent.clear();
        wr(usart, Usart::CR1, 0);
        wr(usart, Usart::BRR, 139);
        wr(usart, Usart::CR1, c.cr1 | Usart::CR1_TE | Usart::CR1_UE);
        wr(usart, Usart::DR, c.written);
        run_until(sched, sched.now() + 4 * usart.frame_cycles());
        ASSERT_EQ(starts.size(), 1u) << c.what;
        const FrameStart f = FrameStart::unpack(starts[0]);
        EXPECT_EQ(f.data, c.wire) << c.what;
        EXPECT_EQ(f.data_bits, (c.cr1 & Usart::CR1_M) != 0 ? 9u : 8u) << c.what;
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].first, c.delivered) << c.what;
    }
}

// The TX line itself, as a pin sees it (RM0368 Figure 165): 8E1 of 0x01 is start 0, data
// 1000 0000, parity 1, stop 1, each bit 139 cycles of the 16 MHz PCLK.
TEST_F(UsartTest, TxLineCarriesTheParityBit)
{
    std::vector<std::pair<bool, Cycle>> edges;
    usart.tx_line().connect([&](bool level, Cycle when) { edges.push_back({level, when}); });
    wr(usart, Usart::BRR, 139);
    wr(usart, Usart::CR1, Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_TE | Usart::CR1_UE);
    run_until(sched, sched.now() + usart.frame_cycles());  // the idle frame: no edge
    ASSERT_TRUE(edges.empty());
    const Cycle t0 = sched.now();
    wr(usart, Usart::DR, 0x01);
    run_until(sched, t0 + usart.frame_cycles());
    const Cycle bit = hsi_cycles(139);
    const std::vector<std::pair<bool, Cycle>> want = {
        {false, t0}, {true, t0 + bit}, {false, t0 + 2 * bit}, {true, t0 + 9 * bit}};
    EXPECT_EQ(edges, want);
}

// RM0368 19.6.1 (SR PE) and 19.3.7: a frame whose parity bit is wrong sets PE with RXNE; DR
// reads the received parity bit as its MSB; PE is cleared by an SR read followed by a DR read
// or write, and raises the interrupt with PEIE.
TEST_F(UsartTest, WrongParityInjectedSetsPe)
{
    wr(usart, Usart::BRR, 139);
    wr(usart, Usart::CR1, Usart::CR1_M | Usart::CR1_PCE | Usart::CR1_RE | Usart::CR1_UE | Usart::CR1_PEIE);
    usart.receive_word(0x101, sched.now());  // 0x01 with its even parity 1
    EXPECT_EQ(sr() & (Usart::SR_PE | Usart::SR_RXNE), Usart::SR_RXNE);
    EXPECT_FALSE(lines.high(kIrq));
    EXPECT_EQ(rd(usart, Usart::DR), 0x101u);
    usart.receive_word(0x001, sched.now());  // 0x01 with parity 0: wrong
    EXPECT_EQ(sr() & (Usart::SR_PE | Usart::SR_RXNE), Usart::SR_PE | Usart::SR_RXNE);
    EXPECT_TRUE(lines.high(kIrq));
    EXPECT_EQ(usart.parity_errors(), 1u);
    EXPECT_EQ(rd(usart, Usart::DR), 0x001u);
    EXPECT_EQ(sr() & (Usart::SR_PE | Usart::SR_RXNE), 0u);
    EXPECT_FALSE(lines.high(kIrq));
    // 7 data bits, odd parity: 0x43 has three ones, so its parity bit is 0.
    wr(usart, Usart::CR1, Usart::CR1_PCE | Usart::CR1_PS | Usart::CR1_RE | Usart::CR1_UE);
    usart.receive_word(0xC3, sched.now());
    EXPECT_NE(sr() & Usart::SR_PE, 0u);
    wr(usart, Usart::DR, 0);  // the SR read above, then a DR write: PE clears
    EXPECT_EQ(sr() & Usart::SR_PE, 0u);
    // A host's byte is framed with the right parity.
    rd(usart, Usart::DR);
    usart.receive_frame('C');
    EXPECT_EQ(sr() & (Usart::SR_PE | Usart::SR_RXNE), Usart::SR_RXNE);
    EXPECT_EQ(rd(usart, Usart::DR), 0x43u);
}

}  // namespace
}  // namespace f401emu::test
