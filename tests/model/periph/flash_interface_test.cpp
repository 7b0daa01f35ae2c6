// Flash interface: access control bits, the key-protected control register, options.
#include "harness.h"

#include "periph/flash_interface.h"

namespace f401emu::test {
namespace {

TEST(FlashInterface, ResetValues)
{
    FlashInterface f;
    EXPECT_EQ(rd(f, FlashInterface::ACR), 0u);
    EXPECT_EQ(rd(f, FlashInterface::SR), 0u);
    EXPECT_EQ(rd(f, FlashInterface::CR), 0x80000000u);
    EXPECT_EQ(rd(f, FlashInterface::OPTCR), 0x0FFFAAEDu);
    EXPECT_EQ(rd(f, FlashInterface::KEYR), 0u);
}

TEST(FlashInterface, AccessControlTakesLatencyCachesAndPrefetch)
{
    FlashInterface f;
    wr(f, FlashInterface::ACR, FlashInterface::ACR_ICEN);
    wr(f, FlashInterface::ACR, rd(f, FlashInterface::ACR) | FlashInterface::ACR_DCEN);
    wr(f, FlashInterface::ACR, rd(f, FlashInterface::ACR) | FlashInterface::ACR_PRFTEN);
    EXPECT_EQ(rd(f, FlashInterface::ACR), 0x700u);
    wr(f, FlashInterface::ACR, 0x702);
    EXPECT_EQ(f.wait_states(), 2u);
    // A cache reset bit can be set only while its cache is off.
    wr(f, FlashInterface::ACR, 0x702 | FlashInterface::ACR_ICRST);
    EXPECT_EQ(rd(f, FlashInterface::ACR) & FlashInterface::ACR_ICRST, 0u);
    wr(f, FlashInterface::ACR, 0);
    wr(f, FlashInterface::ACR, FlashInterface::ACR_ICRST);
    EXPECT_NE(rd(f, FlashInterface::ACR) & FlashInterface::ACR_ICRST, 0u);
    wr(f, FlashInterface::ACR, ~0u);
    EXPECT_EQ(rd(f, FlashInterface::ACR) & ~0x1F0Fu, 0u);
}

TEST(FlashInterface, ControlRegisterUnlocksWithTheKeySequenceOnly)
{
    FlashInterface f;
    wr(f, FlashInterface::CR, FlashInterface::CR_EOPIE);
    EXPECT_EQ(rd(f, FlashInterface::CR), FlashInterface::CR_LOCK);  // locked: ignored
    wr(f, FlashInterface::KEYR, FlashInterface::kKey1);
    wr(f, FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(rd(f, FlashInterface::CR), 0u);
    wr(f, FlashInterface::CR, FlashInterface::CR_EOPIE);
    EXPECT_EQ(rd(f, FlashInterface::CR), FlashInterface::CR_EOPIE);
    wr(f, FlashInterface::CR, FlashInterface::CR_LOCK);
    EXPECT_EQ(rd(f, FlashInterface::CR), FlashInterface::CR_LOCK);
}

TEST(FlashInterface, AWrongKeyLocksUntilReset)
{
    FlashInterface f;
    wr(f, FlashInterface::KEYR, FlashInterface::kKey2);
    wr(f, FlashInterface::KEYR, FlashInterface::kKey1);
    wr(f, FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(rd(f, FlashInterface::CR), FlashInterface::CR_LOCK);
    f.reset();
    wr(f, FlashInterface::KEYR, FlashInterface::kKey1);
    wr(f, FlashInterface::KEYR, FlashInterface::kKey2);
    EXPECT_EQ(rd(f, FlashInterface::CR), 0u);
}

TEST(FlashInterface, ProgrammingIsReportedAsNotModelled)
{
    FlashInterface f;
    std::vector<std::string> notes;
    f.on_unmodelled([&](const std::string& what) { notes.push_back(what); });
    wr(f, FlashInterface::KEYR, FlashInterface::kKey1);
    wr(f, FlashInterface::KEYR, FlashInterface::kKey2);
    wr(f, FlashInterface::CR, FlashInterface::CR_SER | FlashInterface::CR_STRT);
    EXPECT_EQ(notes.size(), 1u);
}

TEST(FlashInterface, OptionRegisterUnlocksWithItsOwnKeys)
{
    FlashInterface f;
    wr(f, FlashInterface::OPTKEYR, FlashInterface::kOptKey1);
    wr(f, FlashInterface::OPTKEYR, FlashInterface::kOptKey2);
    EXPECT_EQ(rd(f, FlashInterface::OPTCR), 0x0FFFAAECu);
}

}  // namespace
}  // namespace f401emu::test
