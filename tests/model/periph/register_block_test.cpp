// Byte and half-word accesses reach the 32-bit register with the lanes they cover; side
// effects apply to those lanes only; misaligned accesses reach nothing.
#include "harness.h"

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
        {0, 1, 0xAA, 0x112233AA},     {1, 1, 0xAA, 0x1122AA44},   {2, 1, 0xAA, 0x11AA3344},
        {3, 1, 0xAA, 0xAA223344},     {0, 2, 0xBEEF, 0x1122BEEF}, {2, 2, 0xBEEF, 0xBEEF3344},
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

}  // namespace
}  // namespace f401emu::test
