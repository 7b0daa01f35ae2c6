// The pins probe image against RM0368 and the STM32F401 datasheet: the GPIO ports' reset
// values and set/reset and lock registers, CRC, SYSCFG, the flash-size word of system memory,
// EXTI's software and pin triggers with their interrupt and event paths, the Nucleo's button
// and LED, and the Schmitt trigger on a pin given a voltage.
#include "board/board.h"
#include "board/peripheral_set.h"
#include "sim/hex.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <string>

namespace f401emu::test {
namespace {

const Cycle kRun = from_ms(1);

class PinsProbe : public ::testing::Test {
protected:
    void start(std::uint32_t scenario, BoardOptions opts = {})
    {
        board = std::make_unique<Board>(opts);
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/pins.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
    }
    std::uint32_t word(const char* name) const { return board->peek32(board->symbol_addr(name)); }
    void run_to(Cycle t) { ASSERT_EQ(board->run_until(t), StopReason::Deadline) << board->failure(); }
    std::unique_ptr<Board> board;
};

TEST_F(PinsProbe, RegistersReadAsTheManualGivesThem)
{
    start(0);
    board->set_analog_source([](Cycle) { return 3.0; });  // as --adc const:3.0 gives it
    run_to(kRun);
    ASSERT_EQ(word("done"), 1u);
    struct Case {
        const char* name;
        std::uint32_t want;
        const char* where;
    };
    const Case cases[] = {
        {"ahb1enr", 0x0000109F, "RM0368 6.3.9: GPIOA..E, GPIOH and CRC enabled"},
        {"moder_a", 0xA8000000, "RM0368 8.4.1: PA13..15 alternate (debug port)"},
        {"ospeedr_a", 0x0C000000, "RM0368 8.4.3: PA13 very high speed"},
        {"pupdr_a", 0x64000000, "RM0368 8.4.4: PA13, PA15 up, PA14 down"},
        {"moder_b", 0x00000280, "RM0368 8.4.1: PB3, PB4 alternate"},
        {"ospeedr_b", 0x000000C0, "RM0368 8.4.3: PB3 very high speed"},
        {"pupdr_b", 0x00000100, "RM0368 8.4.4: PB4 up"},
        {"moder_c", 0, "RM0368 8.4.1: other ports all inputs"},
        {"moder_h", 0, "RM0368 8.4.1: other ports all inputs"},
        {"idr_a", 0xA00D, "RM0368 8.4.5: PA13, PA15 pulled up; PA0 at 3.0 V; PA2, PA3 held high by the ST-LINK"},
        {"idr_b", 0x0010, "RM0368 8.4.5: PB4 pulled up"},
        {"odr_c", 0x00E1, "RM0368 8.4.7: BS0 sets PC0, BR4 resets PC4"},
        {"bsrr_c", 0, "RM0368 8.4.7: BSRR reads 0"},
        {"lckr_c", 0x00010001, "RM0368 8.4.8: LCKK reads 1 after the key"},
        {"moder_c_locked", 0x00000004, "RM0368 8.4.8: PC0's mode frozen, PC1's written"},
        {"crc_dr", 0xDF8A8A2B, "RM0368 4.3: CRC-32 (0x04C11DB7) of 0x12345678 from 0xFFFFFFFF"},
        {"crc_idr", 0xAB, "RM0368 4.4.2: IDR is not affected by CR RESET"},
        {"crc_after_reset", 0xFFFFFFFF, "RM0368 4.4.3: RESET loads DR with 0xFFFFFFFF"},
        {"memrmp", 0, "RM0368 7.2.1: main flash at 0 (BOOT0 low)"},
        {"cmpcr", 0x101, "RM0368 7.2.7: CMP_PD set, READY"},
        {"flash_word", 512u << 16, "RM0368 24.2: flash size 512 KiB at 0x1FFF7A22"},
        {"exti0_runs", 1, "RM0368 10.2.5: SWIER with IMR set raises EXTI0 once"},
        {"exti_pr", 0, "RM0368 10.3.6: PR cleared by writing 1"},
        {"exti_swier", 0, "RM0368 10.3.5: SWIER cleared with its pending bit"},
        {"pa0_level", 1, "datasheet 6.3.16: 3.0 V is above VIH (0.45 VDD + 0.3 V)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(word(c.name), c.want) << c.name << " = " << hex32(word(c.name)) << " (" << c.where << ")";
    }
    EXPECT_TRUE(board->unmodelled().empty());
    EXPECT_TRUE(board->unclaimed().empty());
}

// The Schmitt trigger on PA0: a level above VIH reads 1, below VIL 0; in between the pin keeps
// what it read last (datasheet 6.3.16, I/O static characteristics, at VDD = 3.3 V).
TEST(PinThresholds, AnAnalogueSourceReadsThroughTheSchmittTrigger)
{
    Scheduler sched;
    std::array<std::unique_ptr<Gpio>, 1> a{std::make_unique<Gpio>("GPIOA", Gpio::Port::A)};
    Pins pins(sched, {a[0].get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    double volts = 0.5;
    pins.set_source({kPortA, 1}, PinSource{[&](Cycle) { return volts; }, nullptr});
    struct Step {
        double volts;
        bool level;
    };
    const Step steps[] = {{0.5, false}, {1.5, false},  {1.78, false}, {1.79, true}, {1.5, true},
                          {1.12, true}, {1.11, false}, {3.3, true},   {0.0, false}};
    for (const Step& s : steps) {
        volts = s.volts;
        EXPECT_EQ(pins.level({kPortA, 1}), s.level) << s.volts << " V";
    }
    EXPECT_NEAR(Pins::kVih, 1.785, 1e-9);
    EXPECT_NEAR(Pins::kVil, 1.115, 1e-9);
}

// B1 pressed and released twice: each press is a falling edge of PC13, so EXTI15_10 runs
// and toggles LD2 (RM0368 10.2.3, 7.2.6; the Nucleo's B1 active low with its pull-up).
TEST_F(PinsProbe, TheButtonInterruptTogglesTheLed)
{
    start(1);
    run_to(kRun);
    PeripheralSet& set = board->peripherals();
    EXPECT_TRUE(set.pins().level(NucleoParts::kB1)) << "released, the board's resistor pulls PC13 up";
    EXPECT_FALSE(set.nucleo().led_lit());
    board->press_button();
    EXPECT_FALSE(set.pins().level(NucleoParts::kB1)) << "pressed, PC13 is at ground";
    run_to(2 * kRun);
    EXPECT_EQ(word("presses"), 1u);
    EXPECT_TRUE(set.nucleo().led_lit());
    board->release_button();
    run_to(3 * kRun);
    EXPECT_EQ(word("presses"), 1u) << "the rising edge is not selected";
    board->press_button();
    run_to(4 * kRun);
    board->release_button();
    run_to(5 * kRun);
    EXPECT_EQ(word("presses"), 2u);
    EXPECT_FALSE(set.nucleo().led_lit());
    EXPECT_EQ(set.nucleo().button_presses(), 2u);
    EXPECT_EQ(set.nucleo().led_switch_ons(), 1u);
    EXPECT_EQ(set.exti().pending(), 0u);
}

// With only the event mask set, a press sets no pending bit and runs no handler, but ends
// the WFE the processor waits in (RM0368 10.2.4, wake-up event management).
TEST_F(PinsProbe, AnEventOnlyLineWakesWfe)
{
    start(2);
    run_to(kRun);
    const std::uint32_t before = word("wakes");
    board->press_button();
    run_to(2 * kRun);
    EXPECT_EQ(word("wakes"), before + 1);
    EXPECT_EQ(board->peripherals().exti().pending(), 0u);
    board->release_button();
    run_to(3 * kRun);
    EXPECT_EQ(word("wakes"), before + 1) << "only the falling edge is selected";
}

// A load that covers a reserved word of system memory is reported at the instruction that
// makes it, not at the literal load before it; the flash-size word it also covers reads as
// on the chip (RM0368 24.2).
TEST_F(PinsProbe, ADiagnosticNamesTheInstructionThatMadeTheAccess)
{
    BoardOptions lax;
    lax.strict = false;
    start(7, lax);
    run_to(kRun);
    EXPECT_EQ(word("done"), 1u);
    EXPECT_EQ(word("flash_word"), 512u << 16);
    ASSERT_EQ(board->unmodelled().size(), 1u);
    EXPECT_EQ(board->unmodelled()[0].pc, board->symbol_addr("probe_ldrd"));
    EXPECT_NE(board->unmodelled()[0].feature.find("0x1fff7a24"), std::string::npos) << board->unmodelled()[0].feature;
}

struct Refusal {
    std::uint32_t scenario;
    const char* text;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << "scenario " << r.scenario << ": " << r.text; }

class PinsRefusal : public PinsProbe, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PinsRefusal, StopsAStrictRunNamingWhatIsNotModelled)
{
    start(GetParam().scenario);
    EXPECT_EQ(board->run_until(kRun), StopReason::StrictViolation);
    EXPECT_NE(board->failure().find(GetParam().text), std::string::npos) << board->failure();
    EXPECT_NE(board->failure().find(hex32(board->symbol_addr(
                  GetParam().scenario == 3 || GetParam().scenario == 5 ? "probe_load" : "probe_store"))),
              std::string::npos)
        << board->failure();
    EXPECT_EQ(word("done"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Pins, PinsRefusal,
                         ::testing::Values(Refusal{3, "SDIO (0x40012c00): POWER: SDIO is not modelled"},
                                           Refusal{4, "EXTICR1 EXTI0 = 5 (a reserved port code)"},
                                           Refusal{5, "PA8 AF0 (MCO_1)"},
                                           Refusal{6, "MEMRMP MEM_MODE = 3 (SRAM at 0)"}),
                         [](const ::testing::TestParamInfo<Refusal>& p) {
                             return "scenario" + std::to_string(p.param.scenario);
                         });

}  // namespace
}  // namespace f401emu::test
