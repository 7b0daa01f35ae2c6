// The board's peripheral set without the CPU: the address map, clock gating, unclaimed and
// unclocked accesses, strict mode, stable reads, the DMA's view of the bus, the trigger and
// request wiring of the capture chain, and the serial line in both directions.
#include "harness.h"
#include "sim/time_units.h"

#include "board/peripheral_set.h"
#include "sim/field.h"
#include "sim/hex.h"

#include <cstring>
#include <string>

namespace f401emu::test {
namespace {

constexpr std::uint32_t kRcc = 0x40023800;
constexpr std::uint32_t kGpioa = 0x40020000;
constexpr std::uint32_t kUsart2 = 0x40004400;
constexpr std::uint32_t kTim2 = 0x40000000;
constexpr std::uint32_t kTim4 = 0x40000800;
constexpr std::uint32_t kTim5 = 0x40000C00;
constexpr std::uint32_t kAdc1 = 0x40012000;
constexpr std::uint32_t kDma2 = 0x40026400;
constexpr std::uint32_t kRam = 0x20000000;
constexpr std::uint32_t kResult = kRam + 0x100;

class FakeMemory final : public MemoryPort {
public:
    FakeMemory() : ram(96 * 1024, 0), flash(512 * 1024, 0xFF) {}
    bool read_memory(std::uint32_t addr, void* out, std::size_t len) override
    {
        if (addr >= kRam && addr + len <= kRam + ram.size()) {
            std::memcpy(out, &ram[addr - kRam], len);
            return true;
        }
        if (addr >= 0x08000000 && addr + len <= 0x08000000 + flash.size()) {
            std::memcpy(out, &flash[addr - 0x08000000], len);
            return true;
        }
        return false;
    }
    bool write_memory(std::uint32_t addr, const void* in, std::size_t len) override
    {
        if (addr >= kRam && addr + len <= kRam + ram.size()) {
            std::memcpy(&ram[addr - kRam], in, len);
            return true;
        }
        return false;
    }
    std::uint16_t ram16(std::uint32_t addr) const
    {
        return static_cast<std::uint16_t>(ram[addr - kRam] | (ram[addr - kRam + 1] << 8));
    }
    std::vector<std::uint8_t> ram;
    std::vector<std::uint8_t> flash;
};

class BoardWiring : public ::testing::Test {
protected:
    explicit BoardWiring(PeripheralOptions o = {}) : set(sched, lines, memory, o)
    {
        set.set_program_counter([this] { return pc; });
        set.on_strict_violation([this](const std::string& m) { violations.push_back(m); });
        set.set_trace([this](TraceEvent ev, Cycle when, std::uint32_t arg) { trace.push_back({ev, when, arg}); });
        set.on_tx([this](std::uint8_t b, Cycle when) { sent.push_back({b, when}); });
    }

    std::uint32_t read32(std::uint32_t addr)
    {
        std::uint32_t v = 0xDEADBEEF;
        EXPECT_TRUE(set.mmio_read(addr, 4, v)) << std::hex << addr;
        return v;
    }
    void write32(std::uint32_t addr, std::uint32_t v) { EXPECT_TRUE(set.mmio_write(addr, 4, v)) << std::hex << addr; }
    void set32(std::uint32_t addr, std::uint32_t bits) { write32(addr, read32(addr) | bits); }
    // As the firmware enables a clock: set the bit, then read the register back, so that the
    // enable has reached the block before its first access.
    void enable_clock(std::uint32_t enr, std::uint32_t bits)
    {
        set32(kRcc + enr, bits);
        read32(kRcc + enr);
    }

    // The firmware's serial bring-up, register by register.
    void serial_up()
    {
        enable_clock(Rcc::AHB1ENR, 1u << 0);
        set32(kGpioa + Gpio::MODER, 0xA0);
        set32(kGpioa + Gpio::AFRL, 0x7700);
        enable_clock(Rcc::APB1ENR, 1u << 17);
        write32(kUsart2 + Usart::BRR, 139);
        set32(kUsart2 + Usart::CR1, Usart::CR1_TE | Usart::CR1_RE);
        set32(kUsart2 + Usart::CR1, Usart::CR1_RXNEIE | Usart::CR1_TCIE);
        set32(kUsart2 + Usart::CR1, Usart::CR1_UE);
    }

    // The capture chain as the firmware arms and starts it.
    void capture_chain_up()
    {
        enable_clock(Rcc::APB2ENR, 1u << 8);
        set32(kAdc1 + Adc::CR2, Adc::CR2_ADON);
        write32(kAdc1 + Adc::SQR3, read32(kAdc1 + Adc::SQR3));
        set32(kAdc1 + Adc::SMPR2, 7);
        set32(kAdc1 + Adc::CR2, (1u << 24) | (1u << 27));
        set32(kAdc1 + Adc::CR2, 1u << 28);
        enable_clock(Rcc::AHB1ENR, 1u << 0);
        set32(kGpioa + Gpio::MODER, 0x3);
        enable_clock(Rcc::AHB1ENR, 1u << 22);
        set32(kAdc1 + Adc::CR2, Adc::CR2_DMA | Adc::CR2_DDS);
        write32(kDma2 + 0x10, 0);
        set32(kDma2 + 0x10, (1u << 13) | (1u << 11) | DmaStream::CR_CIRC);
        write32(kDma2 + 0x14, 1);
        write32(kDma2 + 0x1C, kResult);
        write32(kDma2 + 0x18, kAdc1 + Adc::DR);
        set32(kDma2 + 0x10, DmaStream::CR_EN);
        enable_clock(Rcc::APB1ENR, 1u << 2);
        write32(kTim4 + GeneralPurposeTimer::PSC, 15999);
        write32(kTim4 + GeneralPurposeTimer::ARR, 99);
        set32(kTim4 + GeneralPurposeTimer::CCMR2, 7u << 12);
        write32(kTim4 + GeneralPurposeTimer::CCR4, 1);
        set32(kTim4 + GeneralPurposeTimer::CCER, 1u << 12);
        set32(kTim4 + GeneralPurposeTimer::CR1, GeneralPurposeTimer::CR1_CEN);
    }

    std::vector<Cycle> events(TraceEvent ev) const
    {
        std::vector<Cycle> out;
        for (const auto& t : trace) {
            if (t.event == ev) {
                out.push_back(t.when);
            }
        }
        return out;
    }

    Scheduler sched;
    FakeIrqLines lines;
    FakeMemory memory;
    PeripheralSet set;
    std::uint32_t pc = 0x08000123;
    std::vector<std::string> violations;
    std::vector<TraceRecord> trace;
    std::vector<std::pair<std::uint8_t, Cycle>> sent;
};

class LenientBoardWiring : public BoardWiring {
protected:
    LenientBoardWiring() : BoardWiring(PeripheralOptions{false, RccFault::None, 3.3}) {}
};

TEST(AddressMap, EachBlockClaimsItsWindowAndNothingElse)
{
    EXPECT_EQ(block_at(0x40000000)->id, BlockId::Tim2);
    EXPECT_EQ(block_at(0x400003FF)->id, BlockId::Tim2);
    EXPECT_EQ(block_at(0x40000400)->id, BlockId::Tim3);
    EXPECT_EQ(block_at(0x40010000)->id, BlockId::Tim1);
    EXPECT_EQ(block_at(0x400147FF)->id, BlockId::Tim10);
    EXPECT_EQ(block_at(0x40014C00), nullptr);  // reserved after TIM11
    EXPECT_EQ(block_at(0x40004400)->id, BlockId::Usart2);
    EXPECT_EQ(block_at(0x40012300)->id, BlockId::AdcCommon);
    EXPECT_EQ(block_at(0x400122FC)->id, BlockId::Adc1);
    EXPECT_EQ(block_at(0x40023C14)->id, BlockId::Flash);
    EXPECT_EQ(block_at(0x40026400)->id, BlockId::Dma2);
    EXPECT_EQ(block_at(0x40026000)->id, BlockId::Dma1);
    EXPECT_EQ(block_at(0x40011000)->id, BlockId::Usart1);
    EXPECT_EQ(block_at(0x400117FF)->id, BlockId::Usart6);
    EXPECT_EQ(block_at(0x40011800), nullptr);
    EXPECT_EQ(block_at(0x40020400)->id, BlockId::Gpiob);
    EXPECT_EQ(block_at(0x40021C00)->id, BlockId::Gpioh);
    EXPECT_EQ(block_at(0x40021400), nullptr);  // where GPIOF is on larger parts
    EXPECT_EQ(block_at(0x40013C00)->id, BlockId::Exti);
    EXPECT_EQ(block_at(0x3FFFFFFF), nullptr);
    EXPECT_EQ(block_at(0x50000000), nullptr);
}

TEST_F(BoardWiring, EachBlockOfTheMapIsServedByItsOwnModel)
{
    for (const BlockInfo& b : kAddressMap) {
        EXPECT_STREQ(set.block(b.id).name(), b.name) << "block " << static_cast<int>(b.id);
    }
}

TEST_F(BoardWiring, UnclockedBlocksReadZeroIgnoreWritesAndAreRecorded)
{
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0u);  // 0xFFFF once clocked
    write32(kTim4 + GeneralPurposeTimer::ARR, 99);
    ASSERT_EQ(set.unclocked().size(), 2u);
    EXPECT_EQ(set.unclocked()[0].addr, kTim4 + GeneralPurposeTimer::ARR);
    EXPECT_FALSE(set.unclocked()[0].write);
    EXPECT_TRUE(set.unclocked()[1].write);
    EXPECT_EQ(set.unclocked()[1].value, 99u);
    EXPECT_EQ(set.unclocked()[1].pc, pc);
    enable_clock(Rcc::APB1ENR, 1u << 2);
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
    EXPECT_TRUE(set.unclaimed().empty());
    EXPECT_TRUE(violations.empty());
    // RCC, FLASH are always clocked.
    EXPECT_EQ(read32(0x40023C00 + FlashInterface::CR), 0x80000000u);
}

// A register polled again and again (the board keeps where the last read went) still sees
// its clock gate and the access width at every read, and the idle watch's peek and its
// stability question agree with the read.
TEST_F(BoardWiring, ARegisterReadAgainAndAgainStillFollowsItsClockAndWidth)
{
    serial_up();
    const std::uint32_t sr = kUsart2 + Usart::SR;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(read32(sr) & (Usart::SR_TXE | Usart::SR_TC), Usart::SR_TXE | Usart::SR_TC);
    }
    std::uint32_t peeked = 0;
    EXPECT_TRUE(set.mmio_peek(sr, 4, peeked));
    EXPECT_EQ(peeked, read32(sr));
    EXPECT_TRUE(set.mmio_read_is_stable(sr));
    EXPECT_FALSE(set.mmio_read_is_stable(kUsart2 + Usart::DR));

    // A byte read of the same register is of a width it does not take.
    std::uint32_t v = 0;
    EXPECT_FALSE(set.mmio_read(sr, 1, v));
    EXPECT_EQ(violations.size(), 1u);
    violations.clear();
    read32(sr);

    // Clock off: the next read of it is unclocked and reads 0, and a peek cannot tell it.
    write32(kRcc + Rcc::APB1ENR, read32(kRcc + Rcc::APB1ENR) & ~(1u << 17));
    const std::size_t unclocked_before = set.unclocked().size();
    EXPECT_EQ(read32(sr), 0u);
    EXPECT_EQ(set.unclocked().size(), unclocked_before + 1);
    EXPECT_FALSE(set.mmio_peek(sr, 4, peeked));
    EXPECT_TRUE(set.mmio_read_is_stable(sr));  // reads 0 until the clock is back

    // Clock on again: the register answers as before.
    violations.clear();
    enable_clock(Rcc::APB1ENR, 1u << 17);
    EXPECT_EQ(read32(sr) & Usart::SR_TXE, Usart::SR_TXE);
    EXPECT_TRUE(set.mmio_peek(sr, 4, peeked));
    EXPECT_TRUE(violations.empty());
}

TEST_F(BoardWiring, UnclaimedAccessStopsAStrictRunAndIsRecordedOncePerPlace)
{
    std::uint32_t v = 0;
    EXPECT_FALSE(set.mmio_read(0x40015000, 4, v));  // reserved: nothing there
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("0x40015000"), std::string::npos);
    EXPECT_NE(violations[0].find("0x08000123"), std::string::npos);
    EXPECT_FALSE(set.mmio_write(0x40015000, 4, 1));
    EXPECT_FALSE(set.mmio_read(0x40015000, 4, v));
    ASSERT_EQ(set.unclaimed().size(), 2u);  // the read (twice) and the write
    EXPECT_EQ(set.unclaimed()[0].count, 2u);
    EXPECT_EQ(set.unclaimed()[0].pc, pc);
    EXPECT_TRUE(set.unclaimed()[1].write);
    // A hole inside a block and a misaligned access are unclaimed too.
    enable_clock(Rcc::APB1ENR, 1u << 2);
    EXPECT_FALSE(set.mmio_read(kTim4 + 0x50, 4, v));  // no option register on TIM4
    EXPECT_FALSE(set.mmio_read(kTim4 + 0x25, 2, v));
    EXPECT_EQ(set.unclaimed().size(), 4u);
}

// After the write that sets an enable bit the block answers only once the enable has reached
// it: 2 AHB cycles on the AHB, 1 + the AHB/APB ratio on an APB, counted with the enabling
// store's own 2 cycles from the store's start. An access in that window is an access to an
// unclocked block and stops a strict run.
TEST_F(BoardWiring, AnAccessRightAfterTheClockEnableIsUnclockedAndStopsAStrictRun)
{
    struct Case {
        const char* what;
        std::uint32_t enr, bit, ppre1;  // ppre1: CFGR PPRE1 field (4 = HCLK / 2)
        std::uint32_t reg;
        Cycle last_in_window;
    };
    const Case cases[] = {
        {"GPIOA on the AHB", Rcc::AHB1ENR, 0, 0, kGpioa + Gpio::MODER, 4},
        {"USART2 on APB1 at full speed", Rcc::APB1ENR, 17, 0, kUsart2 + Usart::BRR, 4},
        {"USART2 on APB1 at HCLK / 2", Rcc::APB1ENR, 17, 4, kUsart2 + Usart::BRR, 5},
        {"ADC1 on APB2", Rcc::APB2ENR, 8, 0, kAdc1 + Adc::CR2, 4},
    };
    for (const Case& c : cases) {
        for (Cycle after = 1; after <= c.last_in_window + 1; ++after) {
            Scheduler sched;
            FakeIrqLines lines;
            FakeMemory memory;
            PeripheralSet board(sched, lines, memory, {});
            std::vector<std::string> stops;
            board.on_strict_violation([&](const std::string& m) { stops.push_back(m); });
            std::uint32_t v = 0;
            board.mmio_write(kRcc + Rcc::CFGR, 4, c.ppre1 << 10);
            board.mmio_write(kRcc + c.enr, 4, 1u << c.bit);
            run_until(sched, sched.now() + hsi_cycles(after));
            v = 0xFFFFFFFF;
            const bool answered = board.mmio_read(c.reg, 4, v);
            const bool in_window = after <= c.last_in_window;
            EXPECT_EQ(answered, !in_window) << c.what << ", " << after << " cycles after";
            ASSERT_EQ(board.unclocked().size(), in_window ? 1u : 0u) << c.what << ", " << after << " cycles after";
            if (in_window) {
                EXPECT_EQ(v, 0u) << "reads 0";
                EXPECT_EQ(board.unclocked()[0].note, "accessed " + std::to_string(after) +
                                                         (after == 1 ? " cycle" : " cycles") +
                                                         " after its clock enable");
                ASSERT_EQ(stops.size(), 1u);
                EXPECT_NE(stops[0].find(board.unclocked()[0].reg), std::string::npos) << stops[0];
            } else {
                EXPECT_TRUE(stops.empty()) << c.what;
            }
        }
    }
}

TEST_F(BoardWiring, AReadBackOfTheEnableRegisterClosesTheWindow)
{
    write32(kRcc + Rcc::AHB1ENR, 1u << 0);
    read32(kRcc + Rcc::AHB1ENR);
    EXPECT_EQ(read32(kGpioa + Gpio::MODER), 0xA8000000u);  // at the same cycle, as the remedy makes it
    // A bit already set, written again, opens no window.
    write32(kRcc + Rcc::AHB1ENR, 1u << 0);
    EXPECT_EQ(read32(kGpioa + Gpio::MODER), 0xA8000000u);
    // Nor does the window hold back a debugger, and one that sets an enable bit opens none:
    // the halted core runs on long after its write.
    write32(kRcc + Rcc::APB2ENR, 1u << 8);
    std::uint32_t v = 0;
    EXPECT_TRUE(set.debug_read(kAdc1 + Adc::HTR, 4, v));
    EXPECT_EQ(v, 0xFFFu);
    EXPECT_TRUE(set.debug_write(kRcc + Rcc::APB1ENR, 4, 1u << 2));
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
    EXPECT_TRUE(set.unclocked().empty());
    EXPECT_TRUE(violations.empty());
}

TEST_F(LenientBoardWiring, AWriteRightAfterTheClockEnableIsLost)
{
    write32(kRcc + Rcc::APB1ENR, 1u << 2);  // TIM4
    write32(kTim4 + GeneralPurposeTimer::ARR, 99);
    run_until(sched, sched.now() + hsi_cycles(5));
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
    ASSERT_EQ(set.unclocked().size(), 1u);
    EXPECT_EQ(set.unclocked()[0].reg, "TIM4 ARR");
    EXPECT_EQ(set.unclocked()[0].value, 99u);
    EXPECT_TRUE(violations.empty());
}

// The processor's accesses must be of a width the register takes; a narrower one reaches no
// lane of it. DMA streams and debuggers reach the register's lanes as the bus bridges do.
TEST_F(BoardWiring, ProcessorAccessesNarrowerThanTheRegisterTakesAreUnsupported)
{
    enable_clock(Rcc::AHB1ENR, (1u << 0) | (1u << 22));
    enable_clock(Rcc::APB1ENR, (1u << 2) | (1u << 17) | (1u << 28));
    enable_clock(Rcc::APB2ENR, 1u << 8);
    struct Case {
        std::uint32_t addr;
        const char* reg;
        bool byte, half;  // taken as bytes, as half-words (words always)
    };
    const Case cases[] = {
        {kGpioa + Gpio::ODR, "GPIOA ODR", true, true},
        {kRcc + Rcc::APB1LPENR, "RCC APB1LPENR", true, true},
        {0x40023C00 + FlashInterface::ACR, "FLASH ACR", true, true},
        {0x40007000 + Pwr::CR, "PWR CR", false, true},
        {kUsart2 + Usart::BRR, "USART2 BRR", false, true},
        {kTim4 + GeneralPurposeTimer::ARR, "TIM4 ARR", false, true},
        {kAdc1 + Adc::SQR3, "ADC1 SQR3", false, false},
        {0x40012300 + AdcCommon::CCR, "ADC common CCR", false, false},
        {kDma2 + 0x10 + DmaStream::PAR, "DMA2 S0PAR", false, false},
    };
    for (const Case& c : cases) {
        for (unsigned size : {1u, 2u, 4u}) {
            const bool taken = size == 4 || (size == 2 && c.half) || (size == 1 && c.byte);
            const std::size_t before = violations.size();
            std::uint32_t v = 0xDEADBEEF;
            EXPECT_EQ(set.mmio_write(c.addr, size, 0), taken) << c.reg << " size " << size;
            EXPECT_EQ(set.mmio_read(c.addr, size, v), taken) << c.reg << " size " << size;
            if (taken) {
                EXPECT_EQ(violations.size(), before) << c.reg << " size " << size;
            } else {
                ASSERT_EQ(violations.size(), before + 2) << c.reg << " size " << size;
                EXPECT_NE(violations.back().find(c.reg), std::string::npos) << violations.back();
                EXPECT_NE(violations.back().find("unsupported"), std::string::npos) << violations.back();
            }
        }
    }
    EXPECT_TRUE(set.unclaimed().empty());
    ASSERT_FALSE(set.unsupported().empty());
    EXPECT_EQ(set.unsupported().front().reg, "PWR CR");
    EXPECT_EQ(set.unsupported().front().note, "the register takes half-words and words");

    // A DMA stream with half-word items and a debugger reading one byte reach their lanes.
    std::uint32_t v = 0;
    write32(kAdc1 + Adc::HTR, 0xABC);
    EXPECT_TRUE(set.dma_bus().bus_read(kAdc1 + Adc::HTR, 2, v));
    EXPECT_EQ(v, 0xABCu);
    EXPECT_TRUE(set.debug_read(kAdc1 + Adc::HTR + 1, 1, v));
    EXPECT_EQ(v, 0x0Au);
}

TEST_F(LenientBoardWiring, AnUnsupportedWidthReadsZeroAndWritesNothing)
{
    enable_clock(Rcc::APB1ENR, 1u << 2);
    std::uint32_t v = 7;
    EXPECT_TRUE(set.mmio_write(kTim4 + GeneralPurposeTimer::ARR, 1, 0x12));
    EXPECT_TRUE(set.mmio_read(kTim4 + GeneralPurposeTimer::ARR, 1, v));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
    EXPECT_EQ(set.unsupported().size(), 2u);
    EXPECT_TRUE(violations.empty());
}

TEST_F(LenientBoardWiring, UnclaimedReadsGiveZeroAndWritesAreDropped)
{
    std::uint32_t v = 7;
    EXPECT_TRUE(set.mmio_read(0x40015000, 4, v));
    EXPECT_EQ(v, 0u);
    EXPECT_TRUE(set.mmio_write(0x40015000, 4, 1));
    EXPECT_EQ(set.unclaimed().size(), 2u);
    EXPECT_TRUE(violations.empty());
}

TEST_F(BoardWiring, DebuggerAccessesAreNotRecorded)
{
    std::uint32_t v = 0;
    EXPECT_FALSE(set.debug_read(0x40015000, 4, v));
    EXPECT_TRUE(set.debug_read(kTim4, 4, v));  // unclocked: reads 0
    EXPECT_TRUE(set.unclaimed().empty());
    EXPECT_TRUE(set.unclocked().empty());
    EXPECT_TRUE(violations.empty());
}

TEST_F(BoardWiring, StableReadsAreTheOnesWithoutSideEffectsOrTimeVaryingValues)
{
    enable_clock(Rcc::APB1ENR, (1u << 17) | (1u << 2) | (1u << 3) | (1u << 0));
    enable_clock(Rcc::APB2ENR, 1u << 8);
    enable_clock(Rcc::AHB1ENR, (1u << 22) | 1u);
    struct Case {
        std::uint32_t addr;
        bool stable;
    };
    const Case cases[] = {
        {kUsart2 + Usart::SR, true},
        {kUsart2 + Usart::DR, false},
        {kUsart2 + Usart::CR1, true},
        {kTim5 + GeneralPurposeTimer::CNT, false},
        {kTim2 + GeneralPurposeTimer::CNT, false},
        {kTim4 + GeneralPurposeTimer::SR, false},
        {kTim4 + GeneralPurposeTimer::ARR, true},
        {kDma2 + DmaController::LISR, true},
        {kDma2 + 0x14, true},
        {kAdc1 + Adc::DR, false},
        {kAdc1 + Adc::SR, true},
        {kRcc + Rcc::CR, true},
        {kRcc + Rcc::CFGR, true},
        {kGpioa + Gpio::IDR, true},
        {0x40015000, true},
        {kUsart2 + Usart::DR + 1, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(set.mmio_read_is_stable(c.addr), c.stable) << std::hex << c.addr;
    }
}

TEST_F(BoardWiring, APeekTellsAStableRegisterAsAReadWouldAndNothingElse)
{
    std::uint32_t v = 0;
    EXPECT_FALSE(set.mmio_peek(kTim4 + GeneralPurposeTimer::ARR, 4, v)) << "its block has no clock";
    enable_clock(Rcc::APB1ENR, (1u << 17) | (1u << 2) | (1u << 3));
    enable_clock(Rcc::AHB1ENR, (1u << 22) | 1u);
    enable_clock(Rcc::APB2ENR, 1u << 8);
    write32(kTim4 + GeneralPurposeTimer::ARR, 1234);
    struct Case {
        std::uint32_t addr;
        unsigned size;
        bool told;
    };
    const Case cases[] = {
        {kTim4 + GeneralPurposeTimer::ARR, 4, true},
        {kTim4 + GeneralPurposeTimer::ARR, 2, true},
        {kDma2 + DmaController::LISR, 4, true},
        {kDma2 + 0x10, 4, true},  // stream 0 CR
        {kUsart2 + Usart::SR, 4, true},
        {kUsart2 + Usart::CR1, 2, true},
        {kGpioa + Gpio::MODER, 4, true},
        {kRcc + Rcc::CR, 4, true},
        {kAdc1 + Adc::SR, 4, true},
        {kUsart2 + Usart::DR, 4, false},               // a read clears RXNE
        {kAdc1 + Adc::DR, 4, false},                   // a read answers the DMA request
        {kGpioa + Gpio::LCKR, 4, false},               // a read is a step of the lock key
        {kTim5 + GeneralPurposeTimer::CNT, 4, false},  // moves with time
        {kDma2 + DmaController::LISR, 2, false},       // a width the DMA does not take
        {0x40015000, 4, false},                        // nothing there
    };
    for (const auto& c : cases) {
        std::uint32_t peeked = 0;
        EXPECT_EQ(set.mmio_peek(c.addr, c.size, peeked), c.told) << std::hex << c.addr << " size " << c.size;
        if (c.told) {
            std::uint32_t read = 0;
            ASSERT_TRUE(set.debug_read(c.addr, c.size, read));
            EXPECT_EQ(peeked, read) << std::hex << c.addr;
        }
    }
    EXPECT_TRUE(set.unclaimed().empty());
    EXPECT_TRUE(set.unclocked().empty());
    EXPECT_TRUE(set.unsupported().empty());
    EXPECT_TRUE(violations.empty());
}

TEST_F(BoardWiring, RccResetBitsResetTheirBlock)
{
    enable_clock(Rcc::APB1ENR, 1u << 2);
    write32(kTim4 + GeneralPurposeTimer::ARR, 99);
    set32(kRcc + Rcc::APB1RSTR, 1u << 2);
    write32(kRcc + Rcc::APB1RSTR, 0);
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
}

TEST_F(BoardWiring, TheCaptureChainDeliversEachSampleThroughTheBus)
{
    set.set_analog_source([](Cycle t) { return t < hsi_cycles(1'000'000) ? 0.0 : 3.3; });
    run_until(sched, hsi_cycles(1000));
    capture_chain_up();
    run_until(sched, hsi_cycles(1000 + 100 + 2 * 1'600'000));
    const auto ready = events(TraceEvent::DmaTcif0Set);
    ASSERT_EQ(ready.size(), 3u);
    // The first conversion starts as OC4M is set: PWM mode 2 with CCR4 still 0 raises OC4REF.
    EXPECT_EQ(ready[0], hsi_cycles(1000 + 984) + hsi_cycles(DmaController::kRequestLatency));
    EXPECT_EQ(ready[1] - ready[0], hsi_cycles(100 + 16'000));
    EXPECT_EQ(ready[2] - ready[1], hsi_cycles(1'600'000));
    EXPECT_EQ(memory.ram16(kResult), 4095u);
    EXPECT_NE(read32(kDma2 + DmaController::LISR) & DmaStream::TCIF, 0u);
    write32(kDma2 + DmaController::LIFCR, DmaStream::TCIF);
    EXPECT_EQ(read32(kDma2 + DmaController::LISR) & DmaStream::TCIF, 0u);
    EXPECT_TRUE(set.unclaimed().empty());
    EXPECT_TRUE(set.unclocked().empty());
}

TEST_F(BoardWiring, ThePa0DefaultIsMidScale)
{
    capture_chain_up();
    run_until(sched, hsi_cycles(2000));
    EXPECT_EQ(memory.ram16(kResult), 2048u);
}

TEST_F(BoardWiring, Pa0DrivenAsAnOutputConvertsToItsOwnLevel)
{
    capture_chain_up();
    write32(kGpioa + Gpio::MODER, (read32(kGpioa + Gpio::MODER) & ~3u) | 1u);
    write32(kGpioa + Gpio::ODR, 1);
    run_until(sched, hsi_cycles(2000));
    EXPECT_EQ(memory.ram16(kResult), 4095u);
}

TEST_F(BoardWiring, TheTriggerFollowsTheAdcSelection)
{
    capture_chain_up();
    run_until(sched, hsi_cycles(100));
    // Switch ADC1 to TIM2 CC2 (EXTSEL 3): TIM4's edges no longer convert.
    write32(kAdc1 + Adc::CR2, (read32(kAdc1 + Adc::CR2) & ~Adc::CR2_EXTSEL) | (3u << 24));
    run_until(sched, hsi_cycles(2000));  // the conversion the first edge started ends
    const std::uint64_t before = set.adc1().conversions();
    run_until(sched, hsi_cycles(2000 + 3 * 1'600'000));
    EXPECT_EQ(set.adc1().conversions(), before);
    enable_clock(Rcc::APB1ENR, 1u << 0);
    write32(kTim2 + GeneralPurposeTimer::ARR, 9999);
    write32(kTim2 + GeneralPurposeTimer::CCR2, 5000);
    write32(kTim2 + GeneralPurposeTimer::CCMR1, 6u << 12);             // PWM mode 1: high from 0, low from 5000
    write32(kAdc1 + Adc::CR2, read32(kAdc1 + Adc::CR2) | (3u << 28));  // both edges
    set32(kTim2 + GeneralPurposeTimer::CR1, GeneralPurposeTimer::CR1_CEN);
    run_until(sched, sched.now() + hsi_cycles(100'000));
    EXPECT_EQ(set.adc1().conversions(), before + 20);  // edges every 5000 cycles
}

TEST_F(BoardWiring, TheDmaReadsFlashWritesRamAndReportsUnclaimedPeripherals)
{
    std::uint32_t v = 0;
    EXPECT_FALSE(set.dma_bus().bus_write(0x08000000, 2, 1));
    EXPECT_TRUE(set.dma_bus().bus_read(0x08000000, 4, v));
    EXPECT_EQ(v, 0xFFFFFFFFu);
    EXPECT_FALSE(set.dma_bus().bus_read(0x40015000, 2, v));
    ASSERT_EQ(set.unclaimed().size(), 1u);
    EXPECT_TRUE(set.unclaimed()[0].by_dma);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("DMA2"), std::string::npos);
}

TEST_F(BoardWiring, ClocksComeFromTheRcc)
{
    enable_clock(Rcc::APB1ENR, (1u << 2) | (1u << 17));
    write32(kRcc + Rcc::CFGR, 0x80);  // AHB / 2: HCLK, PCLK1 and the APB1 timers at 8 MHz
    set32(kTim4 + GeneralPurposeTimer::CR1, GeneralPurposeTimer::CR1_CEN);
    run_until(sched, hsi_cycles(1000));
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::CNT), 500u);
    write32(kUsart2 + Usart::BRR, 139);
    EXPECT_EQ(set.usart2().frame_cycles(), hsi_cycles(2 * 1390));
    write32(kRcc + Rcc::CFGR, 0x1000);  // APB1 / 2: PCLK1 8 MHz, timers at 16 MHz
    run_until(sched, hsi_cycles(2000));
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::CNT), 1500u);
    EXPECT_EQ(set.usart2().frame_cycles(), hsi_cycles(2 * 1390));
}

TEST_F(BoardWiring, BytesSentBeforeTheReceiverIsUpWaitAndThenArriveAtTheLineRate)
{
    set.queue_rx(0, "ab");
    run_until(sched, hsi_cycles(50'000));
    EXPECT_EQ(set.rx_pending(), 2u);
    serial_up();
    const Cycle up = sched.now();
    run_until(sched, up + hsi_cycles(2 * 1390));
    const auto rx = events(TraceEvent::UsartRxByte);
    ASSERT_EQ(rx.size(), 1u);  // the second was an overrun: nobody read DR
    EXPECT_EQ(rx[0], up + hsi_cycles(1390));
    EXPECT_EQ(events(TraceEvent::UsartOverrun).size(), 1u);
    EXPECT_EQ(set.rx_pending(), 0u);
    EXPECT_EQ(set.bytes_received(), 2u);
}

TEST_F(BoardWiring, QueuedBytesGoBackToBackFromTheirStartTime)
{
    serial_up();
    set.queue_rx(hsi_cycles(10'000), "x");
    set.queue_rx(0, "yz");  // behind "x"
    std::vector<std::pair<std::uint8_t, Cycle>> got;
    for (Cycle t = 0; t < hsi_cycles(20'000); t += hsi_cycles(100)) {
        run_until(sched, t);
        if ((read32(kUsart2 + Usart::SR) & Usart::SR_RXNE) != 0) {
            got.push_back({static_cast<std::uint8_t>(read32(kUsart2 + Usart::DR)), t});
        }
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 'x');
    EXPECT_EQ(got[1].first, 'y');
    EXPECT_EQ(got[2].first, 'z');
    const auto rx = events(TraceEvent::UsartRxByte);
    EXPECT_EQ(rx, (std::vector<Cycle>{hsi_cycles(10'000 + 1390), hsi_cycles(10'000 + 2 * 1390),
                                      hsi_cycles(10'000 + 3 * 1390)}));
}

TEST_F(BoardWiring, ReceivedBytesKeepTheLineRateWhenEventsRunLate)
{
    serial_up();
    set.queue_rx(hsi_cycles(1000), "abc");
    for (Cycle t = hsi_cycles(1000); t < hsi_cycles(10'000); t += hsi_cycles(500)) {
        run_late(sched, t, hsi_cycles(9));
        if ((read32(kUsart2 + Usart::SR) & Usart::SR_RXNE) != 0) {
            read32(kUsart2 + Usart::DR);
        }
    }
    EXPECT_EQ(events(TraceEvent::UsartRxByte),
              (std::vector<Cycle>{hsi_cycles(1000 + 1390), hsi_cycles(1000 + 2 * 1390), hsi_cycles(1000 + 3 * 1390)}));
}

TEST_F(BoardWiring, IdleLineOneFrameAfterTheLastByte)
{
    serial_up();
    set32(kUsart2 + Usart::CR1, Usart::CR1_IDLEIE);
    set.queue_rx(0, "q");
    run_until(sched, hsi_cycles(1390 + 1389));
    EXPECT_EQ(read32(kUsart2 + Usart::SR) & Usart::SR_IDLE, 0u);
    run_until(sched, hsi_cycles(2 * 1390));
    EXPECT_NE(read32(kUsart2 + Usart::SR) & Usart::SR_IDLE, 0u);
}

TEST_F(BoardWiring, Pa3MustBeRoutedToUsart2ForBytesToArrive)
{
    enable_clock(Rcc::AHB1ENR, 1u << 0);
    enable_clock(Rcc::APB1ENR, 1u << 17);
    write32(kUsart2 + Usart::BRR, 139);
    set32(kUsart2 + Usart::CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_TE);
    set.queue_rx(0, "k");
    run_until(sched, hsi_cycles(10'000));
    EXPECT_EQ(set.rx_pending(), 1u);
    set32(kGpioa + Gpio::MODER, 0xA0);
    set32(kGpioa + Gpio::AFRL, 0x7700);
    run_until(sched, hsi_cycles(10'000 + 1390));
    EXPECT_EQ(set.rx_pending(), 0u);
    EXPECT_EQ(events(TraceEvent::UsartRxByte).size(), 1u);
}

TEST_F(BoardWiring, TransmittedFramesReachTheWireOnlyThroughPa2)
{
    serial_up();
    run_until(sched, hsi_cycles(2000));  // past the idle frame
    write32(kUsart2 + Usart::DR, 'A');
    run_until(sched, hsi_cycles(4000));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], std::make_pair(std::uint8_t{'A'}, hsi_cycles(2000 + 1390)));
    EXPECT_EQ(set.bytes_sent(), 1u);
    write32(kGpioa + Gpio::AFRL, 0x7000);  // PA2 back to AF0
    write32(kUsart2 + Usart::DR, 'B');
    run_until(sched, hsi_cycles(6000));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(set.frames_off_pin(), 1u);
}

TEST_F(BoardWiring, UnmodelledFeaturesAreReportedOnceAndStopAStrictRun)
{
    enable_clock(Rcc::APB1ENR, 1u << 2);
    // Output compare clear on ETRF is not modelled: written twice, reported once.
    write32(kTim4 + GeneralPurposeTimer::CCMR1, GeneralPurposeTimer::ccmr_occe(0));
    write32(kTim4 + GeneralPurposeTimer::CCMR1,
            GeneralPurposeTimer::ccmr_occe(0) | GeneralPurposeTimer::ccmr_ocm(0).of(6));
    ASSERT_EQ(set.unmodelled().size(), 1u);
    EXPECT_EQ(set.unmodelled()[0].peripheral, "TIM4");
    EXPECT_EQ(set.unmodelled()[0].pc, pc);
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_NE(violations[0].find("TIM4"), std::string::npos);
}

TEST_F(BoardWiring, ResetReturnsEveryBlockToItsResetState)
{
    serial_up();
    capture_chain_up();
    run_until(sched, hsi_cycles(10'000));
    set.reset();
    EXPECT_FALSE(set.rcc().peripheral_clock_enabled(Rcc::Bus::Apb1, 17));
    enable_clock(Rcc::APB1ENR, (1u << 17) | (1u << 2));
    EXPECT_EQ(read32(kUsart2 + Usart::SR), 0xC0u);
    EXPECT_EQ(read32(kTim4 + GeneralPurposeTimer::ARR), 0xFFFFu);
    EXPECT_EQ(read32(kGpioa + Gpio::MODER), 0u);  // GPIOA's clock is off again
    enable_clock(Rcc::AHB1ENR, 1u);
    EXPECT_EQ(read32(kGpioa + Gpio::MODER), 0xA8000000u);
    const std::size_t conversions = set.adc1().conversions();
    run_until(sched, hsi_cycles(10'000 + 5 * 1'600'000));
    EXPECT_EQ(set.adc1().conversions(), conversions);
}

}  // namespace
}  // namespace f401emu::test

namespace f401emu::test {
namespace {

// Every access the board does not answer names what lies there: a block of the chip without a
// model by its register (RM0368's register maps), a register gap of a modelled block, or a
// reserved address of the memory map (RM0368 2.3).
TEST_F(BoardWiring, AnUnansweredAccessNamesTheBlockAndTheRegister)
{
    struct Case {
        std::uint32_t addr;
        const char* says;
    };
    const Case cases[] = {
        {0x40012C34, "SDIO (0x40012c00): STA"},
        {0x50000804, "USB OTG FS (0x50000000): DCTL"},
        {0x50000920, "USB OTG FS (0x50000000): DIEP1CTL"},
        {0x40003400, "I2S2ext (0x40003400): CR1"},
        {0x40001000, "reserved (no block of the STM32F401 there)"},
        {0x40013C18, "no register EXTI +0x018"},
    };
    for (const Case& c : cases) {
        violations.clear();
        std::uint32_t v = 0;
        EXPECT_FALSE(set.mmio_read(c.addr, 4, v)) << std::hex << c.addr;
        ASSERT_EQ(violations.size(), 1u) << std::hex << c.addr;
        EXPECT_NE(violations[0].find(c.says), std::string::npos) << violations[0];
        EXPECT_NE(violations[0].find(hex32(c.addr)), std::string::npos) << violations[0];
    }
}

}  // namespace
}  // namespace f401emu::test

namespace f401emu::test {
namespace {

// RM0368 5.1.3: in voltage scale 3 (PWR_CR.VOS = 01) HCLK may not pass 60 MHz; the PLL at
// 84 MHz is then a fault on the chip, and in scale 2 (the reset value) it is not.
TEST_F(BoardWiring, VoltageScaleBoundsHclk)
{
    for (std::uint32_t vos : {1u, 2u}) {
        violations.clear();
        set.reset();
        enable_clock(Rcc::APB1ENR, 1u << 28);
        write32(0x40007000, Field{14, 2}.of(vos));  // PWR_CR.VOS
        write32(0x40023C00, 2);                     // FLASH_ACR: 2 wait states
        write32(kRcc + Rcc::PLLCFGR, Rcc::PLLCFGR_PLLM.of(16) | Rcc::PLLCFGR_PLLN.of(336) | Rcc::PLLCFGR_PLLP.of(1) |
                                         Rcc::PLLCFGR_PLLQ.of(7));
        set32(kRcc + Rcc::CR, Rcc::CR_PLLON);
        run_until(sched, sched.now() + Rcc::kPllLock);
        write32(kRcc + Rcc::CFGR, Rcc::CFGR_SW.of(2) | Rcc::CFGR_PPRE1.of(4));
        run_until(sched, sched.now() + 100 * Rcc::kSwitchDelay);
        ASSERT_EQ(set.rcc().hclk_hz(), 84'000'000u);
        if (vos == 1) {
            ASSERT_EQ(violations.size(), 1u);
            EXPECT_NE(violations[0].find("PWR: HCLK at 84 MHz in voltage scale 3"), std::string::npos) << violations[0];
        } else {
            EXPECT_TRUE(violations.empty()) << violations.front();
        }
    }
}

}  // namespace
}  // namespace f401emu::test
