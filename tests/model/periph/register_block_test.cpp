// Byte and half-word accesses reach the 32-bit register with the lanes they cover; side
// effects apply to those lanes only; misaligned accesses reach nothing.
#include "harness.h"

#include "core/nvic.h"
#include "core/system_control_block.h"
#include "core/systick.h"
#include "periph/gpio.h"
#include "periph/usart.h"

namespace f401emu::test {
namespace {

struct LaneCase {
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
    std::uint32_t moder_after;  // MODER starts at 0x11223344
};

TEST(RegisterBlock, NarrowWritesMergeIntoTheirLanes)
{
    const LaneCase cases[] = {
        {0, 1, 0xAA, 0x112233AA},       {1, 1, 0xAA, 0x1122AA44},   {2, 1, 0xAA, 0x11AA3344},
        {3, 1, 0xAA, 0xAA223344},       {0, 2, 0xBEEF, 0x1122BEEF}, {2, 2, 0xBEEF, 0xBEEF3344},
        {0, 4, 0xCAFEF00D, 0xCAFEF00D},
    };
    for (const auto& c : cases) {
        Gpio port("GPIOC", Gpio::Port::Other);
        wr(port, Gpio::MODER, 0x11223344);
        EXPECT_TRUE(port.write(c.offset, c.size, c.value));
        EXPECT_EQ(rd(port, Gpio::MODER), c.moder_after) << "offset " << c.offset << " size " << c.size;
    }
}

TEST(RegisterBlock, NarrowReadsReturnTheirLanes)
{
    Gpio port("GPIOC", Gpio::Port::Other);
    wr(port, Gpio::MODER, 0x11223344);
    EXPECT_EQ(rd(port, 0, 1), 0x44u);
    EXPECT_EQ(rd(port, 1, 1), 0x33u);
    EXPECT_EQ(rd(port, 3, 1), 0x11u);
    EXPECT_EQ(rd(port, 2, 2), 0x1122u);
}

TEST(RegisterBlock, MisalignedAndOddSizedAccessesReachNoRegister)
{
    Gpio port("GPIOC", Gpio::Port::Other);
    std::uint32_t v = 0;
    EXPECT_FALSE(port.read(1, 2, v));
    EXPECT_FALSE(port.read(2, 4, v));
    EXPECT_FALSE(port.write(3, 2, 0));
    EXPECT_FALSE(port.write(0, 3, 0));
}

// A block of two plain registers, one with bits a read clears (rc_r).
class ReadClearBlock final : public RegisterBlock {
public:
    static constexpr DeclaredRegister kRegs[] = {
        {.offset = 0, .name = "DATA", .writable = 0xFF},
        {.offset = 4, .name = "FLAGS", .reset = 0x3, .clear_by_read = 0x1},
    };
    ReadClearBlock() : RegisterBlock("TEST", kRegs) { reset(); }
    void reset() override { reset_registers(); }
};

TEST(RegisterBlock, APeekClearsNoReadClearedBitAndIsToldOnlyByTheModel)
{
    ReadClearBlock block;
    wr(block, 0, 0x5A);
    std::uint32_t v = 0;
    ASSERT_TRUE(block.peek(block.register_at(0), 0, 4, v));
    EXPECT_EQ(v, 0x5Au);
    EXPECT_FALSE(block.peek(block.register_at(4), 4, 4, v)) << "a read clears FLAGS bit 0: not peeked";
    EXPECT_EQ(rd(block, 4), 0x3u) << "the peek cleared a bit";
    EXPECT_EQ(rd(block, 4), 0x2u);
}

TEST(RegisterBlock, ClearOnWriteZeroActsOnTheWrittenLaneOnly)
{
    // USART SR: RXNE (bit 5) and TC (bit 6) clear when written with 0. A byte write to
    // lane 1 writes zeros to bits 15:8 only and must leave both set.
    Scheduler sched;
    Usart u("USART2", sched, [] { return kHsiHz; }, {});
    wr(u, Usart::BRR, 139);
    wr(u, Usart::CR1, Usart::CR1_UE | Usart::CR1_RE);
    u.receive_frame('x');
    ASSERT_EQ(rd(u, Usart::SR) & (Usart::SR_RXNE | Usart::SR_TC), Usart::SR_RXNE | Usart::SR_TC);
    wr(u, Usart::SR + 1, 0x00, 1);
    EXPECT_EQ(rd(u, Usart::SR) & (Usart::SR_RXNE | Usart::SR_TC), Usart::SR_RXNE | Usart::SR_TC);
    wr(u, Usart::SR, 0xFF & ~Usart::SR_TC, 1);
    EXPECT_EQ(rd(u, Usart::SR) & (Usart::SR_RXNE | Usart::SR_TC), Usart::SR_RXNE);
}

// One byte-lane rule for every register block of the board: the core's NVIC, SCB and SysTick
// take exactly the accesses the peripheral models take.
TEST(RegisterBlock, TheCoreBlocksFollowTheSameByteLaneRule)
{
    struct Case {
        std::uint32_t at;  // from the start of a register
        unsigned size;
        bool reaches;
    };
    const Case cases[] = {
        {0, 1, true},  {1, 1, true},  {3, 1, true},  {0, 2, true},  {2, 2, true},  {0, 4, true},
        {1, 2, false}, {3, 2, false}, {2, 4, false}, {1, 4, false}, {0, 3, false}, {0, 8, false},
    };
    Scheduler sched;
    Gpio port("GPIOC", Gpio::Port::Other);
    Nvic nvic;
    SystemControlBlock scb(
        nvic, [] { return 0; }, [] {});
    const ClockDomain hclk;
    SysTick systick(sched, hclk, [] {});
    constexpr std::uint32_t kNvicIpr0 = 0x400;
    constexpr std::uint32_t kScbShpr3 = 0xD20;
    constexpr std::uint32_t kSysTickLoad = 0x4;
    for (const Case& c : cases) {
        std::uint32_t v = 0;
        const auto lanes = ByteLanes::of(Gpio::MODER + c.at, c.size);
        EXPECT_EQ(lanes.has_value(), c.reaches) << c.at << "/" << c.size;
        EXPECT_EQ(port.read(Gpio::MODER + c.at, c.size, v), c.reaches) << "GPIO " << c.at << "/" << c.size;
        EXPECT_EQ(nvic.read(kNvicIpr0 + c.at, c.size, v), c.reaches) << "NVIC " << c.at << "/" << c.size;
        EXPECT_EQ(nvic.write(kNvicIpr0 + c.at, c.size, 0), c.reaches) << "NVIC " << c.at << "/" << c.size;
        EXPECT_EQ(scb.read(kScbShpr3 + c.at, c.size, v), c.reaches) << "SCB " << c.at << "/" << c.size;
        EXPECT_EQ(systick.read(kSysTickLoad + c.at, c.size, v, 0), c.reaches) << "SysTick " << c.at << "/" << c.size;
    }
    // The lanes: a half-word at +2 covers bytes 2 and 3 and sits 16 bits up.
    const ByteLanes half = *ByteLanes::of(0x12, 2);
    EXPECT_EQ(half.word, 0x10u);
    EXPECT_EQ(half.mask, 0xFFFF0000u);
    EXPECT_EQ(half.extract(0xBEEF1234u), 0xBEEFu);
    EXPECT_EQ(half.merge(0x11223344u, 0xAABB), 0xAABB3344u);
    EXPECT_TRUE(half.covers(3));
    EXPECT_FALSE(half.covers(1));
}

}  // namespace
}  // namespace f401emu::test
