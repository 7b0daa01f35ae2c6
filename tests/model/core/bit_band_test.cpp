// The SRAM bit-band alias as the bit_band image uses it: one-bit writes of each access size
// change only their bit, reads give 0 or 1, the alias and plain stores see the same bytes,
// and the alias ends where SRAM ends.
#include "core_fixture.h"

namespace coretest {
namespace {

using f401emu::StopReason;

class BitBand : public CoreTest {
protected:
    void SetUp() override { load("bit_band"); }
    std::uint32_t result(unsigned i) const { return peek("results", 4 * i); }
};

TEST_F(BitBand, OneBitWritesAndReadsOfEachSize)
{
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u);
    struct Case {
        unsigned index;
        std::uint32_t want;
        const char* what;
    };
    const Case cases[] = {
        {0, 0xA5A5A526, "word writes: bit 1 set, bit 0 cleared by 0xFFFFFFFE, bit 7 cleared; the rest kept"},
        {1, 0x80000000, "word write of bit 31 into a zero word"},
        {2, 0xA5A5A506, "byte write of 0 clears bit 5 only"},
        {3, 0x80401000, "byte write sets bit 12, half-word write sets bit 22"},
        {4, 1, "word read of a set bit"},
        {5, 0, "word read of a clear bit"},
        {6, 1, "word read of a bit set by a half-word write"},
        {7, 1, "byte read of a set bit"},
        {8, 0, "half-word read of a clear bit"},
        {9, 0, "alias read after a plain store of 0"},
        {10, 1, "alias read after a plain store of 8"},
        {12, 1, "the image ran to its end"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(result(c.index), c.want) << "results[" << c.index << "]: " << c.what;
    }
    EXPECT_LE(result(11), 1u) << "a read of the alias of SRAM's last bit gives 0 or 1";
    EXPECT_EQ(cpu.stats().faults, 0u);
}

TEST_F(BitBand, TheAliasEndsWithSram)
{
    poke("scenario", 1);
    ASSERT_EQ(run_to(20'000), StopReason::Deadline) << cpu.failure();
    ASSERT_EQ(peek("done"), 1u) << "the HardFault handler ran";
    constexpr std::uint32_t kPreciseErr = 1u << 9, kBfarValid = 1u << 15, kForced = 1u << 30;
    EXPECT_EQ(peek("hf_cfsr"), kPreciseErr | kBfarValid) << "a precise data bus error with BFAR valid";
    EXPECT_EQ(peek("hf_hfsr"), kForced) << "escalated: BusFault is not enabled";
    EXPECT_EQ(peek("hf_bfar"), 0x22300000u);
}

// A store through the alias is a store to RAM: the store watch counts one outside the ranges
// it allows, as it counts a plain store there.
TEST_F(BitBand, AliasStoresAreWatchedAsRamStores)
{
    cpu.watch_stores({{0x20000000, sym("word_a")}, {sym("word_b") + 4, 0x20018000}});
    ASSERT_EQ(run_to(20'000), StopReason::Deadline);
    ASSERT_EQ(peek("done"), 1u);
    // Stores to word_a and word_b: 2 plain + 4 word, 3 narrow through the alias, 2 plain.
    EXPECT_EQ(cpu.stores_outside(), 10u);
}

}  // namespace
}  // namespace coretest
