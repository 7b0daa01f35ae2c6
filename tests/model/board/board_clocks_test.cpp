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
#include <vector>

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
    const char* label;  // the instruction the run stops at; nullptr where a clock event stops it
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
    if (f.label != nullptr) {
        EXPECT_EQ(board->cpu().pc(), board->symbol_addr(f.label));
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, ClockFaults,
                         ::testing::Values(
                             // RM0368 3.4.1 table 6: 84 MHz at 3.3 V needs 2 wait states.
                             Fault{1, nullptr, "FLASH: ACR LATENCY = 0 wait states at HCLK 84 MHz"},
                             // RM0368 6.3.2: PLLN 50..432.
                             Fault{2, "probe_pll", "RCC: the main PLL switched on (CR PLLON) with PLLCFGR PLLN = 500"}),
                         [](const ::testing::TestParamInfo<Fault>& p) {
                             return "scenario" + std::to_string(p.param.scenario);
                         });

// RM0368 3.5.4: programming by stores into flash with CR PG set, each error flag of 3.8.4.
constexpr std::uint32_t kSrBsy = 1u << 16;
constexpr std::uint32_t kSrPgperr = 1u << 6;
constexpr std::uint32_t kSrPgserr = 1u << 7;
constexpr std::uint32_t kSrErrors = 0xF0;  // WRPERR, PGAERR, PGPERR, PGSERR

TEST_F(Clocks, StoresWithPgSetProgramTheFlashAndTheErrorsAreFlagged)
{
    start(8);
    ASSERT_EQ(board->run_until(from_seconds(1.5)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    EXPECT_TRUE(board->unmodelled().empty()) << board->unmodelled().front().feature;
    EXPECT_EQ(word("sr_erase") & (kSrBsy | kSrErrors), 0u);
    // 3.5.4: the word programmed at x32, BSY over, no error.
    EXPECT_EQ(word("sr_word") & (kSrBsy | kSrErrors), 0u) << hex32(word("sr_word"));
    EXPECT_EQ(word("word_programmed"), 0xA5A51234u);
    // Programming again only clears bits: 0xA5A51234 & 0xFFFF00FF.
    EXPECT_EQ(word("sr_again") & kSrErrors, 0u);
    EXPECT_EQ(word("word_again"), 0xA5A50034u);
    // 3.8.4 PGPERR: a half-word with PSIZE x32; nothing written.
    EXPECT_EQ(word("sr_half") & kSrErrors, kSrPgperr);
    EXPECT_EQ(word("word_half"), 0xFFFFFFFFu);
    // 3.8.4 PGSERR: a write to the flash with the control register not set for it (PG
    // clear); no bus error, nothing written.
    EXPECT_EQ(word("sr_no_pg") & kSrErrors, kSrPgserr);
    EXPECT_EQ(word("word_no_pg"), 0xFFFFFFFFu);
    EXPECT_EQ(word("bus_faults"), 0u);
    // The emulator's own view of the memory, and the code there still runs (the image
    // finished after the stores).
    EXPECT_EQ(board->peek32(0x08060000), 0xA5A50034u);
}

// --flash-store carries the programmed words into the next run.
TEST_F(Clocks, TheFlashStoreKeepsProgrammedWordsAcrossRuns)
{
    const std::string path = ::testing::TempDir() + "clocks_flash_store_pg.bin";
    std::remove(path.c_str());
    BoardOptions opts;
    opts.flash_store = path;
    start(8, opts);
    ASSERT_EQ(board->run_until(from_seconds(1.5)), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    board->peripherals().save_flash_store();
    start(4, opts);
    EXPECT_EQ(board->peek32(0x08060000), 0xA5A50034u);
    EXPECT_EQ(board->peek32(0x08060004), 0xFFFFFFFFu);
    std::remove(path.c_str());
}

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
    start(10);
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
    start(11);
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

// RM0368 17.3: the IWDG at /4 with RLR 99 times out (99 + 1) x 4 / 32 kHz = 12.5 ms after
// its last reload and requests a reset with the IWDGRSTF cause; fed, it does not. (Started
// alone it counts from 0xFFF, 512 ms: the model tests show that.)
TEST_F(Clocks, IndependentWatchdogTimesOutAfterItsLastFeed)
{
    for (std::uint32_t feeds : {0u, 3u}) {
        start(5);
        board->poke32(board->symbol_addr("feeds"), feeds);
        std::vector<std::pair<Cycle, ResetCause>> resets;
        board->peripherals().on_system_reset_request([&](ResetCause c) { resets.push_back({board->now(), c}); });
        ASSERT_EQ(board->run_until(from_ms(60)), StopReason::Deadline) << board->failure();
        ASSERT_EQ(resets.size(), 1u) << feeds << " feeds; PC " << hex32(board->cpu().pc()) << ", counter "
                                     << board->peripherals().iwdg().counter() << ", running "
                                     << board->peripherals().iwdg().running();
        EXPECT_EQ(resets[0].second, ResetCause::IndependentWatchdog);
        EXPECT_EQ(word("fed"), feeds);
        const double at_ms = to_seconds(resets[0].first) * 1e3;
        if (feeds == 0) {
            EXPECT_NEAR(at_ms, 12.5, 0.5);
        } else {
            EXPECT_GT(at_ms, 12.5 + 3 * 3.0) << "each feed restarts the 12.5 ms";
        }
    }
    // On the board's own reset path the timeout resets the chip (RM0368 6.1.2) and RCC_CSR
    // tells it by IWDGRSTF (RM0368 6.3.21, bit 29); the watchdog is stopped by that reset.
    start(5);
    ASSERT_EQ(board->run_until(from_ms(20)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(board->resets(ResetCause::IndependentWatchdog), 1u);
    EXPECT_NE(board->peek32(0x40023874) & (1u << 29), 0u);
}

// RM0368 18.3 and 18.4: at PCLK1 16 MHz and WDGTB /8 the counter steps every 2.048 ms; from
// 0x7F the early wake-up interrupt comes at 0x40 (63 steps, 129.024 ms); the handler reloads
// it twice, the third time it does not and T6 clears one step later: a WWDGRSTF reset.
TEST_F(Clocks, WindowWatchdogEarlyWakeupAndReset)
{
    start(6);
    board->poke32(board->symbol_addr("feeds"), 2);
    std::vector<std::pair<Cycle, ResetCause>> resets;
    board->peripherals().on_system_reset_request([&](ResetCause c) { resets.push_back({board->now(), c}); });
    ASSERT_EQ(board->run_until(from_ms(500)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("ewi_count"), 3u);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].second, ResetCause::WindowWatchdog);
    EXPECT_NEAR(to_seconds(resets[0].first) * 1e3, 3 * 129.024 + 2.048, 0.1);

    // On the board's own reset path: one reset by then, WWDGRSTF in RCC_CSR (RM0368 6.3.21,
    // bit 30); SRAM kept (RM0368 6.1.2), so the early wake-ups counted before it stay.
    start(6);
    board->poke32(board->symbol_addr("feeds"), 2);
    ASSERT_EQ(board->run_until(from_ms(400)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(board->resets(ResetCause::WindowWatchdog), 1u);
    EXPECT_NE(board->peek32(0x40023874) & (1u << 30), 0u);
    EXPECT_GE(word("ewi_count"), 3u);
}

// RM0368 22.3.5..22.3.6: the calendar set in init mode counts on the LSE; two and a half
// seconds after 23:59:58 on Friday 31 December 2021 it reads 00:00:00 on Saturday 1 January
// 2022, SSR half way down; BKP0R keeps its value through a system reset.
TEST_F(Clocks, TheRtcOnTheLseCountsIntoTheNewYear)
{
    start(7);
    // The LSE starts in about 2 s; the init takes microseconds after it.
    Cycle began = 0;
    while (word("done") == 0 && board->now() < from_seconds(3)) {
        ASSERT_EQ(board->run_until(board->now() + from_ms(1)), StopReason::Deadline) << board->failure();
        began = board->now();
    }
    ASSERT_EQ(word("done"), 1u);
    EXPECT_NEAR(to_seconds(began), 2.0, 0.01) << "the LSE's start-up";
    ASSERT_EQ(board->run_until(began + from_seconds(2.5)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("tr"), 0x000000u);
    EXPECT_EQ(word("dr"), 0x0022C101u);
    EXPECT_NEAR(static_cast<double>(word("ssr")), 127.0, 2.0);
    EXPECT_GT(word("passes"), 100u);
    board->peripherals().reset();
    std::uint32_t bkp = 0;
    ASSERT_TRUE(board->peripherals().debug_read(0x40002850, 4, bkp));
    EXPECT_EQ(bkp, 0xB00710ADu);
    // The board's reset button: the backup domain is not reset (RM0368 6.1.2, 5.1.2).
    board->system_reset(ResetCause::Pin);
    bkp = 0;
    ASSERT_TRUE(board->peripherals().debug_read(0x40002850, 4, bkp));
    EXPECT_EQ(bkp, 0xB00710ADu);
    EXPECT_TRUE(board->unmodelled().empty()) << board->unmodelled().front().feature;
}

// RM0368 22.3.7, 22.3.4 and 10.2: the wake-up timer's WUTF every second reaches the NVIC
// through EXTI line 22 (IRQ 3), alarm A at second 05 through line 17 (IRQ 41); the calendar
// counts from 00:00:00 from the moment RTCCLK starts (the backup domain's reset values).
TEST_F(Clocks, RtcWakeupAndAlarmInterruptsThroughExti)
{
    start(9);
    Cycle began = 0;
    while (word("done") == 0 && board->now() < from_seconds(3)) {
        ASSERT_EQ(board->run_until(board->now() + from_ms(1)), StopReason::Deadline) << board->failure();
        began = board->now();
    }
    ASSERT_EQ(word("done"), 1u);
    ASSERT_EQ(board->run_until(began + from_seconds(7.5)), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("wakeups"), 7u);
    EXPECT_EQ(word("alarms"), 1u);
    EXPECT_TRUE(board->unmodelled().empty()) << board->unmodelled().front().feature;
}

}  // namespace
}  // namespace f401emu::test
