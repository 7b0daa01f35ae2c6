// RCC: reset values, oscillator ready flags, the system clock switch, derived clocks, the
// peripheral clock enables and resets, and the injected clock faults.
#include "harness.h"
#include "sim/time_units.h"

#include "periph/rcc.h"
#include "sim/field.h"
#include "sim/time_units.h"

namespace f401emu::test {
namespace {

struct ResetCase {
    std::uint32_t offset;
    std::uint32_t value;
    std::uint32_t mask;
};

TEST(Rcc, RegistersHoldTheirResetValues)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    const ResetCase cases[] = {
        {Rcc::CR, 0x00000083, 0xFFFF00FF},  // HSION, HSIRDY, HSITRIM = 16; HSICAL is factory-set
        {Rcc::PLLCFGR, 0x24003010, ~0u},
        {Rcc::CFGR, 0x00000000, ~0u},
        {Rcc::CIR, 0x00000000, ~0u},
        {Rcc::AHB1RSTR, 0, ~0u},
        {Rcc::APB1RSTR, 0, ~0u},
        {Rcc::APB2RSTR, 0, ~0u},
        {Rcc::AHB1ENR, 0, ~0u},
        {Rcc::AHB2ENR, 0, ~0u},
        {Rcc::APB1ENR, 0, ~0u},
        {Rcc::APB2ENR, 0, ~0u},
        {Rcc::AHB1LPENR, 0x0061909F, ~0u},
        {Rcc::AHB2LPENR, 0x00000080, ~0u},
        {Rcc::APB1LPENR, 0x10E2C80F, ~0u},
        {Rcc::APB2LPENR, 0x00077931, ~0u},
        {Rcc::BDCR, 0, ~0u},
        {Rcc::CSR, 0x0E000000, ~0u},
        {Rcc::SSCGR, 0, ~0u},
        {Rcc::PLLI2SCFGR, 0x20003000, ~0u},
        {Rcc::DCKCFGR, 0, ~0u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rd(rcc, c.offset) & c.mask, c.value) << "offset 0x" << std::hex << c.offset;
    }
    EXPECT_EQ((rd(rcc, Rcc::CR) & Rcc::CR_HSICAL) >> 8, Rcc::kHsiCal);
}

TEST(Rcc, ReservedOffsetsAreNotRegisters)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    for (std::uint32_t off : {0x18u, 0x1Cu, 0x28u, 0x38u, 0x48u, 0x58u, 0x68u, 0x78u, 0x88u, 0x90u}) {
        std::uint32_t v = 0;
        EXPECT_FALSE(rcc.read(off, 4, v)) << std::hex << off;
        EXPECT_FALSE(rcc.write(off, 4, 0)) << std::hex << off;
    }
}

TEST(Rcc, ReadOnlyBitsIgnoreWrites)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CFGR, Rcc::CFGR_SWS | 0x300);  // SWS and reserved bits
    EXPECT_EQ(rd(rcc, Rcc::CFGR), 0u);
    wr(rcc, Rcc::APB1ENR, ~0u);
    EXPECT_EQ(rd(rcc, Rcc::APB1ENR), 0x10E2C80Fu);  // only the bits of existing peripherals
}

TEST(Rcc, HsiStaysOnWhileItClocksTheSystem)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) & ~Rcc::CR_HSION);
    run_until(sched, from_us(100));
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSION, 0u);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
}

TEST(Rcc, HsiTrimIsWritable)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CR, (rd(rcc, Rcc::CR) & ~Rcc::CR_HSITRIM) | (0x1Cu << 3));
    EXPECT_EQ((rd(rcc, Rcc::CR) & Rcc::CR_HSITRIM) >> 3, 0x1Cu);
}

TEST(Rcc, SwsFollowsSwOnceTheSourceIsReadyAfterAShortDelay)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    int changes = 0;
    rcc.on_clocks_changed([&] { ++changes; });
    // HSE from the ST-LINK clock: bypass first, then on.
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEBYP);
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEON);
    run_until(sched, Rcc::kHseStartup - 1);
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0u);
    run_until(sched, Rcc::kHseStartup);
    ASSERT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0u);

    const Cycle t0 = sched.now();
    wr(rcc, Rcc::CFGR, 1);  // SW = HSE
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);
    run_until(sched, t0 + Rcc::kSwitchDelay - 1);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);
    run_until(sched, t0 + Rcc::kSwitchDelay);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 1u << 2);
    EXPECT_EQ(rcc.sysclk_hz(), rcc.hse_hz());
    EXPECT_EQ(changes, 1);
}

TEST(Rcc, HseWithoutBypassNeverStartsOnThisBoard)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEON);
    run_until(sched, from_seconds(1));
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0u);
}

TEST(Rcc, NoSwitchToASourceThatIsNotReady)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CFGR, 2);  // SW = PLL, which is off
    run_until(sched, from_ms(1));
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);
    EXPECT_EQ(rcc.sysclk_hz(), kHsiHz);
}

TEST(Rcc, PllLocksAndClocksTheSystem)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    // HSI / 16 x 336 / 4 = 84 MHz.
    wr(rcc, Rcc::PLLCFGR, 16u | (336u << 6) | (1u << 16) | (7u << 24));
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_PLLON);
    run_until(sched, Rcc::kPllLock - 1);
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    run_until(sched, Rcc::kPllLock);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    wr(rcc, Rcc::CFGR, 2 | (4u << 10));  // SW = PLL, APB1 / 2
    run_until(sched, sched.now() + Rcc::kSwitchDelay);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 2u << 2);
    EXPECT_EQ(rcc.sysclk_hz(), 84'000'000u);
    EXPECT_EQ(rcc.pclk1_hz(), 42'000'000u);
    EXPECT_EQ(rcc.apb1_timer_hz(), 84'000'000u);
    // The PLL cannot be stopped while it clocks the system.
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) & ~Rcc::CR_PLLON);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_PLLON, 0u);
}

struct ClockCase {
    std::uint32_t cfgr;
    std::uint32_t dckcfgr;
    std::uint64_t hclk, pclk1, pclk2, tim1, tim2;
};

const ClockCase kClockCases[] = {
    {0x00000000, 0, 16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000},
    {0x00001000, 0, 16'000'000, 8'000'000, 16'000'000, 16'000'000, 16'000'000},  // APB1 / 2: timers x2
    {0x00001400, 0, 16'000'000, 4'000'000, 16'000'000, 8'000'000, 16'000'000},   // APB1 / 4
    {0x0000A000, 0, 16'000'000, 16'000'000, 4'000'000, 16'000'000, 8'000'000},   // APB2 / 4
    {0x00000080, 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},      // AHB / 2
    {0x000000B0, 0, 1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000},      // AHB / 16
    {0x00001400, Rcc::DCKCFGR_TIMPRE, 16'000'000, 4'000'000, 16'000'000, 16'000'000, 16'000'000},
    {0x00001800, Rcc::DCKCFGR_TIMPRE, 16'000'000, 2'000'000, 16'000'000, 8'000'000, 16'000'000},
};

TEST(Rcc, BusAndTimerClocksFollowThePrescalers)
{
    for (const auto& c : kClockCases) {
        Scheduler sched;
        Rcc rcc(sched, {});
        wr(rcc, Rcc::CFGR, c.cfgr);
        wr(rcc, Rcc::DCKCFGR, c.dckcfgr);
        SCOPED_TRACE(testing::Message() << "CFGR 0x" << std::hex << c.cfgr << " DCKCFGR 0x" << c.dckcfgr);
        EXPECT_EQ(rcc.hclk_hz(), c.hclk);
        EXPECT_EQ(rcc.pclk1_hz(), c.pclk1);
        EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
        EXPECT_EQ(rcc.apb1_timer_hz(), c.tim1);
        EXPECT_EQ(rcc.apb2_timer_hz(), c.tim2);
    }
}

// The same settings one after the other on one RCC, each asked for at once: every change of
// a prescaler shows in the next answer, also when going back to an earlier setting.
TEST(Rcc, BusClocksFollowEachChangeOfThePrescalersAtOnce)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : kClockCases) {
            wr(rcc, Rcc::CFGR, c.cfgr);
            wr(rcc, Rcc::DCKCFGR, c.dckcfgr);
            SCOPED_TRACE(testing::Message() << "CFGR 0x" << std::hex << c.cfgr << " DCKCFGR 0x" << c.dckcfgr);
            EXPECT_EQ(rcc.hclk_hz(), c.hclk);
            EXPECT_EQ(rcc.pclk1_hz(), c.pclk1);
            EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
            EXPECT_EQ(rcc.apb1_timer_hz(), c.tim1);
            EXPECT_EQ(rcc.apb2_timer_hz(), c.tim2);
        }
    }
}

TEST(Rcc, EnableBitsGateAndReportEachChange)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    std::vector<std::tuple<Rcc::Bus, unsigned, bool>> seen;
    rcc.on_enable_changed([&](Rcc::Bus b, unsigned bit, bool on) { seen.emplace_back(b, bit, on); });
    wr(rcc, Rcc::APB1ENR, (1u << 17) | (1u << 2));
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 17));
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 2));
    EXPECT_FALSE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 3));
    ASSERT_EQ(seen.size(), 2u);
    // A byte write to lane 2 touches bits 23:16 only.
    wr(rcc, Rcc::APB1ENR + 2, 0x00, 1);
    EXPECT_FALSE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 17));
    EXPECT_TRUE(rcc.peripheral_clock_enabled(Rcc::Bus::Apb1, 2));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen.back(), std::make_tuple(Rcc::Bus::Apb1, 17u, false));
}

TEST(Rcc, ResetBitsResetThePeripheralWhenSet)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    std::vector<std::pair<Rcc::Bus, unsigned>> resets;
    rcc.on_peripheral_reset([&](Rcc::Bus b, unsigned bit) { resets.emplace_back(b, bit); });
    wr(rcc, Rcc::APB2RSTR, 1u << 8);
    wr(rcc, Rcc::APB2RSTR, 1u << 8);  // held: no second reset
    wr(rcc, Rcc::APB2RSTR, 0);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0], std::make_pair(Rcc::Bus::Apb2, 8u));
}

TEST(Rcc, BackupDomainIsWriteProtectedUntilDbp)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    bool dbp = false;
    rcc.set_backup_write_enable([&] { return dbp; });
    wr(rcc, Rcc::BDCR, Rcc::BDCR_LSEON);
    EXPECT_EQ(rd(rcc, Rcc::BDCR), 0u);
    dbp = true;
    wr(rcc, Rcc::BDCR, Rcc::BDCR_LSEON);
    EXPECT_EQ(rd(rcc, Rcc::BDCR) & Rcc::BDCR_LSEON, Rcc::BDCR_LSEON);
    run_until(sched, Rcc::kLseStartup);
    EXPECT_NE(rd(rcc, Rcc::BDCR) & Rcc::BDCR_LSERDY, 0u);
}

TEST(Rcc, RmvfClearsTheResetFlags)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CSR, Rcc::CSR_RMVF);
    EXPECT_EQ(rd(rcc, Rcc::CSR), 0u);
}

// RM0368 6.3.21 (RCC_CSR): each reset source sets its flag; the reset pulse is driven onto
// NRST, so PINRSTF comes with every one; a system reset keeps the flags, RMVF clears them.
TEST(Rcc, ResetFlagsTellTheCauseUntilRmvf)
{
    struct Case {
        ResetCause cause;
        std::uint32_t flags;
    };
    const Case cases[] = {
        {ResetCause::Pin, Rcc::CSR_PINRSTF},
        {ResetCause::Software, Rcc::CSR_PINRSTF | Rcc::CSR_SFTRSTF},
        {ResetCause::IndependentWatchdog, Rcc::CSR_PINRSTF | Rcc::CSR_IWDGRSTF},
        {ResetCause::WindowWatchdog, Rcc::CSR_PINRSTF | Rcc::CSR_WWDGRSTF},
        {ResetCause::LowPower, Rcc::CSR_PINRSTF | Rcc::CSR_LPWRRSTF},
        {ResetCause::Brownout, Rcc::CSR_PINRSTF | Rcc::CSR_BORRSTF},
        {ResetCause::PowerOn, Rcc::CSR_PINRSTF | Rcc::CSR_PORRSTF | Rcc::CSR_BORRSTF},
    };
    for (const Case& c : cases) {
        Scheduler sched;
        Rcc rcc(sched, {});
        wr(rcc, Rcc::CSR, Rcc::CSR_RMVF | Rcc::CSR_LSION);
        rcc.reset();
        rcc.note_reset(c.cause);
        EXPECT_EQ(rd(rcc, Rcc::CSR) & Rcc::CSR_RESET_FLAGS, c.flags) << reset_cause_name(c.cause);
        EXPECT_EQ(rd(rcc, Rcc::CSR) & Rcc::CSR_LSION, 0u) << "LSION is reset by a system reset";
        // Flags accumulate over resets until software removes them.
        rcc.reset();
        rcc.note_reset(ResetCause::Software);
        EXPECT_EQ(rd(rcc, Rcc::CSR) & c.flags, c.flags);
        wr(rcc, Rcc::CSR, Rcc::CSR_RMVF);
        EXPECT_EQ(rd(rcc, Rcc::CSR) & Rcc::CSR_RESET_FLAGS, 0u);
    }
}

// The core's clock: every change of SYSCLK or HPRE reaches the listeners with the time at
// which the switch completed (RM0368 6.2.6: the switch takes effect once SWS shows it).
TEST(Rcc, HclkListenersHearEachChangeWithItsTime)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    std::vector<std::pair<std::uint64_t, Cycle>> heard;
    rcc.on_hclk_change([&](std::uint64_t hz, Cycle when) { heard.emplace_back(hz, when); });
    EXPECT_EQ(rcc.hclk_hz(), kHsiHz);
    wr(rcc, Rcc::CFGR, Field{4, 4}.of(0x8));  // HPRE: /2
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::make_pair(std::uint64_t{8'000'000}, Cycle{0}));
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEBYP);
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEON);
    run_until(sched, Rcc::kHseStartup);
    const Cycle t0 = sched.now();
    wr(rcc, Rcc::CFGR, Field{4, 4}.of(0x8) | 1u);  // SW = HSE
    run_late(sched, t0 + 10 * Rcc::kSwitchDelay, 3);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], std::make_pair(std::uint64_t{4'000'000}, t0 + Rcc::kSwitchDelay))
        << "the time of the switch, not of the late event";
    wr(rcc, Rcc::CFGR, Field{4, 4}.of(0x8) | 1u);  // the same again: no change
    EXPECT_EQ(heard.size(), 2u);
}

// RM0368 5.3.4 and 6.3.1: entering Stop clears HSEON and PLLON; no clock runs; on wake-up
// the HSI clocks the system.
TEST(Rcc, StopModeStopsTheClocksAndWakesOnTheHsi)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    std::vector<std::uint64_t> heard;
    rcc.on_hclk_change([&](std::uint64_t hz, Cycle) { heard.push_back(hz); });
    wr(rcc, Rcc::PLLCFGR, 16u | (336u << 6) | (1u << 16) | (7u << 24));
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_PLLON);
    run_until(sched, Rcc::kPllLock);
    wr(rcc, Rcc::CFGR, 2u);
    run_until(sched, sched.now() + Rcc::kSwitchDelay);
    ASSERT_EQ(rcc.hclk_hz(), 84'000'000u);
    rcc.enter_stop();
    EXPECT_EQ(rcc.hclk_hz(), 0u);
    EXPECT_EQ(rcc.pclk1_hz(), 0u);
    EXPECT_EQ(rd(rcc, Rcc::CR) & (Rcc::CR_PLLON | Rcc::CR_PLLRDY), 0u);
    rcc.exit_stop();
    EXPECT_EQ(rcc.hclk_hz(), kHsiHz);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & (Rcc::CFGR_SW | Rcc::CFGR_SWS), 0u);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
    EXPECT_EQ(heard, (std::vector<std::uint64_t>{84'000'000, 0, kHsiHz}));
}

TEST(Rcc, ReadyInterruptFlagsRiseOnlyWhenEnabledAndClearWithTheirClearBit)
{
    Scheduler sched;
    FakeIrqLines lines;
    Rcc rcc(sched, {&lines, 5});
    wr(rcc, Rcc::CIR, Rcc::CIR_LSIRDYF << 8);  // LSIRDYIE
    wr(rcc, Rcc::CSR, Rcc::CSR_LSION);
    run_until(sched, Rcc::kLsiStartup);
    EXPECT_NE(rd(rcc, Rcc::CIR) & Rcc::CIR_LSIRDYF, 0u);
    EXPECT_TRUE(lines.high(5));
    wr(rcc, Rcc::CIR, (Rcc::CIR_LSIRDYF << 8) | (Rcc::CIR_LSIRDYF << 16));
    EXPECT_EQ(rd(rcc, Rcc::CIR) & Rcc::CIR_LSIRDYF, 0u);
    EXPECT_FALSE(lines.high(5));
}

TEST(RccFaults, HsiNotReadyNeverShowsHsiRdy)
{
    Scheduler sched;
    Rcc rcc(sched, {}, RccFault::HsiNotReady);
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSION);
    run_until(sched, from_seconds(1));
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
}

TEST(RccFaults, ClockSwitchFailsKeepsSwsAwayFromTheRequest)
{
    Scheduler sched;
    Rcc rcc(sched, {}, RccFault::ClockSwitchFails);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);  // reset state as usual
    wr(rcc, Rcc::CFGR, 0);                              // SW = HSI, as the clock set-up asks
    run_until(sched, from_seconds(1));
    EXPECT_NE(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);  // the other clocks are healthy
}

TEST(RccFaults, WithoutFaultTheHsiRequestSucceedsAtOnce)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSION);
    EXPECT_NE(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
    wr(rcc, Rcc::CFGR, 0);
    run_until(sched, Rcc::kSwitchDelay);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);
}

}  // namespace
}  // namespace f401emu::test

namespace f401emu::test {
namespace {

// A fresh RCC that records what it reports as a fault of the configuration.
struct Tree {
    explicit Tree(HseClock hse = {}) : rcc(sched, {}, RccFault::None, hse)
    {
        rcc.on_misconfigured([this](const std::string& w) { faults.push_back(w); });
        rcc.on_unmodelled([this](const std::string& w) { unmodelled.push_back(w); });
    }
    void hse_on(bool bypass = true)
    {
        if (bypass) {
            wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEBYP);
        }
        wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEON);
    }
    // PLLCFGR from its fields, PLLP given as the divider (2, 4, 6, 8).
    void pll(bool hse, std::uint32_t m, std::uint32_t n, std::uint32_t p, std::uint32_t q = 7)
    {
        wr(rcc, Rcc::PLLCFGR,
           Rcc::PLLCFGR_PLLM.of(m) | Rcc::PLLCFGR_PLLN.of(n) | Rcc::PLLCFGR_PLLP.of(p / 2 - 1) |
               Rcc::PLLCFGR_PLLQ.of(q) | (hse ? Rcc::PLLCFGR_PLLSRC.mask() : 0u));
        wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_PLLON);
    }
    void settle() { run_until(sched, sched.now() + from_ms(5)); }
    Scheduler sched;
    Rcc rcc;
    std::vector<std::string> faults;
    std::vector<std::string> unmodelled;
};

// RM0368 6.3.2 (RCC_PLLCFGR): PLLM 2..63, PLLN 50..432, PLLQ 2..15, VCO input 1..2 MHz,
// VCO output 192..432 MHz; a PLL switched on outside them is a fault named by its field.
TEST(RccPll, ConfigurationsOutsideTheLimitsStopNamingTheField)
{
    struct Case {
        std::uint32_t m, n, p, q;
        const char* names;  // "" when the configuration is valid
    };
    const Case cases[] = {
        {16, 336, 4, 7, ""},  // 1 MHz in, 336 MHz VCO, 84 MHz out
        {8, 168, 4, 7, ""},   // 2 MHz in
        {1, 100, 2, 7, "PLLCFGR PLLM = 1"},
        {16, 49, 2, 7, "PLLCFGR PLLN = 49"},
        {16, 433, 2, 7, "PLLCFGR PLLN = 433"},
        {16, 336, 4, 1, "PLLCFGR PLLQ = 1"},
        {4, 100, 2, 7, "VCO input (PLL source / PLLCFGR PLLM) at 4 MHz"},
        {32, 336, 2, 7, "VCO input (PLL source / PLLCFGR PLLM) at 0.5 MHz"},
        {16, 150, 2, 7, "VCO output (VCO input x PLLCFGR PLLN) at 150 MHz"},
    };
    for (const Case& c : cases) {
        Tree t;
        t.pll(false, c.m, c.n, c.p, c.q);
        if (*c.names == '\0') {
            EXPECT_TRUE(t.faults.empty()) << c.m << "/" << c.n << ": " << t.faults.front();
            continue;
        }
        ASSERT_EQ(t.faults.size(), 1u) << c.names;
        EXPECT_NE(t.faults[0].find(c.names), std::string::npos) << t.faults[0];
        EXPECT_NE(t.faults[0].find("CR PLLON"), std::string::npos) << t.faults[0];
    }
}

// RM0368 6.2.3 and 6.3.2: the PLL locks after its lock time, and its P output clocks the
// system from the HSE: 8 MHz / 8 x 336 / 4 = 84 MHz; SYSCLK above 84 MHz is a fault.
TEST(RccPll, LocksFromTheHseAndSysclkAbove84MHzIsAFault)
{
    Tree t;
    t.hse_on();
    t.settle();
    t.pll(true, 8, 336, 4);
    run_until(t.sched, t.sched.now() + Rcc::kPllLock - 1);
    EXPECT_EQ(rd(t.rcc, Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    run_until(t.sched, t.sched.now() + 1);
    EXPECT_NE(rd(t.rcc, Rcc::CR) & Rcc::CR_PLLRDY, 0u);
    EXPECT_EQ(t.rcc.pll_p_hz(), 84'000'000u);
    EXPECT_EQ(t.rcc.pll_q_hz(), 48'000'000u);
    wr(t.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(2));
    t.settle();
    EXPECT_EQ(t.rcc.sysclk_hz(), 84'000'000u);
    EXPECT_TRUE(t.faults.empty());

    Tree fast;
    fast.pll(false, 16, 336, 2);  // 168 MHz out
    fast.settle();
    EXPECT_TRUE(fast.faults.empty()) << "a PLL faster than the system may run is no fault until it is used";
    wr(fast.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(2));
    fast.settle();
    ASSERT_FALSE(fast.faults.empty());
    EXPECT_NE(fast.faults[0].find("SYSCLK at 168 MHz"), std::string::npos) << fast.faults[0];
}

TEST(RccPll, ReconfiguringARunningPllIsAFault)
{
    Tree t;
    t.pll(false, 16, 336, 4);
    t.settle();
    wr(t.rcc, Rcc::PLLCFGR, rd(t.rcc, Rcc::PLLCFGR) ^ Rcc::PLLCFGR_PLLN.of(1));
    ASSERT_EQ(t.faults.size(), 1u);
    EXPECT_NE(t.faults[0].find("PLLCFGR written while the main PLL is on"), std::string::npos);
}

// RM0368 6.3.23 (RCC_PLLI2SCFGR): the PLLI2S shares the main PLL's source and PLLM.
TEST(RccPll, PllI2sLocksAndGivesItsROutput)
{
    Tree t;
    wr(t.rcc, Rcc::PLLI2SCFGR, Rcc::PLLI2SCFGR_PLLI2SN.of(192) | Rcc::PLLI2SCFGR_PLLI2SR.of(2));
    wr(t.rcc, Rcc::CR, rd(t.rcc, Rcc::CR) | Rcc::CR_PLLI2SON);
    EXPECT_EQ(t.rcc.plli2s_r_hz(), 0u);
    t.settle();
    EXPECT_NE(rd(t.rcc, Rcc::CR) & Rcc::CR_PLLI2SRDY, 0u);
    EXPECT_EQ(t.rcc.plli2s_r_hz(), 96'000'000u);  // 16 MHz / 16 x 192 / 2
    EXPECT_TRUE(t.faults.empty());

    Tree bad;
    wr(bad.rcc, Rcc::PLLI2SCFGR, Rcc::PLLI2SCFGR_PLLI2SN.of(192) | Rcc::PLLI2SCFGR_PLLI2SR.of(1));
    wr(bad.rcc, Rcc::CR, rd(bad.rcc, Rcc::CR) | Rcc::CR_PLLI2SON);
    ASSERT_EQ(bad.faults.size(), 1u);
    EXPECT_NE(bad.faults[0].find("PLLI2SCFGR PLLI2SR = 1"), std::string::npos) << bad.faults[0];
}

// What drives OSC_IN decides which HSE configuration starts (RM0368 6.2.1): an external clock
// (the ST-LINK's MCO) with HSEBYP only, a crystal with its driver only, nothing never.
TEST(RccHse, TheSourceOnOscInDecidesWhatStarts)
{
    struct Case {
        HseClock hse;
        bool bypass;
        bool ready;
        Cycle startup;
    };
    const Case cases[] = {
        {{8'000'000, false}, true, true, Rcc::kHseStartup},
        {{8'000'000, false}, false, false, 0},
        {{25'000'000, true}, false, true, Rcc::kHseCrystalStartup},
        {{25'000'000, true}, true, false, 0},
        {{0, false}, true, false, 0},
    };
    for (const Case& c : cases) {
        Tree t(c.hse);
        t.hse_on(c.bypass);
        if (c.ready) {
            run_until(t.sched, c.startup - 1);
            EXPECT_EQ(rd(t.rcc, Rcc::CR) & Rcc::CR_HSERDY, 0u);
        }
        run_until(t.sched, from_ms(100));
        EXPECT_EQ((rd(t.rcc, Rcc::CR) & Rcc::CR_HSERDY) != 0, c.ready) << c.hse.hz << " bypass " << c.bypass;
        if (c.ready) {
            wr(t.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(1));
            t.settle();
            EXPECT_EQ(t.rcc.sysclk_hz(), c.hse.hz);
        }
    }
}

// RM0368 6.2.7: with CSSON, an HSE failure sets CSSF, requests the NMI, switches a system on
// the HSE (here through the PLL) to the HSI and stops the PLL; CSSC clears CSSF.
TEST(RccHse, ClockSecuritySwitchesToTheHsiAndRequestsTheNmi)
{
    Tree t;
    int nmis = 0;
    t.rcc.on_css_nmi([&] { ++nmis; });
    t.hse_on();
    wr(t.rcc, Rcc::CR, rd(t.rcc, Rcc::CR) | Rcc::CR_CSSON);
    t.settle();
    t.pll(true, 8, 336, 4);
    t.settle();
    wr(t.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(2));
    t.settle();
    ASSERT_EQ(t.rcc.sysclk_hz(), 84'000'000u);
    t.rcc.fail_hse();
    EXPECT_EQ(nmis, 1);
    EXPECT_EQ(t.rcc.sysclk_hz(), kHsiHz);
    EXPECT_EQ(rd(t.rcc, Rcc::CFGR) & (Rcc::CFGR_SW | Rcc::CFGR_SWS), 0u);
    EXPECT_NE(rd(t.rcc, Rcc::CIR) & Rcc::CIR_CSSF, 0u);
    t.settle();
    EXPECT_EQ(rd(t.rcc, Rcc::CR) & (Rcc::CR_HSEON | Rcc::CR_HSERDY | Rcc::CR_PLLON | Rcc::CR_PLLRDY), 0u);
    wr(t.rcc, Rcc::CIR, Rcc::CIR_CSSC);
    EXPECT_EQ(rd(t.rcc, Rcc::CIR) & Rcc::CIR_CSSF, 0u);
    EXPECT_TRUE(t.faults.empty());

    // Without the clock security system the chip's clock just stops: the run is stopped.
    Tree off;
    off.hse_on();
    off.settle();
    wr(off.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(1));
    off.settle();
    off.rcc.fail_hse();
    ASSERT_EQ(off.faults.size(), 1u);
    EXPECT_NE(off.faults[0].find("CSSON"), std::string::npos);
}

TEST(RccHse, SwThreeTrimAndSpreadSpectrumAreNamed)
{
    Tree t;
    wr(t.rcc, Rcc::CFGR, Rcc::CFGR_SW.of(3));
    ASSERT_EQ(t.faults.size(), 1u);
    EXPECT_NE(t.faults[0].find("CFGR SW = 3"), std::string::npos);
    wr(t.rcc, Rcc::CR, Rcc::CR_HSITRIM.put(rd(t.rcc, Rcc::CR), 16));
    EXPECT_TRUE(t.unmodelled.empty()) << "the factory trim written back is no change";
    wr(t.rcc, Rcc::CR, Rcc::CR_HSITRIM.put(rd(t.rcc, Rcc::CR), 17));
    wr(t.rcc, Rcc::SSCGR, Rcc::SSCGR_SSCGEN);
    ASSERT_EQ(t.unmodelled.size(), 2u);
    EXPECT_NE(t.unmodelled[0].find("HSITRIM = 17"), std::string::npos);
    EXPECT_NE(t.unmodelled[1].find("SSCGEN"), std::string::npos);
}

// RM0368 6.3.20 (RCC_BDCR): RTCSEL picks LSE, LSI or HSE / RTCPRE, and RTCEN gates it.
TEST(RccBackupDomain, RtcClockFollowsRtcselAndRtcen)
{
    struct Case {
        std::uint32_t rtcsel;
        std::uint64_t hz;
    };
    for (const Case c : {Case{1, Rcc::kLseHz}, Case{2, Rcc::kLsiHz}, Case{3, 1'000'000}, Case{0, 0}}) {
        Tree t;
        t.rcc.set_backup_write_enable([] { return true; });
        wr(t.rcc, Rcc::CSR, Rcc::CSR_LSION);
        wr(t.rcc, Rcc::BDCR, Rcc::BDCR_LSEON);
        t.hse_on();
        wr(t.rcc, Rcc::CFGR, Rcc::CFGR_RTCPRE.of(8));
        run_until(t.sched, from_seconds(3));
        int changes = 0;
        t.rcc.on_rtc_clock_changed([&] { ++changes; });
        wr(t.rcc, Rcc::BDCR, Rcc::BDCR_LSEON | Rcc::BDCR_RTCSEL.of(c.rtcsel));
        EXPECT_EQ(t.rcc.rtc_hz(), 0u) << "RTCEN clear";
        wr(t.rcc, Rcc::BDCR, Rcc::BDCR_LSEON | Rcc::BDCR_RTCSEL.of(c.rtcsel) | Rcc::BDCR_RTCEN);
        EXPECT_EQ(t.rcc.rtc_hz(), c.hz) << "RTCSEL " << c.rtcsel;
        EXPECT_EQ(changes, c.hz != 0 ? 1 : 0);
        EXPECT_TRUE(t.faults.empty());
        // Once chosen, RTCSEL stays until a backup domain reset.
        wr(t.rcc, Rcc::BDCR, Rcc::BDCR_LSEON | Rcc::BDCR_RTCSEL.of(2) | Rcc::BDCR_RTCEN);
        EXPECT_EQ(Rcc::BDCR_RTCSEL.get(rd(t.rcc, Rcc::BDCR)), c.rtcsel == 0 ? 2u : c.rtcsel);
        int resets = 0;
        t.rcc.on_backup_domain_reset([&] { ++resets; });
        wr(t.rcc, Rcc::BDCR, Rcc::BDCR_BDRST);
        wr(t.rcc, Rcc::BDCR, 0);
        EXPECT_EQ(resets, 1);
        EXPECT_EQ(rd(t.rcc, Rcc::BDCR), 0u);
    }
}

TEST(RccBackupDomain, ASystemResetKeepsTheLseRunning)
{
    Tree t;
    t.rcc.set_backup_write_enable([] { return true; });
    wr(t.rcc, Rcc::BDCR, Rcc::BDCR_LSEON | Rcc::BDCR_RTCSEL.of(1) | Rcc::BDCR_RTCEN);
    run_until(t.sched, Rcc::kLseStartup);
    t.rcc.reset();
    EXPECT_EQ(rd(t.rcc, Rcc::BDCR), Rcc::BDCR_LSEON | Rcc::BDCR_LSERDY | Rcc::BDCR_RTCSEL.of(1) | Rcc::BDCR_RTCEN);
    EXPECT_EQ(t.rcc.rtc_hz(), Rcc::kLseHz);
    t.rcc.power_on_reset();
    EXPECT_EQ(rd(t.rcc, Rcc::BDCR), 0u);
}

}  // namespace
}  // namespace f401emu::test
