// GPIO: reset values per port, the set/reset register, input levels, the lock sequence.
#include "harness.h"

#include "periph/gpio.h"

namespace f401emu::test {
namespace {

struct PortResetCase {
    Gpio::Port port;
    std::uint32_t moder, ospeedr, pupdr;
};

TEST(Gpio, ResetValuesPerPort)
{
    const PortResetCase cases[] = {
        {Gpio::Port::A, 0xA8000000, 0x0C000000, 0x64000000},
        {Gpio::Port::B, 0x00000280, 0x000000C0, 0x00000100},
        {Gpio::Port::Other, 0, 0, 0},
    };
    for (const auto& c : cases) {
        Gpio g("GPIO", c.port);
        EXPECT_EQ(rd(g, Gpio::MODER), c.moder);
        EXPECT_EQ(rd(g, Gpio::OSPEEDR), c.ospeedr);
        EXPECT_EQ(rd(g, Gpio::PUPDR), c.pupdr);
        for (std::uint32_t off : {Gpio::OTYPER, Gpio::ODR, Gpio::BSRR, Gpio::LCKR, Gpio::AFRL, Gpio::AFRH}) {
            EXPECT_EQ(rd(g, off), 0u) << std::hex << off;
        }
    }
}

TEST(Gpio, PinModesAndAlternateFunctionsAsTheSerialSetUpLeavesThem)
{
    Gpio a("GPIOA", Gpio::Port::A);
    wr(a, Gpio::MODER, rd(a, Gpio::MODER) | 0xA0 | 0x3);  // PA2, PA3 alternate; PA0 analogue
    wr(a, Gpio::AFRL, rd(a, Gpio::AFRL) | 0x7700);
    EXPECT_EQ(a.mode(0), Gpio::Mode::Analog);
    EXPECT_EQ(a.mode(1), Gpio::Mode::Input);
    EXPECT_EQ(a.mode(2), Gpio::Mode::Alternate);
    EXPECT_EQ(a.mode(3), Gpio::Mode::Alternate);
    EXPECT_EQ(a.alternate_function(2), 7u);
    EXPECT_EQ(a.alternate_function(3), 7u);
    EXPECT_EQ(a.mode(13), Gpio::Mode::Alternate);  // SWDIO from reset
    wr(a, Gpio::AFRH, 0x50000000);
    EXPECT_EQ(a.alternate_function(15), 5u);
}

TEST(Gpio, BsrrSetsAndResetsWithSetWinning)
{
    Gpio g("GPIOC", Gpio::Port::Other);
    wr(g, Gpio::ODR, 0x00F0);
    wr(g, Gpio::BSRR, 0x0001 | (0x0010u << 16));
    EXPECT_EQ(rd(g, Gpio::ODR), 0x00E1u);
    wr(g, Gpio::BSRR, 0x0002 | (0x0002u << 16));
    EXPECT_EQ(rd(g, Gpio::ODR), 0x00E3u);
    // Half-word write to the upper half: resets only.
    wr(g, Gpio::BSRR + 2, 0x00E0, 2);
    EXPECT_EQ(rd(g, Gpio::ODR), 0x0003u);
    EXPECT_EQ(rd(g, Gpio::BSRR), 0u);
    wr(g, Gpio::ODR, 0xFFFFFFFF);
    EXPECT_EQ(rd(g, Gpio::ODR), 0xFFFFu);
}

TEST(Gpio, InputDataFollowsModePullAndDrive)
{
    Gpio g("GPIOC", Gpio::Port::Other);
    wr(g, Gpio::MODER, 0x1 | (0x3u << 2));                        // pin 0 output, pin 1 analogue
    wr(g, Gpio::PUPDR, (0x1u << 4) | (0x2u << 6) | (0x1u << 2));  // pin 2 up, pin 3 down, pin 1 up
    wr(g, Gpio::ODR, 0x1);
    g.drive_input(4, true);
    g.drive_input(1, true);
    EXPECT_EQ(rd(g, Gpio::IDR), 0x1u | 0x4u | 0x10u);  // analogue pin 1 reads 0 though driven
    wr(g, Gpio::IDR, 0xFFFF);
    EXPECT_EQ(rd(g, Gpio::IDR), 0x15u);
    // Open drain with latch 1: the pin follows what drives it.
    wr(g, Gpio::OTYPER, 0x1);
    EXPECT_EQ(rd(g, Gpio::IDR) & 1u, 0u);
    g.drive_input(0, true);
    EXPECT_EQ(rd(g, Gpio::IDR) & 1u, 1u);
}

TEST(Gpio, LockSequenceFreezesTheConfigurationOfLockedPins)
{
    Gpio g("GPIOC", Gpio::Port::Other);
    const std::uint32_t pins = 0x0005;  // pins 0 and 2
    wr(g, Gpio::LCKR, Gpio::LCKR_LCKK | pins);
    wr(g, Gpio::LCKR, pins);
    wr(g, Gpio::LCKR, Gpio::LCKR_LCKK | pins);
    EXPECT_EQ(rd(g, Gpio::LCKR), Gpio::LCKR_LCKK | pins);
    EXPECT_TRUE(g.locked(0));
    wr(g, Gpio::MODER, 0xFFFFFFFF);
    EXPECT_EQ(rd(g, Gpio::MODER), 0xFFFFFFFFu & ~0x33u);
    wr(g, Gpio::AFRL, 0xFFFFFFFF);
    EXPECT_EQ(rd(g, Gpio::AFRL), 0xFFFFF0F0u);
    wr(g, Gpio::LCKR, 0);  // no unlock before reset
    EXPECT_TRUE(g.locked(2));
    g.reset();
    EXPECT_FALSE(g.locked(2));
}

TEST(Gpio, ABrokenLockSequenceLocksNothing)
{
    Gpio g("GPIOC", Gpio::Port::Other);
    wr(g, Gpio::LCKR, Gpio::LCKR_LCKK | 0x1);
    wr(g, Gpio::LCKR, 0x3);  // LCK changed mid-sequence
    wr(g, Gpio::LCKR, Gpio::LCKR_LCKK | 0x3);
    rd(g, Gpio::LCKR);
    EXPECT_FALSE(g.locked(0));
    wr(g, Gpio::MODER, 0x3);
    EXPECT_EQ(rd(g, Gpio::MODER), 0x3u);
}

}  // namespace
}  // namespace f401emu::test
