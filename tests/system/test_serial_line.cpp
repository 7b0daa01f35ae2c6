// The serial line on the real image: the transmitter's idle state after start-up, the pacing
// of frames in both directions, and the receive rules of the 64-cell line buffer (the wrap,
// a terminator in the last cell, CR LF, a NUL inside a line, lines sent back to back).
#include "board_fixture.h"
#include "device_map.h"

#include <gtest/gtest.h>

namespace f401sys {
namespace {

constexpr std::uint8_t kStateOff = 0;
constexpr std::uint8_t kStateOnAdc = 1;

class SerialLine : public BoardTest {};

TEST_F(SerialLine, StartUpInterruptLeavesTheTransmitterIdleAndSendsNothing)
{
    ASSERT_TRUE(run_for(0.5));
    EXPECT_EQ(board().bytes_sent(), 0u);
    EXPECT_EQ(peek_i32("transmitFinished"), 1);
    EXPECT_EQ(peek_i32("tailTX"), 0);
    EXPECT_EQ(peek_i32("headRX"), 0);
    EXPECT_EQ(peek_u8("machineState"), kStateOff);
}

TEST_F(SerialLine, FramesArePacedAtTheLineRateInBothDirections)
{
    send("fvz=100\radc\r");
    ASSERT_TRUE(run_for(0.1));
    // Received bytes are framed back to back, 10 bit times of 139 cycles each.
    ASSERT_GE(received().size(), 12u);
    for (std::size_t i = 1; i < received().size(); ++i) {
        EXPECT_EQ(received()[i].first - received()[i - 1].first, kFrameTime) << "received byte " << i;
    }
    // One byte per transmission-complete event: each frame leaves a full frame time after
    // the previous one, plus only the interrupt's latency to write the next byte.
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 5u);
    std::size_t first = 0;
    for (const auto& r : recs) {
        while (first < tx_bytes().size() && tx_bytes()[first].end < r.first_end) {
            ++first;
        }
        for (std::size_t i = first + 1; i < first + r.text.size(); ++i) {
            const Cycle gap = tx_bytes()[i].end - tx_bytes()[i - 1].end;
            EXPECT_GE(gap, kFrameTime) << "byte " << i - first << " of " << r.text;
            EXPECT_LE(gap, kFrameTime + us(20)) << "byte " << i - first << " of " << r.text;
            EXPECT_GE(tx_bytes()[i].written, tx_bytes()[i - 1].end)
                << "a byte was written before the previous frame had left the line";
        }
    }
}

TEST_F(SerialLine, EveryReceivedByteInvertsTheLatchOfPa5Only)
{
    const std::uint32_t odr = reg::kGpioa + 0x14;
    const std::uint32_t before = read_reg(odr);
    send("a");
    EXPECT_EQ(read_reg(odr) ^ before, 1u << 5);
    send("bc");
    EXPECT_EQ(read_reg(odr) ^ before, 1u << 5) << "two more bytes, two more inversions";
    send("\r");
    EXPECT_EQ(read_reg(odr), before);
    EXPECT_EQ((read_reg(reg::kGpioa + reg::kGpioModer) >> 10) & 3u, 0u) << "PA5 must stay an input";
}

struct ReceiveCase {
    const char* name;
    std::string bytes;
    std::uint8_t state;  // machineState afterwards
    std::uint32_t arr;   // TIM4->ARR afterwards
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

std::string fill(std::size_t n, char c = 'x') { return std::string(n, c); }

// Each case starts in ADC mode at 50 records per second (TIM4->ARR 19).
const ReceiveCase kReceiveCases[] = {
    {"WrapOf64ThenStop", fill(64) + "stop\r", kStateOff, 19},
    {"TwoWrapsThenStop", fill(128) + "stop\r", kStateOff, 19},
    {"SixtyThreeThenStopIsCutAtTheWrap", fill(63) + "stop\r", kStateOnAdc, 19},
    {"SixtyFiveThenStopIsCutAtTheWrap", fill(65) + "stop\r", kStateOnAdc, 19},
    {"SixtyTwoCharactersAreInterpreted", "stop" + fill(58) + "\r", kStateOff, 19},
    {"TerminatorInCell63IsNeverSeen", "stop" + fill(59) + "\r", kStateOnAdc, 19},
    {"LineAfterTerminatorInCell63StartsAtCell0", "stop" + fill(59) + "\rstop\r", kStateOff, 19},
    {"EmptyLine", "\r", kStateOnAdc, 19},
    {"LfAlone", "\n", kStateOnAdc, 19},
    {"LfTerminates", "stop\n", kStateOff, 19},
    {"CrLfThenNextLine", "fvz=100\r\nstop\r", kStateOff, 9},
    {"LfBeforeLine", "\nstop\r", kStateOff, 19},
    {"NulFirstEndsTheText", std::string("\0stop\r", 6), kStateOnAdc, 19},
    {"NulInsideKeyword", std::string("st\0op\r", 6), kStateOnAdc, 19},
    {"NulAfterKeyword", std::string("stop\0xyz\r", 9), kStateOff, 19},
    {"NulBeforeArgument",
     std::string("fvz=\0"
                 "100\r",
                 9),
     kStateOnAdc, 19},
    {"BackToBackLines", "fvz=100\rstop\r", kStateOff, 9},
    {"ThreeBackToBackLines", "stop\rfvz=250\radc\r", kStateOnAdc, 3},
};

class ReceiveRules : public BoardTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveRules, LineTakesEffectAsTheBufferRulesSay)
{
    const ReceiveCase& c = GetParam();
    send("fvz=50\r");
    send("adc\r");
    ASSERT_TRUE(run_for(0.05));
    ASSERT_EQ(peek_u8("machineState"), kStateOnAdc);
    ASSERT_EQ(read_reg(reg::kTim4 + reg::kTimArr), 19u);

    const Cycle last = send(c.bytes);
    const std::size_t mark = lines().size();
    ASSERT_TRUE(run_for(0.2));

    EXPECT_EQ(peek_u8("machineState"), c.state);
    EXPECT_EQ(read_reg(reg::kTim4 + reg::kTimArr), c.arr);
    EXPECT_EQ(peek_i32("headRX"), 0) << "a pending partial line was left behind";

    // The stream follows the state: records stop at once, or go on at the set rate.
    std::size_t started_after = 0;
    for (const auto& line : records_from(mark)) {
        if (line.first_write > last + us(500)) {
            ++started_after;
        }
    }
    if (c.state == kStateOff) {
        EXPECT_EQ(started_after, 0u) << "records went on after the line switched acquisition off";
    } else {
        const double period_s = (c.arr + 1) / 1000.0;
        EXPECT_GE(started_after, static_cast<std::size_t>(0.19 / period_s) - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ReceiveRules, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialLine, TerminatorInCell63LeavesTheIndexAtZeroAndTheTextUnread)
{
    const std::string line = "adc" + fill(60) + "\r";
    ASSERT_EQ(line.size(), 64u);
    send(line);
    ASSERT_TRUE(run_for(0.3));
    EXPECT_EQ(peek_i32("headRX"), 0);
    EXPECT_EQ(peek_u8("machineState"), kStateOff);
    EXPECT_EQ(peek_u8("bufferRX", 63), '\r') << "the unseen line stays in the buffer";
    EXPECT_EQ(board().bytes_sent(), 0u);
}

TEST_F(SerialLine, BufferIsClearedAfterEachLine)
{
    send("fvz=100\r\n");
    ASSERT_TRUE(run_for(0.01));
    EXPECT_EQ(peek_i32("headRX"), 0);
    const auto buf = peek_bytes(sym("bufferRX"), 64);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 64) << "bufferRX holds leftovers";
    EXPECT_EQ(read_reg(reg::kTim4 + reg::kTimArr), 9u);
}

TEST_F(SerialLine, BackToBackCommandsSetRateAndStartTheStream)
{
    const Cycle last = send("fvz=100\radc\r");
    ASSERT_TRUE(run_for(0.1));
    const auto recs = records_from(0);
    ASSERT_GE(recs.size(), 9u);
    EXPECT_LT(recs[0].first_write - last, us(500)) << "the pending sample was not taken at once";
    for (std::size_t i = 3; i < recs.size(); ++i) {
        EXPECT_NEAR(count_delta(recs[i - 1].record->count, recs[i].record->count), 100.0, 1.0)
            << recs[i - 1].text << recs[i].text;
    }
}

}  // namespace
}  // namespace f401sys
