// RCC: reset values, oscillator ready flags, the system clock switch, derived clocks, the
// peripheral clock enables and resets, and the injected clock faults.
#include "harness.h"
#include "sim/time_units.h"

#include "periph/rcc.h"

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
        {Rcc::AHB1RSTR, 0, ~0u}, {Rcc::APB1RSTR, 0, ~0u}, {Rcc::APB2RSTR, 0, ~0u},
        {Rcc::AHB1ENR, 0, ~0u}, {Rcc::AHB2ENR, 0, ~0u}, {Rcc::APB1ENR, 0, ~0u}, {Rcc::APB2ENR, 0, ~0u},
        {Rcc::AHB1LPENR, 0x0061909F, ~0u}, {Rcc::AHB2LPENR, 0x00000080, ~0u},
        {Rcc::APB1LPENR, 0x10E2C80F, ~0u}, {Rcc::APB2LPENR, 0x00077931, ~0u},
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
    run_until(sched, hsi_cycles(1000));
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
    EXPECT_EQ(rcc.sysclk_hz(), Rcc::kHseHz);
    EXPECT_EQ(changes, 1);
}

TEST(Rcc, HseWithoutBypassNeverStartsOnThisBoard)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CR, rd(rcc, Rcc::CR) | Rcc::CR_HSEON);
    run_until(sched, hsi_cycles(16'000'000));
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSERDY, 0u);
}

TEST(Rcc, NoSwitchToASourceThatIsNotReady)
{
    Scheduler sched;
    Rcc rcc(sched, {});
    wr(rcc, Rcc::CFGR, 2);  // SW = PLL, which is off
    run_until(sched, hsi_cycles(10'000));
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

TEST(Rcc, BusAndTimerClocksFollowThePrescalers)
{
    const ClockCase cases[] = {
        {0x00000000, 0, 16'000'000, 16'000'000, 16'000'000, 16'000'000, 16'000'000},
        {0x00001000, 0, 16'000'000, 8'000'000, 16'000'000, 16'000'000, 16'000'000},  // APB1 / 2: timers x2
        {0x00001400, 0, 16'000'000, 4'000'000, 16'000'000, 8'000'000, 16'000'000},   // APB1 / 4
        {0x0000A000, 0, 16'000'000, 16'000'000, 4'000'000, 16'000'000, 8'000'000},   // APB2 / 4
        {0x00000080, 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},      // AHB / 2
        {0x000000B0, 0, 1'000'000, 1'000'000, 1'000'000, 1'000'000, 1'000'000},      // AHB / 16
        {0x00001400, Rcc::DCKCFGR_TIMPRE, 16'000'000, 4'000'000, 16'000'000, 16'000'000, 16'000'000},
        {0x00001800, Rcc::DCKCFGR_TIMPRE, 16'000'000, 2'000'000, 16'000'000, 8'000'000, 16'000'000},
    };
    for (const auto& c : cases) {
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
    run_until(sched, hsi_cycles(16'000'000));
    EXPECT_EQ(rd(rcc, Rcc::CR) & Rcc::CR_HSIRDY, 0u);
}

TEST(RccFaults, ClockSwitchFailsKeepsSwsAwayFromTheRequest)
{
    Scheduler sched;
    Rcc rcc(sched, {}, RccFault::ClockSwitchFails);
    EXPECT_EQ(rd(rcc, Rcc::CFGR) & Rcc::CFGR_SWS, 0u);  // reset state as usual
    wr(rcc, Rcc::CFGR, 0);                                // SW = HSI, as the clock set-up asks
    run_until(sched, hsi_cycles(16'000'000));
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
