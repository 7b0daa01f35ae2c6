// EXTI, SYSCFG and CRC against RM0368 (sections 10, 7 and 4): edge selection, the interrupt
// and event masks, the software trigger, the pending register and the NVIC lines; EXTICR
// routing, the compensation cell, the remap refusal; the CRC over several words.
#include "harness.h"

#include "periph/crc.h"
#include "periph/exti.h"
#include "periph/syscfg.h"

#include <string>
#include <vector>

namespace f401emu::test {
namespace {

struct ExtiFixture {
    Scheduler sched;
    FakeIrqLines lines;
    Exti exti{"EXTI", sched, &lines};
    std::vector<Cycle> events;
    ExtiFixture()
    {
        exti.on_event([this](Cycle when) { events.push_back(when); });
    }
};

// RM0368 10.2.3, 10.3: which edges set the pending bit and raise the line's NVIC interrupt.
TEST(Exti, EdgesSetPendingOnlyThroughTheInterruptMask)
{
    struct Case {
        const char* what;
        std::uint32_t rtsr, ftsr, imr;
        std::vector<bool> levels;  // the line's input, from 0
        std::uint32_t pr;
    };
    const Case cases[] = {
        {"rising edge selected", 1, 0, 1, {true}, 1},
        {"only the falling edge selected, a rise", 0, 1, 1, {true}, 0},
        {"falling edge selected, rise then fall", 0, 1, 1, {true, false}, 1},
        {"both edges", 1, 1, 1, {true, false}, 1},
        {"masked: no pending bit", 1, 1, 0, {true, false}, 0},
        {"no edge selected", 0, 0, 1, {true, false}, 0},
    };
    for (const Case& c : cases) {
        ExtiFixture f;
        wr(f.exti, Exti::RTSR, c.rtsr << 3);
        wr(f.exti, Exti::FTSR, c.ftsr << 3);
        wr(f.exti, Exti::IMR, c.imr << 3);
        for (bool level : c.levels) {
            f.exti.set_line(3, level, 10);
        }
        EXPECT_EQ(rd(f.exti, Exti::PR), c.pr << 3) << c.what;
        EXPECT_EQ(f.lines.high(9), c.pr != 0) << c.what << ": EXTI3 is IRQ 9";
    }
}

TEST(Exti, PendingClearsByWritingOneAndAMaskOpenedLaterSetsNothing)
{
    ExtiFixture f;
    wr(f.exti, Exti::RTSR, 1u << 13);
    f.exti.set_line(13, true, 5);
    wr(f.exti, Exti::IMR, 1u << 13);
    EXPECT_EQ(rd(f.exti, Exti::PR), 0u) << "the edge came while masked";
    f.exti.set_line(13, false, 6);
    f.exti.set_line(13, true, 7);
    EXPECT_EQ(rd(f.exti, Exti::PR), 1u << 13);
    EXPECT_TRUE(f.lines.high(40)) << "EXTI15_10";
    wr(f.exti, Exti::PR, 0);
    EXPECT_EQ(rd(f.exti, Exti::PR), 1u << 13) << "a 0 does nothing";
    wr(f.exti, Exti::PR, 1u << 13);
    EXPECT_EQ(rd(f.exti, Exti::PR), 0u);
    EXPECT_FALSE(f.lines.high(40));
}

// RM0368 10.3.5: SWIER set from 0 triggers once; it stays set until the pending bit is cleared.
TEST(Exti, SoftwareTriggerAndEventMask)
{
    ExtiFixture f;
    wr(f.exti, Exti::IMR, 1u << 0);
    wr(f.exti, Exti::EMR, 1u << 1);
    wr(f.exti, Exti::SWIER, 0x3);
    EXPECT_EQ(rd(f.exti, Exti::PR), 1u) << "line 1 has only its event mask";
    EXPECT_EQ(f.events.size(), 1u) << "line 1's event";
    EXPECT_EQ(rd(f.exti, Exti::SWIER), 0x3u);
    wr(f.exti, Exti::SWIER, 0x3);
    EXPECT_EQ(f.events.size(), 1u) << "already 1: no new trigger";
    wr(f.exti, Exti::PR, 0x1);
    EXPECT_EQ(rd(f.exti, Exti::SWIER), 0x2u) << "line 0 cleared with its pending bit, line 1 kept";
    EXPECT_FALSE(f.lines.high(6));
    wr(f.exti, Exti::PR, 0x2);
    EXPECT_EQ(rd(f.exti, Exti::SWIER), 0u) << "a 1 written to PR clears SWIER, pending or not";
}

// The lines other blocks drive, and their NVIC lines (RM0368 10.2.5, table 38).
TEST(Exti, LinesFromOtherBlocksReachTheirInterrupts)
{
    const struct {
        int line;
        int irq;
    } cases[] = {{16, 1}, {17, 41}, {18, 42}, {21, 2}, {22, 3}, {5, 23}, {9, 23}, {10, 40}, {0, 6}, {4, 10}};
    for (const auto& c : cases) {
        ExtiFixture f;
        wr(f.exti, Exti::IMR, Exti::kLineBits);
        wr(f.exti, Exti::RTSR, Exti::kLineBits);
        f.exti.set_line(c.line, true, 1);
        EXPECT_TRUE(f.lines.high(c.irq)) << "line " << c.line;
        EXPECT_TRUE(f.exti.wakeup_pending()) << "line " << c.line;
    }
    ExtiFixture f;
    wr(f.exti, Exti::IMR, 0xFFFFFFFF);
    EXPECT_EQ(rd(f.exti, Exti::IMR), 0x007FFFFFu) << "23 lines";
    wr(f.exti, Exti::SWIER, 1u << 19);
    EXPECT_EQ(rd(f.exti, Exti::PR), 1u << 19) << "line 19 pends";
    EXPECT_TRUE(f.lines.changes.empty()) << "but has no NVIC line on this chip";
}

// RM0368 7.2.3..7.2.6: four bits per line; 5, 6 and 8..15 are reserved codes.
TEST(Syscfg, ExticrRoutesEachLineToAPort)
{
    Syscfg s;
    std::vector<std::string> refused;
    s.on_unmodelled([&](const std::string& what) { refused.push_back(what); });
    int routed = 0;
    s.on_routing_changed([&] { ++routed; });
    wr(s, Syscfg::EXTICR4, 0x0020);  // EXTI13 from PC13
    EXPECT_EQ(s.exti_port(13), 2);
    EXPECT_EQ(s.exti_port(12), 0) << "PA after reset";
    wr(s, Syscfg::EXTICR1, 0x7000);  // EXTI3 from PH3
    EXPECT_EQ(s.exti_port(3), 7);
    EXPECT_TRUE(refused.empty());
    wr(s, Syscfg::EXTICR2, 0x0500);  // EXTI6 from a port this chip lacks
    EXPECT_EQ(s.exti_port(6), -1);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "EXTICR2 EXTI6 = 5 (a reserved port code)");
    EXPECT_EQ(routed, 3);
    EXPECT_EQ(rd(s, Syscfg::EXTICR4), 0x0020u);
}

TEST(Syscfg, CompensationCellAndRemap)
{
    Syscfg s;
    std::vector<std::string> refused;
    s.on_unmodelled([&](const std::string& what) { refused.push_back(what); });
    wr(s, Syscfg::CMPCR, 1);
    EXPECT_EQ(rd(s, Syscfg::CMPCR), 0x101u);
    wr(s, Syscfg::CMPCR, 0);
    EXPECT_EQ(rd(s, Syscfg::CMPCR), 0u);
    wr(s, Syscfg::MEMRMP, 1);
    EXPECT_EQ(rd(s, Syscfg::MEMRMP), 0u) << "main flash stays at 0";
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "MEMRMP MEM_MODE = 1 (system flash at 0)");
    wr(s, Syscfg::PMC, 0xFFFFFFFF);
    EXPECT_EQ(rd(s, Syscfg::PMC), 1u << 16) << "ADC1DC2 alone";
}

// RM0368 4.3: the CRC of several words is each folded into the last; a bitwise reference.
TEST(Crc, WordsFoldIntoTheLastResult)
{
    Crc crc;
    const std::uint32_t words[] = {0x12345678, 0x00000000, 0xFFFFFFFF, 0xA5A5A5A5};
    std::uint32_t want = 0xFFFFFFFF;
    for (std::uint32_t w : words) {
        wr(crc, Crc::DR, w);
        want ^= w;
        for (int i = 0; i < 32; ++i) {
            want = (want & 0x80000000u) != 0 ? (want << 1) ^ 0x04C11DB7u : want << 1;
        }
        EXPECT_EQ(rd(crc, Crc::DR), want) << std::hex << w;
    }
    wr(crc, Crc::IDR, 0x1FF);
    EXPECT_EQ(rd(crc, Crc::IDR), 0xFFu);
    wr(crc, Crc::CR, 1);
    EXPECT_EQ(rd(crc, Crc::DR), 0xFFFFFFFFu);
    EXPECT_EQ(rd(crc, Crc::CR), 0u);
    EXPECT_EQ(rd(crc, Crc::IDR), 0xFFu);
}

}  // namespace
}  // namespace f401emu::test
