// USART1, USART2, USART6 and DMA1/DMA2 as the serial_dma probe image drives them: parity on
// the wire, the USARTs' DMA requests through the chip's request tables, memory to memory
// paced by the bus, half-duplex and LIN break, and what DMA1 does not have.
#include "board/board.h"
#include "board/dma_requests.h"
#include "board/peripheral_set.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace f401emu::test {
namespace {

class SerialDma : public ::testing::Test {
protected:
    void start(std::uint32_t scenario)
    {
        board = std::make_unique<Board>(BoardOptions{});
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/serial_dma.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name, std::uint32_t offset = 0) const
    {
        return board->peek32(board->symbol_addr(name) + offset);
    }
    void run(double seconds)
    {
        ASSERT_EQ(board->run_until(board->now() + from_seconds(seconds)), StopReason::Deadline) << board->failure();
        ASSERT_EQ(word("done"), 1u);
        EXPECT_TRUE(board->unmodelled().empty());
        EXPECT_TRUE(board->unclaimed().empty());
    }
    std::unique_ptr<Board> board;
};

// RM0368 19.3.7 and Figure 166: 8E1 puts the 8 data bits, then the even parity bit; DMA1
// stream 6 channel 4 feeds USART2 (Table 27), stream 5 channel 4 drains it.
TEST_F(SerialDma, Usart2ThroughDma1WithParityOnTheWire)
{
    start(0);
    std::string sent;
    std::vector<std::uint16_t> wire;
    board->on_tx([&](std::uint8_t b, Cycle) { sent += static_cast<char>(b); });
    board->set_trace([&](TraceEvent ev, Cycle, std::uint32_t arg) {
        if (ev == TraceEvent::UsartTxFrameStart) {
            wire.push_back(FrameStart::unpack(arg).data);
        }
    });
    board->queue_rx("ABCD");
    run(0.01);
    EXPECT_EQ(sent, "Hey\n");
    // 'H' 0x48 and 'e' 0x65 have an even count of ones: parity bit 0; 'y' 0x79 has five: 1.
    EXPECT_EQ(wire, (std::vector<std::uint16_t>{0x048, 0x065, 0x179, 0x00A}));
    std::string got;
    for (int i = 0; i < 4; ++i) {
        got += static_cast<char>((word("rxbuf") >> (8 * i)) & 0xFFu);
    }
    EXPECT_EQ(got, "ABCD");
    EXPECT_EQ(word("sr_after") & 0x1u, 0u) << "no parity error on bytes framed with their parity";
}

// RM0368 9.3.6: a memory-to-memory stream reads and writes every item through the bus, so a
// 4,096-word copy takes thousands of HCLK cycles (here 4 per word: arbitration and one SRAM
// access for each read and each write) and is not complete right after the enable; DMDIS is
// set by the hardware as the stream starts (9.5.10).
TEST_F(SerialDma, MemoryToMemoryCopyTakesItsBusCycles)
{
    start(1);
    run(0.05);
    EXPECT_EQ(word("mismatches"), 0u);
    EXPECT_GT(word("ndtr_after"), 4000u) << "the count right after the enable";
    EXPECT_NE(word("fcr_after") & (1u << 2), 0u) << "DMDIS";
    EXPECT_EQ(word("cr_after") & 1u, 0u) << "EN cleared at the end";
    const std::uint32_t elapsed = word("elapsed");
    std::printf("memory to memory, 4096 words: %u HCLK cycles\n", elapsed);
    EXPECT_GE(elapsed, 4096u * 4);
    EXPECT_LE(elapsed, 4096u * 4 + 64) << "the copy, plus the polling loop's last turn";
}

// RM0368 Table 28: USART1_TX is DMA2 stream 7 channel 4. USART1 and USART6 each have their
// own wire (PA9, PA11).
TEST_F(SerialDma, Usart1AndUsart6HaveTheirOwnLines)
{
    start(2);
    std::string u1, u6, u2;
    board->peripherals().on_usart_tx(1, [&](std::uint8_t b, Cycle) { u1 += static_cast<char>(b); });
    board->peripherals().on_usart_tx(6, [&](std::uint8_t b, Cycle) { u6 += static_cast<char>(b); });
    board->on_tx([&](std::uint8_t b, Cycle) { u2 += static_cast<char>(b); });
    run(0.01);
    EXPECT_EQ(u1, "U1");
    EXPECT_EQ(u6, "U6");
    EXPECT_EQ(u2, "");
}

// RM0368 19.3.10: in half-duplex the receiver hears the transmitter; 19.3.11: a LIN break
// (13 low bits) sets LBD, and the receiver takes it as a frame of zeros with FE.
TEST_F(SerialDma, HalfDuplexEchoAndLinBreak)
{
    start(3);
    run(0.01);
    EXPECT_NE(word("sr_echo") & (1u << 5), 0u);
    EXPECT_EQ(word("dr_echo"), std::uint32_t{'h'});
    EXPECT_EQ(word("sr_break") & ((1u << 8) | (1u << 1) | (1u << 5)), (1u << 8) | (1u << 1) | (1u << 5));
    EXPECT_EQ(word("dr_break"), 0u);
}

TEST_F(SerialDma, Dma1HasNoMemoryToMemoryMode)
{
    start(4);
    EXPECT_EQ(board->run_until(from_seconds(0.01)), StopReason::StrictViolation);
    EXPECT_NE(board->failure().find("DMA1: memory-to-memory transfers on DMA1"), std::string::npos) << board->failure();
}

// The request tables as RM0368 Tables 27 and 28 give them, a few rows checked by hand.
TEST(DmaRequests, TheTablesRouteEachRequestToItsStreamsAndChannels)
{
    struct Case {
        const char* request;
        std::vector<std::tuple<int, int, int>> routes;
    };
    const Case cases[] = {
        {"USART2_TX", {{1, 6, 4}}},
        {"USART2_RX", {{1, 5, 4}}},
        {"USART1_RX", {{2, 2, 4}, {2, 5, 4}}},
        {"USART6_TX", {{2, 6, 5}, {2, 7, 5}}},
        {"SPI1_TX", {{2, 3, 3}, {2, 5, 3}}},
        {"SPI2_RX", {{1, 3, 0}}},
        {"I2C1_RX", {{1, 0, 1}, {1, 5, 1}}},
        {"ADC1", {{2, 0, 0}, {2, 4, 0}}},
        {"USART3_TX", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::tuple<int, int, int>> got;
        for (const DmaRoute& r : dma_routes_of(c.request)) {
            got.emplace_back(r.controller, r.stream, r.channel);
        }
        EXPECT_EQ(got, c.routes) << c.request;
    }
    // No two requests share a stream and channel, except where the manual lists several
    // requests of one timer on one slot.
    for (const DmaRoute& a : dma_routes()) {
        for (const DmaRoute& b : dma_routes()) {
            if (&a != &b && a.controller == b.controller && a.stream == b.stream && a.channel == b.channel) {
                EXPECT_EQ(a.request.substr(0, 4), b.request.substr(0, 4)) << a.request << " and " << b.request;
            }
        }
    }
}

}  // namespace
}  // namespace f401emu::test
