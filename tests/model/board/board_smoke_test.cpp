// The Board with the core: the real image boots, brings its peripherals up without touching
// anything the board does not answer, samples on schedule and streams records after "start".
#include "board/board.h"
#include "periph/general_purpose_timer.h"
#include "periph/rcc.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>

namespace f401emu::test {
namespace {

std::string image()
{
#ifdef F401_FIRMWARE_ELF
    return F401_FIRMWARE_ELF;
#else
    return {};
#endif
}

class BoardSmoke : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string elf = image();
        if (elf.empty() || !std::ifstream(elf).good()) {
            GTEST_FAIL() << "no firmware image at '" << elf << "' (F401_FIRMWARE_ELF; scripts/build makes it)";
        }
        board.set_trace([this](TraceEvent ev, Cycle when, std::uint32_t) {
            if (ev == TraceEvent::DmaTcif0Set) {
                ready.push_back(when);
            }
        });
        board.on_tx([this](std::uint8_t b, Cycle) { sent += static_cast<char>(b); });
        board.load_elf(elf);
    }

    void expect_clean()
    {
        EXPECT_EQ(board.failure(), "");
        EXPECT_TRUE(board.unclaimed().empty())
            << "first at 0x" << std::hex << (board.unclaimed().empty() ? 0 : board.unclaimed()[0].addr);
        EXPECT_TRUE(board.unclocked().empty())
            << "first at 0x" << std::hex << (board.unclocked().empty() ? 0 : board.unclocked()[0].addr);
        EXPECT_TRUE(board.unsupported().empty());
        EXPECT_TRUE(board.unmodelled().empty());
    }

    Board board;
    std::vector<Cycle> ready;
    std::string sent;
};

TEST_F(BoardSmoke, BootsClocksItsPeripheralsAndSamplesTenTimesASecond)
{
    ASSERT_EQ(board.run_until(kTicksPerSecond / 2), StopReason::Deadline) << board.failure();
    expect_clean();
    EXPECT_TRUE(sent.empty());
    Rcc& rcc = board.rcc();
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Ahb1, 0));   // GPIOA
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Ahb1, 22));  // DMA2
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 17));  // USART2
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb2, 8));   // ADC1
    // The short first trigger period, then 100 ms apart: samples near 0, 1 ms, 101 ms, ...
    ASSERT_GE(ready.size(), 5u);
    EXPECT_EQ(ready[2] - ready[1], hsi_cycles(1'600'000));
    EXPECT_EQ(ready[4] - ready[3], hsi_cycles(1'600'000));
    // The first conversion starts as initTIM4 sets OC4M (PWM mode 2 with CCR4 still 0 raises
    // OC4REF), a few instructions before CEN starts the 100-count first period.
    EXPECT_GT(ready[1] - ready[0], hsi_cycles(16'000 + 100));
    EXPECT_LT(ready[1] - ready[0], hsi_cycles(16'000 + 100 + 32));
}

TEST_F(BoardSmoke, StreamsRecordsAfterStart)
{
    ASSERT_EQ(board.run_until(kTicksPerSecond / 100), StopReason::Deadline) << board.failure();
    board.queue_rx("fvz=500\rstart\r");
    ASSERT_EQ(board.run_for_seconds(1.0), StopReason::Deadline) << board.failure();
    expect_clean();
    const std::regex record(R"( {0,3}\d{1,4}\.\d{4}, -?\d{1,4};\n)");
    std::size_t records = 0;
    for (std::size_t start = 0, end; (end = sent.find('\n', start)) != std::string::npos; start = end + 1) {
        EXPECT_TRUE(std::regex_match(sent.substr(start, end - start + 1), record)) << sent.substr(start, end - start);
        ++records;
    }
    EXPECT_GE(records, 480u);
    EXPECT_LE(records, 502u);
    EXPECT_EQ(board.bytes_sent(), sent.size());
    EXPECT_EQ(board.bytes_received(), 14u);
    EXPECT_EQ(board.rx_pending(), 0u);
}

TEST_F(BoardSmoke, PeeksAndPokesReachMemoryAndRegisters)
{
    ASSERT_EQ(board.run_until(kTicksPerSecond / 100), StopReason::Deadline) << board.failure();
    const std::uint32_t tim5_cnt = 0x40000C24;
    board.poke32(tim5_cnt, 35'999'990);
    EXPECT_EQ(board.peek32(tim5_cnt), 35'999'990u);      // stopped until "start"
    EXPECT_EQ(board.peek32(0x40004400) & 0x80u, 0x80u);  // USART2 TXE
    const std::uint32_t state = board.symbol_addr("machineState");
    EXPECT_EQ(board.peek32(state & ~3u) >> (8 * (state & 3u)) & 0xFFu, 0u);
    EXPECT_THROW(board.peek32(0x40015000), std::runtime_error);
    EXPECT_THROW(board.symbol_addr("no_such_symbol"), std::runtime_error);
    expect_clean();
}

TEST(BoardFaults, ClockFaultsEndInErrorHandlerWithNothingSent)
{
    const std::string elf = image();
    if (elf.empty() || !std::ifstream(elf).good()) {
        GTEST_FAIL() << "no firmware image at '" << elf << "' (F401_FIRMWARE_ELF; scripts/build makes it)";
    }
    for (ClockFault fault : {ClockFault::HsiNotReady, ClockFault::ClockSwitchFails}) {
        Board b(BoardOptions{true, fault, 3.3});
        std::string sent;
        b.on_tx([&](std::uint8_t c, Cycle) { sent += static_cast<char>(c); });
        b.load_elf(elf);
        // The clock switch waits up to 5 s for SWS before it gives up.
        ASSERT_EQ(b.run_for_seconds(5.5), StopReason::Deadline) << b.failure();
        const std::uint32_t pc = b.cpu().pc();
        ASSERT_EQ(b.run_for_seconds(0.1), StopReason::Deadline) << b.failure();
        EXPECT_EQ(b.cpu().pc(), pc);  // spinning in place
        if (const auto handler = b.cpu().symbol("Error_Handler")) {
            EXPECT_LT(pc - handler->addr, std::max<std::uint32_t>(handler->size, 2));
        }
        EXPECT_TRUE(b.cpu().primask());
        EXPECT_TRUE(sent.empty());
        EXPECT_FALSE(b.rcc().peripheral_clock_enabled(Rcc::Bus::Apb1, 17));  // the serial set-up never ran
    }
}

}  // namespace
}  // namespace f401emu::test
