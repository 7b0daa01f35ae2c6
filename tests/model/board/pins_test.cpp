// The board's pins on their own: the alternate-function matrix as the datasheet gives it, a
// block's output signal reaching the pin it is selected on (IDR reads it), its output enable,
// a block's input fed by a pin with an analogue source at the source's own edges, and what is
// reported for an alternate function of a block without a model.
#include "board/pins.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace f401emu::test {
namespace {

// Runs the queue's events up to t, as the core's run loop does.
void run_until(Scheduler& sched, Cycle t)
{
    while (sched.next_deadline() <= t) {
        sched.advance(sched.next_deadline());
        sched.run_due();
    }
    sched.advance(t);
}

struct Ports {
    Scheduler sched;
    Gpio a{"GPIOA", Gpio::Port::A};
    Gpio c{"GPIOC", Gpio::Port::C};
    Pins pins{sched, {&a, nullptr, &c, nullptr, nullptr, nullptr, nullptr, nullptr}};
    Ports()
    {
        a.on_pins_changed([this] { pins.port_changed(kPortA); });
        a.set_pin_levels([this] { return pins.port_levels(kPortA); });
        c.on_pins_changed([this] { pins.port_changed(kPortC); });
    }
    void af(Gpio& g, unsigned pin, unsigned fn)
    {
        g.write(Gpio::MODER, 4, Gpio::two_bits(pin).put(rd(g, Gpio::MODER), 2));
        const std::uint32_t afr = pin < 8 ? Gpio::AFRL : Gpio::AFRH;
        g.write(afr, 4, Gpio::afr_field(pin).put(rd(g, afr), fn));
    }
    static std::uint32_t rd(Gpio& g, std::uint32_t off)
    {
        std::uint32_t v = 0;
        g.read(off, 4, v);
        return v;
    }
};

TEST(AlternateFunctions, CellsOfTheDatasheetsTable)
{
    struct Cell {
        const char* pin;
        unsigned af;
        std::vector<std::string> signals;
    };
    const Cell cells[] = {
        {"PA0", 1, {"TIM2_CH1", "TIM2_ETR"}},
        {"PA2", 7, {"USART2_TX"}},
        {"PA5", 1, {"TIM2_CH1", "TIM2_ETR"}},
        {"PA5", 5, {"SPI1_SCK"}},
        {"PA8", 0, {"MCO_1"}},
        {"PA13", 0, {"JTMS-SWDIO"}},
        {"PB3", 9, {"I2C2_SDA"}},
        {"PB6", 4, {"I2C1_SCL"}},
        {"PB8", 3, {"TIM10_CH1"}},
        {"PB9", 5, {"SPI2_NSS", "I2S2_WS"}},
        {"PC6", 8, {"USART6_TX"}},
        {"PC9", 0, {"MCO_2"}},
        {"PD2", 12, {"SDIO_CMD"}},
        {"PE9", 1, {"TIM1_CH1"}},
        {"PC13", 1, {}},
        {"PH0", 0, {}},
        {"PC13", 15, {"EVENTOUT"}},
        {"PA6", 2, {"TIM3_CH1"}},
    };
    for (const Cell& c : cells) {
        const auto pin = parse_pin(c.pin);
        ASSERT_TRUE(pin) << c.pin;
        std::vector<std::string> got;
        for (const char* s : signals_at(*pin, c.af)) {
            got.emplace_back(s);
        }
        EXPECT_EQ(got, c.signals) << c.pin << " AF" << c.af;
    }
    const auto tim2_ch1 = pins_of("TIM2_CH1");
    ASSERT_EQ(tim2_ch1.size(), 3u) << "PA0, PA5 and PA15";
    EXPECT_EQ(tim2_ch1[2].pin.name(), "PA15");
    for (const char* bad : {"PF0", "PA16", "PA05", "P5", "A5", "PZ1"}) {
        EXPECT_FALSE(parse_pin(bad)) << bad;
    }
}

TEST(PinsSeam, ABlocksOutputDrivesThePinItsAlternateFunctionSelects)
{
    Ports p;
    SignalOut ch1;
    p.pins.connect_signal("TIM2_CH1", ch1);
    std::vector<std::pair<bool, Cycle>> changes;
    p.pins.on_change([&](PinId pin, bool level, Cycle when) {
        if (pin == PinId{kPortA, 5}) {
            changes.emplace_back(level, when);
        }
    });
    ch1.drive(true, 100);
    EXPECT_EQ(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u) << "PA5 is an input: the channel does not reach it";
    p.af(p.a, 5, 1);
    EXPECT_NE(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u) << "PA5 on AF1 carries TIM2_CH1";
    ch1.drive(false, 200);
    EXPECT_EQ(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1], std::make_pair(false, Cycle{200})) << "the change is stamped with the block's time";
    // Open-drain: a 1 releases the line, which its pull then takes.
    p.a.write(Gpio::OTYPER, 4, 1u << 5);
    p.a.write(Gpio::PUPDR, 4, Ports::rd(p.a, Gpio::PUPDR) | Gpio::two_bits(5).of(2));
    ch1.drive(true, 300);
    EXPECT_EQ(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u) << "released, pulled down";
    // With the block's output enable low it does not drive at all.
    SignalOut enabled;
    p.pins.connect_output_enable("TIM2_CH1", enabled);
    p.a.write(Gpio::OTYPER, 4, 0);
    p.a.write(Gpio::PUPDR, 4, Gpio::two_bits(5).put(Ports::rd(p.a, Gpio::PUPDR), 1));
    enabled.drive(false, 400);
    ch1.drive(false, 400);
    EXPECT_NE(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u) << "not driven: the pull-up";
    enabled.drive(true, 500);
    EXPECT_EQ(Ports::rd(p.a, Gpio::IDR) & (1u << 5), 0u);
}

// A square wave on PA0 reaches a block's input at each of its edges while PA0 carries the
// input's alternate function, and not otherwise.
TEST(PinsSeam, ABlocksInputTakesThePinsEdgesAtTheirTime)
{
    Ports p;
    std::vector<std::pair<bool, Cycle>> seen;
    p.pins.on_signal_input("TIM5_CH1", [&](bool level, Cycle when) { seen.emplace_back(level, when); });
    const double hz = 1000;
    PinSource square{[hz](Cycle t) { return std::fmod(to_seconds(t) * hz, 1.0) < 0.5 ? 3.3 : 0.0; },
                     [hz](Cycle t) {
                         const Cycle half = from_seconds(0.5 / hz);
                         return (t / half + 1) * half;
                     }};
    p.pins.set_source({kPortA, 0}, square);
    run_until(p.sched, from_ms(2));
    EXPECT_TRUE(seen.empty()) << "PA0 is an input, not TIM5_CH1";
    p.af(p.a, 0, 2);
    ASSERT_EQ(seen.size(), 1u) << "the level the pin has when it starts carrying the input";
    EXPECT_TRUE(seen[0].first);
    run_until(p.sched, from_ms(4));
    ASSERT_EQ(seen.size(), 5u);
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, from_ms(2) + from_us(500) * i) << i;
        EXPECT_EQ(seen[i].first, i % 2 == 0) << i;
    }
}

TEST(PinsSeam, AnAlternateFunctionOfABlockWithoutAModelIsNamed)
{
    Ports p;
    p.pins.claim_signal("JTMS-SWDIO");
    p.pins.claim_signal("JTCK-SWCLK");
    p.pins.claim_signal("JTDI");
    EXPECT_EQ(p.pins.unserved_alternate_functions(kPortA), "") << "the debug pins are served";
    p.af(p.a, 8, 0);
    p.af(p.a, 6, 2);
    EXPECT_EQ(p.pins.unserved_alternate_functions(kPortA), "PA6 AF2 (TIM3_CH1), PA8 AF0 (MCO_1)");
    p.af(p.a, 6, 3);  // no signal of PA6 on AF3: nothing to serve
    EXPECT_EQ(p.pins.unserved_alternate_functions(kPortA), "PA8 AF0 (MCO_1)");
}

}  // namespace
}  // namespace f401emu::test
