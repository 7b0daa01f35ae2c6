// The board's memory map beyond the firmware's peripherals, as the memmap probe image reads
// it: system memory (device ID, flash size, the ADC calibration words agreeing with what the
// ADC converts, OTP, option bytes), DBGMCU, the peripheral bit-band alias going through the
// register models, and what is not modelled stopping a strict run or warned once otherwise.
#include "board/board.h"
#include "board/peripheral_set.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <string>

namespace f401emu::test {
namespace {

constexpr Cycle kRun = hsi_cycles(200'000);

class MemoryMap : public ::testing::Test {
protected:
    void start(BoardOptions opts = {}, std::uint32_t scenario = 0)
    {
        board = std::make_unique<Board>(opts);
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/memmap.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name, std::uint32_t offset = 0) const
    {
        return board->peek32(board->symbol_addr(name) + offset);
    }
    std::unique_ptr<Board> board;
};

TEST_F(MemoryMap, SystemMemoryReadsAsShipped)
{
    start();
    ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
    ASSERT_EQ(word("done"), 1u);
    const SystemMemory::UniqueId id = SystemMemory::kDefaultUniqueId;
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(word("uid", 4 * i), id[i]) << "unique ID word " << i;
    }
    struct Case {
        const char* name;
        std::uint32_t want;
    };
    // VREFINT 1.21 V and the sensor's 0.76 V at 25 C with 2.5 mV/C, converted at 3.3 V.
    const Case cases[] = {
        {"flash_kib", 512},     {"vrefint_cal", 1502}, {"ts_cal1", 959},         {"ts_cal2", 1207},
        {"otp0", 0xFFFFFFFF},   {"otp_lock15", 0xFF},  {"opt_rdp", 0xAA},        {"opt_nwrp", 0xFF},
        {"idcode", 0x10016433}, {"dbg_cr", 7},         {"dbg_apb1", 0x00E01C0F},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(word(c.name), c.want) << c.name << " = " << hex32(word(c.name));
    }
    EXPECT_TRUE(board->unmodelled().empty());
    EXPECT_TRUE(board->unclaimed().empty());
}

TEST_F(MemoryMap, UniqueIdCanBeChosen)
{
    BoardOptions opts;
    opts.unique_id = {0x11111111, 0x22222222, 0x33333333};
    start(opts);
    ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("uid"), 0x11111111u);
    EXPECT_EQ(word("uid", 8), 0x33333333u);
    EXPECT_EQ(parse_unique_id("0x333333332222222211111111"), opts.unique_id);
    EXPECT_THROW(parse_unique_id("1234"), std::invalid_argument);
    EXPECT_THROW(parse_unique_id("33333333222222221111111g"), std::invalid_argument);
}

// Firmware that scales by the calibration words measures the board's own supply and die
// temperature: VDDA = 3.3 V * VREFINT_CAL / VREFINT, and the sensor read at that VDDA.
TEST_F(MemoryMap, CalibrationAgreesWithTheAdc)
{
    for (double vref : {3.3, 3.0, 2.4}) {
        BoardOptions opts;
        opts.vref = vref;
        start(opts);
        ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
        const double vdda = 3.3 * word("vrefint_cal") / word("vref_raw");
        EXPECT_NEAR(vdda, vref, 0.01) << "VREF+ " << vref;
        const double at_3v3 = word("temp_raw") * vdda / 3.3;
        const double celsius =
            30.0 + (at_3v3 - word("ts_cal1")) * (110.0 - 30.0) / (double(word("ts_cal2")) - word("ts_cal1"));
        EXPECT_NEAR(celsius, 25.0, 1.0) << "VREF+ " << vref;
    }
}

TEST_F(MemoryMap, PeripheralBitBandGoesThroughTheRegisters)
{
    start();
    ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("ahb1enr") & 1u, 1u) << "GPIOA clock enabled by a one-bit write";
    EXPECT_EQ(word("temp_raw") != 0, true) << "ADC1 clocked by a one-bit write";
    EXPECT_EQ(word("odr"), 0x20u);
    EXPECT_EQ(word("odr_bit5"), 1u);
    EXPECT_EQ(word("odr_bit4"), 0u);
    const std::uint32_t before = word("tim2_sr_before");
    ASSERT_EQ(before & 3u, 3u) << "UG and CC1G set UIF and CC1IF";
    EXPECT_EQ(word("tim2_sr"), before & ~1u) << "only UIF cleared: CC1IF written back as 1 stays";
    EXPECT_TRUE(board->unclaimed().empty());
    EXPECT_TRUE(board->unsupported().empty());
}

struct Unmodelled {
    std::uint32_t scenario;
    const char* label;
    const char* block;
    const char* names;
    // An access (stops a resumed run again), not a feature of a register block (reported
    // once, as every block's features are).
    bool access = true;
};

void PrintTo(const Unmodelled& u, std::ostream* os) { *os << u.block << " at " << u.label; }

class NotModelled : public MemoryMap, public ::testing::WithParamInterface<Unmodelled> {};

TEST_P(NotModelled, StopsAStrictRunNamingBlockRegisterAndInstruction)
{
    const Unmodelled& u = GetParam();
    start({}, u.scenario);
    EXPECT_EQ(board->run_until(kRun), StopReason::StrictViolation);
    const std::string& why = board->failure();
    const std::uint32_t at = board->symbol_addr(u.label);
    EXPECT_NE(why.find(u.block), std::string::npos) << why;
    EXPECT_NE(why.find(u.names), std::string::npos) << why;
    EXPECT_NE(why.find(hex32(at)), std::string::npos) << why;
    EXPECT_EQ(board->cpu().pc(), at);
    EXPECT_EQ(word("done"), 0u);
    if (!u.access) {
        return;
    }
    // Resumed, the run stops at the same access again; the access is listed once.
    EXPECT_EQ(board->run_until(2 * kRun), StopReason::StrictViolation);
    EXPECT_EQ(board->cpu().pc(), at);
    EXPECT_EQ(word("done"), 0u);
    EXPECT_LE(board->unmodelled().size() + board->unclaimed().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    MemoryMap, NotModelled,
    ::testing::Values(Unmodelled{1, "probe_load", "system memory", "bootloader ROM at 0x1fff0000"},
                      Unmodelled{2, "probe_store", "system memory", "OTP programming (OTP block 0) at 0x1fff7800"},
                      Unmodelled{3, "probe_load_byte", "system memory", "option byte USER"},
                      Unmodelled{4, "probe_itm", "ITM", "ITM_TCR (0xe0000e80)"},
                      Unmodelled{5, "probe_dbgmcu", "DBGMCU", "TRACE_IOEN", false},
                      Unmodelled{6, "probe_load", "FPB", "read at 0xe0002000"},
                      Unmodelled{7, "probe_load", "DWT", "DWT_PCSR (0xe000101c)"}),
    [](const ::testing::TestParamInfo<Unmodelled>& p) { return "scenario" + std::to_string(p.param.scenario); });

// Jumping to the bootloader, as firmware does to hand over to it: the ROM is not there, so a
// strict run stops at the jump's target, naming it; a non-strict run warns and takes the
// fault that a fetch from nothing gives.
TEST_F(MemoryMap, AJumpIntoTheBootloaderIsNotModelled)
{
    start({}, 8);
    EXPECT_EQ(board->run_until(kRun), StopReason::StrictViolation);
    EXPECT_NE(board->failure().find("execution from system memory at 0x1fff0100 (the bootloader ROM)"),
              std::string::npos)
        << board->failure();
    EXPECT_EQ(board->cpu().pc(), 0x1FFF0100u);
    EXPECT_EQ(board->cpu().stats().faults, 0u);

    BoardOptions lax;
    lax.strict = false;
    start(lax, 8);
    EXPECT_EQ(board->run_until(kRun), StopReason::Deadline);
    ASSERT_EQ(board->unmodelled().size(), 1u);
    EXPECT_EQ(board->unmodelled()[0].peripheral, "system memory");
    EXPECT_EQ(board->cpu().stats().faults, 1u);
}

TEST_F(MemoryMap, ANonStrictRunWarnsOnceAndReadsZero)
{
    BoardOptions opts;
    opts.strict = false;
    start(opts, 1);
    ASSERT_EQ(board->run_until(kRun), StopReason::Deadline) << board->failure();
    EXPECT_EQ(word("done"), 1u);
    EXPECT_EQ(word("probe_value"), 0u);
    ASSERT_EQ(board->unmodelled().size(), 1u);
    EXPECT_EQ(board->unmodelled()[0].peripheral, "system memory");
    EXPECT_EQ(board->unmodelled()[0].pc, board->symbol_addr("probe_load"));
}

// A debugger reads what the program reads, and nothing where the board knows nothing.
TEST_F(MemoryMap, DebuggerPeeks)
{
    start();
    EXPECT_EQ(board->peek32(0x1FFF7A10), SystemMemory::kDefaultUniqueId[0]);
    EXPECT_EQ(board->peek32(0x1FFF7A2C), 959u | (1207u << 16)) << "TS_CAL1 and TS_CAL2";
    EXPECT_EQ(board->peek32(0x1FFF7A20), 512u << 16) << "the flash size in the upper half, the reserved half 0";
    EXPECT_THROW(board->peek32(0x1FFF7A1C), std::runtime_error) << "reserved bytes alone";
    EXPECT_EQ(board->peek32(0xE0042000), 0x10016433u);
    EXPECT_THROW(board->peek32(0x1FFF0000), std::runtime_error);
    EXPECT_TRUE(board->unmodelled().empty()) << "a debugger's read is not the program's";
}

// DMA2 as a bus master: it reads system memory as the processor does, and the bit-band
// aliases are the processor's, so it finds nothing there.
class NoMemory final : public MemoryPort {
public:
    bool read_memory(std::uint32_t, void*, std::size_t) override { return false; }
    bool write_memory(std::uint32_t, const void*, std::size_t) override { return false; }
};

TEST(MemoryMapDma, SystemMemoryYesAliasesNo)
{
    Scheduler sched;
    struct : InterruptLines {
        void set_irq_level(int, bool) override {}
    } irqs;
    NoMemory memory;
    PeripheralSet set(sched, irqs, memory, PeripheralOptions{});
    std::vector<std::string> violations;
    set.on_strict_violation([&](const std::string& m) { violations.push_back(m); });
    std::uint32_t v = 0;
    ASSERT_TRUE(set.dma_bus().bus_read(0x1FFF7A10, 4, v));
    EXPECT_EQ(v, SystemMemory::kDefaultUniqueId[0]);
    ASSERT_TRUE(set.dma_bus().bus_read(0x1FFF7A22, 2, v));
    EXPECT_EQ(v, 512u);
    EXPECT_FALSE(set.dma_bus().bus_read(0x22000000, 4, v)) << "the SRAM alias";
    EXPECT_FALSE(set.dma_bus().bus_read(0x42470600, 4, v)) << "the peripheral alias";
    ASSERT_EQ(set.unclaimed().size(), 1u);
    EXPECT_TRUE(set.unclaimed()[0].by_dma);
    EXPECT_FALSE(set.dma_bus().bus_write(0x1FFF7800, 4, 0)) << "no OTP programming";
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_NE(violations[1].find("OTP programming"), std::string::npos) << violations[1];
    EXPECT_NE(violations[1].find("by DMA2"), std::string::npos) << violations[1];
}

}  // namespace
}  // namespace f401emu::test
