// Flash interface (RM0368 chapter 3): access control and wait states, the key-protected
// control register, sector and mass erase, programming at each parallelism, the error flags,
// BSY and the end-of-operation interrupt, on a memory of its own.
#include "harness.h"

#include "periph/flash_interface.h"
#include "sim/time_units.h"

#include <cstring>
#include <string>
#include <vector>

namespace f401emu::test {
namespace {

using F = FlashInterface;

// The interface on a 512 KiB memory that starts programmed with 0x00 (so an erase shows).
struct Flash {
    Flash()
        : memory(F::kSize, 0x00),
          f(sched, {&irqs, 4},
            FlashPort{[this](std::uint32_t a, void* out, std::size_t n) {
                          std::memcpy(out, memory.data() + (a - F::kBase), n);
                          return true;
                      },
                      [this](std::uint32_t a, const void* in, std::size_t n) {
                          std::memcpy(memory.data() + (a - F::kBase), in, n);
                          return true;
                      }})
    {
        f.set_programming_route(true);
        f.on_misconfigured([this](const std::string& w) { faults.push_back(w); });
        f.on_unmodelled([this](const std::string& w) { unmodelled.push_back(w); });
    }
    void unlock()
    {
        wr(f, F::KEYR, F::kKey1);
        wr(f, F::KEYR, F::kKey2);
    }
    std::uint8_t at(std::uint32_t addr) const { return memory[addr - F::kBase]; }
    std::uint32_t word(std::uint32_t addr) const
    {
        std::uint32_t v = 0;
        std::memcpy(&v, memory.data() + (addr - F::kBase), 4);
        return v;
    }
    Scheduler sched;
    FakeIrqLines irqs;
    std::vector<std::uint8_t> memory;
    F f;
    std::vector<std::string> faults;
    std::vector<std::string> unmodelled;
};

TEST(FlashInterface, ResetValues)
{
    Flash t;
    EXPECT_EQ(rd(t.f, F::ACR), 0u);
    EXPECT_EQ(rd(t.f, F::SR), 0u);
    EXPECT_EQ(rd(t.f, F::CR), 0x80000000u);
    EXPECT_EQ(rd(t.f, F::OPTCR), 0x0FFFAAEDu);
    EXPECT_EQ(rd(t.f, F::KEYR), 0u);
}

TEST(FlashInterface, AccessControlTakesLatencyCachesAndPrefetch)
{
    Flash t;
    F& f = t.f;
    wr(f, F::ACR, F::ACR_ICEN);
    wr(f, F::ACR, rd(f, F::ACR) | F::ACR_DCEN);
    wr(f, F::ACR, rd(f, F::ACR) | F::ACR_PRFTEN);
    EXPECT_EQ(rd(f, F::ACR), 0x700u);
    wr(f, F::ACR, 0x702);
    EXPECT_EQ(f.wait_states(), 2u);
    // A cache reset bit can be set only while its cache is off.
    wr(f, F::ACR, 0x702 | F::ACR_ICRST);
    EXPECT_EQ(rd(f, F::ACR) & F::ACR_ICRST, 0u);
    wr(f, F::ACR, 0);
    wr(f, F::ACR, F::ACR_ICRST);
    EXPECT_NE(rd(f, F::ACR) & F::ACR_ICRST, 0u);
    wr(f, F::ACR, ~0u);
    EXPECT_EQ(rd(f, F::ACR) & ~0x1F0Fu, 0u);
}

// RM0368 3.4.1, table 6: with VDD 2.7..3.6 V, 0 wait states up to 30 MHz, 1 up to 60 MHz,
// 2 up to 84 MHz; fewer than that is a fault on the chip, whichever changes last.
TEST(FlashInterface, TooFewWaitStatesForHclkIsAFault)
{
    struct Case {
        std::uint64_t hclk;
        unsigned latency;
        bool fault;
    };
    const Case cases[] = {
        {16'000'000, 0, false}, {30'000'000, 0, false}, {30'000'001, 0, true},
        {48'000'000, 1, false}, {60'000'000, 1, false}, {64'000'000, 1, true},
        {84'000'000, 2, false}, {84'000'000, 1, true},  {84'000'000, 5, false},
    };
    for (const Case& c : cases) {
        Flash t;
        wr(t.f, F::ACR, F::ACR_LATENCY.of(c.latency));
        t.f.hclk_changed(c.hclk);
        EXPECT_EQ(!t.faults.empty(), c.fault) << c.hclk << " Hz with " << c.latency;
        if (c.fault) {
            EXPECT_NE(t.faults[0].find("ACR LATENCY = " + std::to_string(c.latency)), std::string::npos);
        }
    }
    // Lowering the latency under a fast clock is the same fault.
    Flash t;
    wr(t.f, F::ACR, F::ACR_LATENCY.of(2));
    t.f.hclk_changed(84'000'000);
    wr(t.f, F::ACR, F::ACR_LATENCY.of(0));
    ASSERT_EQ(t.faults.size(), 1u);
    EXPECT_NE(t.faults[0].find("needs at least 2"), std::string::npos) << t.faults[0];
}

TEST(FlashInterface, ControlRegisterUnlocksWithTheKeySequenceOnly)
{
    Flash t;
    F& f = t.f;
    wr(f, F::CR, F::CR_EOPIE);
    EXPECT_EQ(rd(f, F::CR), F::kCrReset);  // locked: ignored
    t.unlock();
    EXPECT_EQ(rd(f, F::CR), 0u);
    wr(f, F::CR, F::CR_EOPIE);
    EXPECT_EQ(rd(f, F::CR), F::CR_EOPIE.mask());
    wr(f, F::CR, F::CR_LOCK);
    EXPECT_EQ(rd(f, F::CR), F::kCrReset);
    t.unlock();
    EXPECT_EQ(rd(f, F::CR), 0u) << "locked again by LOCK, unlocked by the keys again";
    EXPECT_TRUE(t.unmodelled.empty());
}

// RM0368 3.5.1: a wrong sequence is a bus error and locks FLASH_CR until reset. The board
// does not raise the bus error: it names it.
TEST(FlashInterface, AWrongKeyLocksUntilResetAndIsNamed)
{
    Flash t;
    F& f = t.f;
    wr(f, F::KEYR, F::kKey2);
    ASSERT_EQ(t.unmodelled.size(), 1u);
    EXPECT_NE(t.unmodelled[0].find("bus error of a wrong unlock sequence on KEYR (0xcdef89ab)"), std::string::npos)
        << t.unmodelled[0];
    wr(f, F::KEYR, F::kKey1);
    wr(f, F::KEYR, F::kKey2);
    EXPECT_EQ(rd(f, F::CR), F::kCrReset);
    f.reset();
    t.unlock();
    EXPECT_EQ(rd(f, F::CR), 0u);
    wr(f, F::KEYR, F::kKey1 & 0xFFFF, 2);  // half a key: a wrong sequence too
    EXPECT_EQ(t.unmodelled.size(), 4u);
}

// RM0368 3.3 table 5: the sector map of the 512 KiB part.
TEST(FlashInterface, SectorMap)
{
    const std::uint32_t bases[] = {0x08000000, 0x08004000, 0x08008000, 0x0800C000,
                                   0x08010000, 0x08020000, 0x08040000, 0x08060000};
    for (unsigned s = 0; s < F::kSectors; ++s) {
        EXPECT_EQ(F::sector_base(s), bases[s]);
        EXPECT_EQ(F::sector_of(bases[s]), s);
        EXPECT_EQ(F::sector_of(bases[s] + F::sector_size(s) - 1), s);
    }
    EXPECT_EQ(F::sector_base(7) + F::sector_size(7), F::kBase + F::kSize);
    EXPECT_EQ(F::sector_of(0x08080000), F::kSectors);
}

// RM0368 3.5.3: SER + SNB + STRT erases one sector; BSY for the erase time (datasheet
// typical: 250 ms for 16 KiB at x32, 1 s for 128 KiB); EOP once done with EOPIE.
TEST(FlashInterface, SectorEraseTakesItsTimeAndErasesOnlyItsSector)
{
    Flash t;
    t.unlock();
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_EOPIE);
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_EOPIE | F::CR_SER | F::CR_SNB.of(1));
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_EOPIE | F::CR_SER | F::CR_SNB.of(1) | F::CR_STRT);
    EXPECT_NE(rd(t.f, F::SR) & F::SR_BSY, 0u);
    wr(t.f, F::CR, 0);
    EXPECT_NE(rd(t.f, F::CR) & F::CR_SER, 0u) << "CR takes no writes while BSY";
    run_until(t.sched, from_ms(250) - 1);
    EXPECT_NE(rd(t.f, F::SR) & F::SR_BSY, 0u);
    EXPECT_EQ(t.at(0x08004000), 0x00);
    run_until(t.sched, from_ms(250));
    EXPECT_EQ(rd(t.f, F::SR) & F::SR_BSY, 0u);
    EXPECT_NE(rd(t.f, F::SR) & F::SR_EOP, 0u);
    EXPECT_TRUE(t.irqs.high(4)) << "FLASH global interrupt with EOPIE";
    EXPECT_EQ(rd(t.f, F::CR) & F::CR_STRT, 0u);
    EXPECT_EQ(t.at(0x08003FFF), 0x00);
    EXPECT_EQ(t.at(0x08004000), 0xFF);
    EXPECT_EQ(t.at(0x08007FFF), 0xFF);
    EXPECT_EQ(t.at(0x08008000), 0x00);
    EXPECT_EQ(t.f.touched_sectors(), 1u << 1);
    wr(t.f, F::SR, F::SR_EOP);
    EXPECT_FALSE(t.irqs.high(4));

    EXPECT_EQ(F::erase_time(0x20000, 2), from_ms(1000));
    EXPECT_EQ(F::erase_time(0x4000, 0), from_ms(400));
}

TEST(FlashInterface, MassEraseErasesEverySector)
{
    Flash t;
    t.unlock();
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_MER);
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_MER | F::CR_STRT);
    run_until(t.sched, F::mass_erase_time(2));
    EXPECT_EQ(rd(t.f, F::SR) & F::SR_BSY, 0u);
    EXPECT_EQ(t.at(F::kBase), 0xFF);
    EXPECT_EQ(t.at(F::kBase + F::kSize - 1), 0xFF);
    EXPECT_EQ(t.f.touched_sectors(), 0xFFu);
}

// RM0368 3.5.4 and 3.7.5: PG then a write of the PSIZE's width programs it (bits only go
// from 1 to 0); another width is PGPERR, a write straddling a 128-bit row PGAERR, a write
// without PG PGSERR; none of them writes.
TEST(FlashInterface, ProgrammingAtEachParallelismAndItsErrors)
{
    struct Case {
        unsigned psize;
        unsigned size;
        std::uint32_t addr;
        std::uint32_t error;
    };
    const Case cases[] = {
        {0, 1, 0x08060000, 0},
        {1, 2, 0x08060002, 0},
        {2, 4, 0x08060004, 0},
        {2, 2, 0x08060000, F::SR_PGPERR},
        {0, 4, 0x08060000, F::SR_PGPERR},
        {2, 4, 0x0806000E, F::SR_PGAERR},
    };
    for (const Case& c : cases) {
        Flash t;
        std::fill(t.memory.begin(), t.memory.end(), 0xFF);
        t.unlock();
        wr(t.f, F::CR, F::CR_PSIZE.of(c.psize) | F::CR_PG);
        const std::uint32_t value = 0x12345678u & (c.size == 4 ? ~0u : (1u << (8 * c.size)) - 1);
        EXPECT_EQ(t.f.program(c.addr, c.size, value), c.error == 0 ? F::Program::Done : F::Program::Refused);
        EXPECT_EQ(rd(t.f, F::SR) & (F::SR_PGPERR | F::SR_PGAERR | F::SR_PGSERR), c.error)
            << "PSIZE " << c.psize << " size " << c.size;
        if (c.error != 0) {
            EXPECT_EQ(rd(t.f, F::SR) & F::SR_BSY, 0u);
            EXPECT_EQ(t.at(c.addr), 0xFF);
            continue;
        }
        EXPECT_NE(rd(t.f, F::SR) & F::SR_BSY, 0u);
        run_until(t.sched, F::kProgramTime);
        EXPECT_EQ(rd(t.f, F::SR) & F::SR_BSY, 0u);
        for (unsigned i = 0; i < c.size; ++i) {
            EXPECT_EQ(t.at(c.addr + i), static_cast<std::uint8_t>(value >> (8 * i)));
        }
    }

    // A programmed location keeps its zeros.
    Flash t;
    std::fill(t.memory.begin(), t.memory.end(), 0xFF);
    t.unlock();
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_PG);
    t.f.program(0x08040000, 4, 0xF0F0F0F0);
    run_until(t.sched, F::kProgramTime);
    t.f.program(0x08040000, 4, 0xFF00FF00);
    run_until(t.sched, 2 * F::kProgramTime);
    EXPECT_EQ(t.word(0x08040000), 0xF000F000u);

    // Without PG: a sequence error.
    wr(t.f, F::CR, F::CR_PSIZE.of(2));
    EXPECT_EQ(t.f.program(0x08040004, 4, 0), F::Program::Refused);
    EXPECT_NE(rd(t.f, F::SR) & F::SR_PGSERR, 0u);
    EXPECT_EQ(t.word(0x08040004), 0xFFFFFFFFu);
    // While an error flag stands, no new operation starts until it is cleared.
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_PG);
    t.f.program(0x08040004, 4, 0);
    EXPECT_EQ(t.word(0x08040004), 0xFFFFFFFFu);
    wr(t.f, F::SR, F::SR_PGSERR);
    t.f.program(0x08040004, 4, 0);
    EXPECT_EQ(t.word(0x08040004), 0u);
}

TEST(FlashInterface, ErrorInterruptSetsOperr)
{
    Flash t;
    t.unlock();
    wr(t.f, F::CR, F::CR_PSIZE.of(2) | F::CR_PG | F::CR_ERRIE);
    t.f.program(0x08040000, 2, 0);
    EXPECT_EQ(rd(t.f, F::SR), F::SR_PGPERR | F::SR_OPERR);
    EXPECT_TRUE(t.irqs.high(4));
}

TEST(FlashInterface, ProgrammingWithoutTheCoresRouteAndOptionBytesAreNamed)
{
    Flash t;
    t.f.set_programming_route(false);
    t.unlock();
    wr(t.f, F::CR, F::CR_PG);
    ASSERT_EQ(t.unmodelled.size(), 1u);
    EXPECT_NE(t.unmodelled[0].find("CR PG"), std::string::npos);
    wr(t.f, F::CR, F::CR_PSIZE.of(3) | F::CR_SER | F::CR_STRT);
    ASSERT_EQ(t.unmodelled.size(), 2u);
    EXPECT_NE(t.unmodelled[1].find("x64"), std::string::npos);
    wr(t.f, F::OPTKEYR, F::kOptKey1);
    wr(t.f, F::OPTKEYR, F::kOptKey2);
    EXPECT_EQ(rd(t.f, F::OPTCR), 0x0FFFAAECu);
    wr(t.f, F::OPTCR, 0x0FFFAAEEu);
    ASSERT_EQ(t.unmodelled.size(), 3u);
    EXPECT_NE(t.unmodelled[2].find("OPTSTRT"), std::string::npos);
}

}  // namespace
}  // namespace f401emu::test
