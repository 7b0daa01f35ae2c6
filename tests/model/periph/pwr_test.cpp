// PWR: reset values, regulator scale selection, the write-1 command bits, VOSRDY.
#include "harness.h"

#include "periph/pwr.h"

namespace f401emu::test {
namespace {

TEST(Pwr, ResetValuesAndScaleSelection)
{
    bool pll = false;
    Pwr pwr([&] { return pll; });
    EXPECT_EQ(rd(pwr, Pwr::CR), 0x00008000u);  // scale 2
    EXPECT_EQ(rd(pwr, Pwr::CSR), 0u);
    // Replace VOS with scale 3 (01), keeping the rest, as a read-modify-write does.
    wr(pwr, Pwr::CR, (rd(pwr, Pwr::CR) & ~Pwr::CR_VOS) | (1u << 14));
    EXPECT_EQ(pwr.voltage_scale_field(), 1u);
    wr(pwr, Pwr::CR, (rd(pwr, Pwr::CR) & ~Pwr::CR_VOS) | Pwr::CR_VOS_SCALE2);
    EXPECT_EQ(rd(pwr, Pwr::CR) & Pwr::CR_VOS, 0x8000u);
}

TEST(Pwr, CommandBitsReadZeroAndDbpOpensTheBackupDomain)
{
    Pwr pwr([] { return false; });
    wr(pwr, Pwr::CR, Pwr::kCrReset | Pwr::CR_CWUF | Pwr::CR_CSBF | Pwr::CR_DBP);
    EXPECT_EQ(rd(pwr, Pwr::CR), Pwr::kCrReset | Pwr::CR_DBP);
    EXPECT_TRUE(pwr.backup_write_enabled());
}

TEST(Pwr, VosRdyFollowsThePll)
{
    bool pll = false;
    Pwr pwr([&] { return pll; });
    EXPECT_EQ(rd(pwr, Pwr::CSR) & Pwr::CSR_VOSRDY, 0u);
    pll = true;
    EXPECT_NE(rd(pwr, Pwr::CSR) & Pwr::CSR_VOSRDY, 0u);
    wr(pwr, Pwr::CSR, ~0u);  // only EWUP and BRE are writable
    EXPECT_EQ(rd(pwr, Pwr::CSR), Pwr::CSR_VOSRDY | Pwr::CSR_EWUP | Pwr::CSR_BRE | Pwr::CSR_BRR);
}

TEST(Pwr, OffsetsPastCsrAreNotRegisters)
{
    Pwr pwr([] { return false; });
    std::uint32_t v = 0;
    EXPECT_FALSE(pwr.read(0x08, 4, v));
    EXPECT_FALSE(pwr.write(0x3FC, 4, 0));
}

}  // namespace
}  // namespace f401emu::test
