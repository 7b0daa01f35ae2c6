// The clock tree, the flash interface and the reset flags as the clocks probe image drives
// them on the whole board: each expected value with the manual section it comes from.
#include "board/board.h"
#include "board/flash_store.h"
#include "board/peripheral_set.h"
#include "periph/rcc.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace f401emu::test {
namespace {

class Clocks : public ::testing::Test {
protected:
    void start(std::uint32_t scenario, BoardOptions opts = {})
    {
        board = std::make_unique<Board>(opts);
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/clocks.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name) const { return board->peek32(board->symbol_addr(name)); }
    std::unique_ptr<Board> board;
};

TEST_F(Clocks, ThePllAt84MHzFromTheStLinkClockAndASectorErase)
{
    start(0);
    ASSERT_EQ(board->run_until(from_seconds(1.5)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    // RM0368 6.3.1: HSEON, HSERDY, HSEBYP, PLLON, PLLRDY with the HSI still on and ready.
    EXPECT_EQ(word("cr") & 0x030F0003u, 0x03070003u) << hex32(word("cr"));
    // RM0368 6.3.3: SWS = PLL (0b10 at bits 3:2), PPRE1 = /2.
    EXPECT_EQ(word("cfgr") & 0xFu, 0xAu);
    EXPECT_EQ(Rcc::CFGR_PPRE1.get(word("cfgr")), 4u);
    EXPECT_EQ(board->rcc().hclk_hz(), 84'000'000u);
    EXPECT_EQ(board->rcc().pclk1_hz(), 42'000'000u);
    EXPECT_EQ(board->rcc().apb1_timer_hz(), 84'000'000u) << "RM0368 6.2: APB1 prescaler 2: timers at twice PCLK1";
    // RM0368 3.8.1: LATENCY 2 with prefetch and both caches on.
    EXPECT_EQ(word("acr"), 0x702u);
    // RM0368 3.5.3: the erase ends with BSY clear and the sector reading all ones.
    EXPECT_EQ(word("flash_sr") & (1u << 16), 0u);
    EXPECT_EQ(word("sector7_word"), 0xFFFFFFFFu);
    EXPECT_GT(word("polls"), 0u);
    EXPECT_TRUE(board->unmodelled().empty()) << board->unmodelled().front().feature;
}

struct Fault {
    std::uint32_t scenario;
    const char* label;
    const char* names;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.names; }

class ClockFaults : public Clocks, public ::testing::WithParamInterface<Fault> {};

// A configuration the chip cannot run stops a strict run naming block, register and field.
TEST_P(ClockFaults, StopAStrictRunNamingTheField)
{
    const Fault& f = GetParam();
    start(f.scenario);
    EXPECT_EQ(board->run_until(from_ms(20)), StopReason::StrictViolation);
    const std::string& why = board->failure();
    EXPECT_NE(why.find(f.names), std::string::npos) << why;
    EXPECT_EQ(word("done"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Clocks, ClockFaults,
    ::testing::Values(
        // RM0368 3.4.1 table 6: 84 MHz at 3.3 V needs 2 wait states.
        Fault{1, "probe_switch", "FLASH: ACR LATENCY = 0 wait states at HCLK 84 MHz"},
        // RM0368 6.3.2: PLLN 50..432.
        Fault{2, "probe_pll", "RCC: the main PLL switched on (CR PLLON) with PLLCFGR PLLN = 500"}),
    [](const ::testing::TestParamInfo<Fault>& p) { return "scenario" + std::to_string(p.param.scenario); });

// RM0368 3.5.1: a wrong key is a bus error. A store to the peripheral region is buffered
// (Cortex-M4 TRM 3.3, ACTLR.DISDEFWBUF clear): the BusFault is imprecise.
constexpr std::uint32_t kImpreciseErr = 1u << 10;  // ARMv7-M B3.2.15 BFSR.IMPRECISERR
constexpr std::uint32_t kBfarValid = 1u << 15;     // BFSR.BFARVALID
constexpr std::uint32_t kForced = 1u << 30;        // ARMv7-M B3.2.16 HFSR.FORCED

TEST_F(Clocks, AWrongFlashKeyWithBusFaultDisabledIsAForcedHardFault)
{
    start(3);
    ASSERT_EQ(board->run_until(from_ms(1)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("done"), 1u);
    EXPECT_EQ(word("bus_faults"), 1u);
    EXPECT_EQ(word("fault_ipsr"), 3u) << "ARMv7-M B1.5.8: BusFault disabled escalates to HardFault";
    EXPECT_EQ(word("fault_cfsr"), kImpreciseErr) << "imprecise: BFAR not valid";
    EXPECT_EQ(word("fault_hfsr"), kForced);
    EXPECT_TRUE(board->unmodelled().empty());
}

TEST_F(Clocks, EveryWriteToAJammedKeyRegisterIsABusErrorAndTheLocksStay)
{
    start(5);
    ASSERT_EQ(board->run_until(from_ms(1)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    // Wrong KEYR key, the two right keys after it (RM0368 3.5.1: locked until reset), a
    // wrong OPTKEYR key (RM0368 3.6.2): four bus errors, each taken as BusFault (IPSR 5).
    EXPECT_EQ(word("bus_faults"), 4u);
    EXPECT_EQ(word("fault_ipsr"), 5u);
    EXPECT_EQ(word("fault_cfsr") & (kImpreciseErr | kBfarValid), kImpreciseErr);
    EXPECT_EQ(word("fault_hfsr"), 0u);
    // RM0368 3.8.5: CR LOCK (bit 31) still set; 3.8.6: OPTCR OPTLOCK (bit 0) still set.
    EXPECT_NE(word("cr_after") & (1u << 31), 0u);
    EXPECT_NE(word("optcr_after") & 1u, 0u);
    EXPECT_TRUE(board->unmodelled().empty());

    // A reset ends the jam: the right sequence unlocks CR again (RM0368 3.5.1).
    board->peripherals().reset();
    ASSERT_TRUE(board->peripherals().debug_write(0x40023C04, 4, 0x45670123));
    ASSERT_TRUE(board->peripherals().debug_write(0x40023C04, 4, 0xCDEF89AB));
    std::uint32_t cr = 0;
    ASSERT_TRUE(board->peripherals().debug_read(0x40023C10, 4, cr));
    EXPECT_EQ(cr & (1u << 31), 0u);
}

// RM0368 6.2.7: an HSE failure with CSSON: the HSE is switched off, the system goes to the
// HSI, CSSF is set and the NMI requested until CSSC clears it (the NMI is entered again while
// CSSF stays set).
TEST_F(Clocks, TheClockSecuritySystemRequestsTheNmiUntilCssfIsCleared)
{
    start(6);
    ASSERT_EQ(board->run_until(from_ms(5)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("css_armed"), 1u);
    EXPECT_EQ(word("nmi_count"), 0u);
    board->rcc().fail_hse();
    ASSERT_EQ(board->run_until(from_ms(10)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    EXPECT_EQ(word("nmi_count"), 2u) << "entered again after a return with CSSF set";
    EXPECT_NE(word("nmi_cir") & Rcc::CIR_CSSF.mask(), 0u) << "RM0368 6.3.4: CIR CSSF";
    EXPECT_EQ(Rcc::CFGR_SWS.get(word("nmi_cfgr")), 0u) << "RM0368 6.3.3: SWS = HSI";
    EXPECT_EQ(word("nmi_cr") & Rcc::CR_HSEON.mask(), 0u) << "RM0368 6.3.1: HSEON cleared";
    EXPECT_EQ(word("cir_after") & Rcc::CIR_CSSF.mask(), 0u);
    EXPECT_EQ(board->rcc().hclk_hz(), kHsiHz);
}

// RM0368 6.3.21: after power on PORRSTF, PINRSTF and BORRSTF read 1; RMVF clears them all.
TEST_F(Clocks, ResetFlagsAfterPowerOnAndRmvf)
{
    start(4);
    ASSERT_EQ(board->run_until(from_ms(1)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("csr_before"), 0x0E000000u);
    EXPECT_EQ(word("csr_after"), 0u);
    // A software reset noted by the board's reset path: SFTRSTF with PINRSTF.
    board->peripherals().reset();
    board->rcc().note_reset(ResetCause::Software);
    std::uint32_t csr = 0;
    ASSERT_TRUE(board->peripherals().debug_read(0x40023874, 4, csr));
    EXPECT_EQ(csr, 0x14000000u);
}

TEST_F(Clocks, NoHseMeansHserdyNeverSets)
{
    BoardOptions opts;
    opts.hse_hz = 0;
    start(0, opts);
    EXPECT_EQ(board->run_until(from_ms(50)), StopReason::Deadline);
    EXPECT_EQ(word("done"), 0u) << "the image waits for HSERDY forever";
    EXPECT_EQ(board->rcc().hclk_hz(), kHsiHz);
}

// --flash-store: the erased sector survives into the next run; the store is rewritten whole.
TEST_F(Clocks, TheFlashStoreKeepsAnErasedSectorAcrossRuns)
{
    const std::string path = ::testing::TempDir() + "clocks_flash_store.bin";
    std::remove(path.c_str());
    BoardOptions opts;
    opts.flash_store = path;
    start(0, opts);
    ASSERT_EQ(board->run_until(from_seconds(1.5)), StopReason::Deadline) << board->failure();
    board->peripherals().save_flash_store();
    const FlashSectors stored = load_flash_store(path);
    ASSERT_EQ(stored.size(), 1u);
    ASSERT_EQ(stored.begin()->first, 7u);
    EXPECT_EQ(stored.begin()->second.size(), 0x20000u);
    EXPECT_EQ(stored.begin()->second[0], 0xFF);

    // The next run finds what the store holds, except where the image lies (sector 0).
    FlashSectors next;
    next[7].assign(0x20000, 0x5A);
    next[0].assign(0x4000, 0x00);
    save_flash_store_file(path, next);
    start(4, opts);
    EXPECT_EQ(board->peek32(0x08060000), 0x5A5A5A5Au);
    EXPECT_EQ(board->peek32(0x08000004), board->symbol_addr("Reset_Handler") | 1u) << "the image's vector table";
    EXPECT_FALSE(std::ifstream(path + ".partial").good()) << "no temporary file left behind";

    // A store that is not one is refused naming the file.
    const std::string junk = ::testing::TempDir() + "clocks_not_a_store.bin";
    std::ofstream(junk) << "hello";
    BoardOptions bad;
    bad.flash_store = junk;
    Board b(bad);
    EXPECT_THROW(b.load_elf(std::string(BOARD_TEST_IMAGES) + "/clocks.elf"), std::runtime_error);
    std::remove(junk.c_str());
    std::remove(path.c_str());
}

}  // namespace
}  // namespace f401emu::test
