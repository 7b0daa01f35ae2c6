// The NVIC on its own: register semantics (set/clear-enable, set/clear-pending, active, byte
// priorities with 4 implemented bits), the choice of the next exception, grouping, and the
// level-sensitive lines.
#include "core/nvic.h"

#include <gtest/gtest.h>

namespace {

using f401emu::Nvic;

constexpr std::uint32_t kIser1 = 0x104;
constexpr std::uint32_t kIcer1 = 0x184;
constexpr std::uint32_t kIspr1 = 0x204;
constexpr std::uint32_t kIcpr1 = 0x284;
constexpr std::uint32_t kIabr1 = 0x304;
constexpr std::uint32_t kIpr = 0x400;
constexpr std::uint32_t kStir = 0xF00;
constexpr int kUsart2 = 38;
constexpr int kUsart2Exc = 16 + kUsart2;

std::uint32_t rd(const Nvic& n, std::uint32_t off, unsigned size = 4)
{
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(n.read(off, size, v)) << std::hex << off;
    return v;
}

TEST(NvicRegisters, EnableAndPendBitsSetAndClearByOnes)
{
    int changes = 0;
    Nvic n([&] { ++changes; });
    ASSERT_TRUE(n.write(kIser1, 4, 1u << 6));
    EXPECT_EQ(rd(n, kIser1), 1u << 6);
    EXPECT_EQ(rd(n, kIcer1), 1u << 6) << "ICER reads the enable bits too";
    EXPECT_TRUE(n.enabled(kUsart2Exc));
    ASSERT_TRUE(n.write(kIser1, 4, 0));  // zeros do nothing
    EXPECT_TRUE(n.enabled(kUsart2Exc));
    ASSERT_TRUE(n.write(kIspr1, 4, 1u << 6));
    EXPECT_TRUE(n.pending(kUsart2Exc));
    EXPECT_EQ(rd(n, kIcpr1), 1u << 6);
    ASSERT_TRUE(n.write(kIcpr1, 4, 1u << 6));
    EXPECT_FALSE(n.pending(kUsart2Exc));
    ASSERT_TRUE(n.write(kIcer1, 4, 1u << 6));
    EXPECT_FALSE(n.enabled(kUsart2Exc));
    EXPECT_GT(changes, 0);
}

TEST(NvicRegisters, ByteAndHalfWordAccessesHitTheirLanes)
{
    Nvic n;
    ASSERT_TRUE(n.write(kIser1 + 0, 1, 0x40));  // byte 0 of ISER1: bit 6
    EXPECT_TRUE(n.enabled(kUsart2Exc));
    EXPECT_EQ(rd(n, kIser1 + 0, 1), 0x40u);
    EXPECT_EQ(rd(n, kIser1 + 1, 1), 0u);
    ASSERT_TRUE(n.write(kIpr + kUsart2, 1, 0x5A));
    EXPECT_EQ(n.priority(kUsart2Exc), 0x50) << "only the top 4 bits are implemented";
    EXPECT_EQ(rd(n, kIpr + 36), 0x00500000u) << "IPR9 holds interrupts 36..39";
    ASSERT_TRUE(n.write(kIpr + 36, 2, 0xF0E0));
    EXPECT_EQ(n.priority(16 + 36), 0xE0);
    EXPECT_EQ(n.priority(16 + 37), 0xF0);
    EXPECT_EQ(n.priority(kUsart2Exc), 0x50) << "a half-word write leaves the other bytes";
}

TEST(NvicRegisters, ActiveBitsAreReadOnlyAndStirPends)
{
    Nvic n;
    n.activate(kUsart2Exc);
    EXPECT_EQ(rd(n, kIabr1), 1u << 6);
    ASSERT_TRUE(n.write(kIabr1, 4, 0));
    EXPECT_EQ(rd(n, kIabr1), 1u << 6);
    n.deactivate(kUsart2Exc);
    ASSERT_TRUE(n.write(kStir, 4, kUsart2));
    EXPECT_TRUE(n.pending(kUsart2Exc));
}

TEST(NvicRegisters, OnlyTheImplementedWordsExist)
{
    Nvic n;
    std::uint32_t v = 0;
    EXPECT_TRUE(n.read(0x108, 4, v)) << "ISER2 holds interrupts 64..84";
    EXPECT_FALSE(n.read(0x10C, 4, v)) << "ISER3: the device has no interrupt 96";
    EXPECT_FALSE(n.read(0x460, 4, v)) << "past the priority bytes of interrupt 95";
    EXPECT_FALSE(n.write(0x10C, 4, 1));
    EXPECT_TRUE(n.read(0x004, 4, v));
    EXPECT_EQ(v, 2u) << "ICTR: 96 lines of registers";
    ASSERT_TRUE(n.write(0x108, 4, 0xFFFFFFFF));
    EXPECT_EQ(rd(n, 0x108), 0x001FFFFFu) << "bits for interrupts 85..95 read as zero";
}

TEST(NvicChoice, LowestPriorityValueThenLowestNumber)
{
    Nvic n;
    for (int irq : {3, 38, 40}) {
        n.write(0x100 + 4 * (irq / 32), 4, 1u << (irq % 32));
        n.set_pending(16 + irq);
    }
    n.set_priority(16 + 3, 0x40);
    n.set_priority(16 + 38, 0x20);
    n.set_priority(16 + 40, 0x20);
    EXPECT_EQ(n.highest_pending(), 16 + 38);
    n.set_pending(Nvic::kSysTick);
    n.set_priority(Nvic::kSysTick, 0x20);
    EXPECT_EQ(n.highest_pending(), Nvic::kSysTick) << "equal priority: the lower number";
    n.set_pending(Nvic::kNmi);
    EXPECT_EQ(n.highest_pending(), Nvic::kNmi);
}

TEST(NvicChoice, DisabledInterruptsAreNotChosen)
{
    Nvic n;
    n.set_pending(kUsart2Exc);
    EXPECT_EQ(n.highest_pending(), 0);
    EXPECT_TRUE(n.pending(kUsart2Exc));
}

TEST(NvicGrouping, PrigroupSplitsGroupAndSubPriority)
{
    Nvic n;
    struct Case {
        unsigned prigroup;
        int prio;
        int group;
    };
    for (const Case c :
         {Case{0, 0xF0, 0xF0}, Case{3, 0xF0, 0xF0}, Case{4, 0xF0, 0xE0}, Case{5, 0xB0, 0x80}, Case{7, 0xF0, 0x00}}) {
        n.set_priority_grouping(c.prigroup);
        EXPECT_EQ(n.group_priority(c.prio), c.group) << "PRIGROUP " << c.prigroup;
    }
    EXPECT_EQ(n.group_priority(-1), -1) << "HardFault stays above everything";
}

TEST(NvicRunning, TheMostUrgentActiveExceptionSetsThePriority)
{
    Nvic n;
    EXPECT_EQ(n.running_priority(), Nvic::kThreadPriority);
    n.set_priority(Nvic::kSysTick, 0xF0);
    n.activate(Nvic::kSysTick);
    EXPECT_EQ(n.running_priority(), 0xF0);
    EXPECT_FALSE(n.nested());
    n.activate(kUsart2Exc);
    EXPECT_EQ(n.running_priority(), 0);
    EXPECT_TRUE(n.nested());
    n.deactivate(kUsart2Exc);
    EXPECT_EQ(n.running_priority(), 0xF0);
    EXPECT_FALSE(n.nested());
    constexpr int kHighExc = 16 + 70;  // an interrupt numbered past the first 64 exceptions
    n.activate(kHighExc);
    EXPECT_TRUE(n.nested()) << "one active exception in each half of the active bits";
    n.deactivate(Nvic::kSysTick);
    EXPECT_FALSE(n.nested());
}

TEST(NvicLines, LevelPendsWhileHighAndInactiveAndLatches)
{
    Nvic n;
    n.set_irq_level(kUsart2, true);
    EXPECT_TRUE(n.pending(kUsart2Exc));
    n.set_irq_level(kUsart2, false);
    EXPECT_TRUE(n.pending(kUsart2Exc)) << "a pulse stays latched";
    n.activate(kUsart2Exc);
    EXPECT_FALSE(n.pending(kUsart2Exc));
    n.set_irq_level(kUsart2, true);
    EXPECT_TRUE(n.pending(kUsart2Exc)) << "a rising edge while active pends it again";
    n.activate(kUsart2Exc);  // the handler is entered once more
    EXPECT_FALSE(n.pending(kUsart2Exc)) << "a line held high pends nothing while active";
    n.deactivate(kUsart2Exc);
    EXPECT_TRUE(n.pending(kUsart2Exc)) << "still high at the return: pending again";
    n.write(kIcpr1, 4, 1u << 6);
    EXPECT_TRUE(n.pending(kUsart2Exc)) << "clearing cannot beat a line that is still high";
    n.set_irq_level(kUsart2, false);
    n.write(kIcpr1, 4, 1u << 6);
    EXPECT_FALSE(n.pending(kUsart2Exc));
}

}  // namespace
