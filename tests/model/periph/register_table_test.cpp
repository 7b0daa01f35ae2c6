// Every model against its own register table: each declared register reads its declared reset
// value after reset (registers with side effects included, whose value the model computes),
// and each plain register stores exactly its writable bits and clears as declared.
#include "harness.h"

#include "periph/adc.h"
#include "periph/crc.h"
#include "periph/dbgmcu.h"
#include "periph/dma.h"
#include "periph/exti.h"
#include "periph/flash_interface.h"
#include "periph/general_purpose_timer.h"
#include "periph/gpio.h"
#include "periph/i2c.h"
#include "periph/iwdg.h"
#include "periph/pwr.h"
#include "periph/rcc.h"
#include "periph/rtc.h"
#include "periph/spi.h"
#include "periph/syscfg.h"
#include "periph/usart.h"
#include "periph/wwdg.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace f401emu::test {
namespace {

struct Models {
    Scheduler sched;
    FakeBus bus;
    Adc adc{"ADC1", sched, [] { return kHsiHz; }, {}};
    std::vector<std::pair<std::string, std::unique_ptr<RegisterBlock>>> all;

    Models()
    {
        using Tim = GeneralPurposeTimer;
        const ClockHz clock = [] { return kHsiHz; };
        add("RCC", std::make_unique<Rcc>(sched, IrqLine{}));
        add("PWR", std::make_unique<Pwr>([] { return false; }));
        add("FLASH", std::make_unique<FlashInterface>(sched, IrqLine{}, FlashPort{}));
        add("IWDG", std::make_unique<Iwdg>(sched, clock, [](bool) {}));
        add("WWDG", std::make_unique<Wwdg>(sched, clock, IrqLine{}));
        add("RTC", std::make_unique<Rtc>(
                       sched, [] { return std::uint64_t{32'768}; }, [] { return true; }));
        add("GPIOA", std::make_unique<Gpio>("GPIOA", Gpio::Port::A));
        add("GPIOB", std::make_unique<Gpio>("GPIOB", Gpio::Port::B));
        add("GPIOC", std::make_unique<Gpio>("GPIOC", Gpio::Port::C));
        add("GPIOD", std::make_unique<Gpio>("GPIOD", Gpio::Port::D));
        add("GPIOE", std::make_unique<Gpio>("GPIOE", Gpio::Port::E));
        add("GPIOH", std::make_unique<Gpio>("GPIOH", Gpio::Port::H));
        add("EXTI", std::make_unique<Exti>("EXTI", sched, nullptr));
        add("SYSCFG", std::make_unique<Syscfg>());
        add("CRC", std::make_unique<Crc>());
        add("USART2", std::make_unique<Usart>("USART2", sched, clock, IrqLine{}));
        add("SPI1", std::make_unique<Spi>("SPI1", sched, clock, IrqLine{}));
        add("I2C1", std::make_unique<I2c>("I2C1", sched, clock, IrqLine{}, IrqLine{}));
        add("TIM2", std::make_unique<Tim>("TIM2", Tim::Width::Bits32, 0x0C00, sched, clock, IrqLine{}));
        add("TIM4", std::make_unique<Tim>("TIM4", Tim::Width::Bits16, 0, sched, clock, IrqLine{}));
        add("ADC common", std::make_unique<AdcCommon>(adc));
        add("DBGMCU", std::make_unique<Dbgmcu>());
        add("DMA2", std::make_unique<DmaController>("DMA2", sched, bus, nullptr,
                                                    std::array<int, 8>{-1, -1, -1, -1, -1, -1, -1, -1}));
    }
    void add(std::string name, std::unique_ptr<RegisterBlock> block)
    {
        all.emplace_back(std::move(name), std::move(block));
    }
    std::vector<RegisterBlock*> blocks()
    {
        std::vector<RegisterBlock*> out{&adc};
        for (auto& [name, block] : all) {
            out.push_back(block.get());
        }
        return out;
    }
};

// Input data follows the pins, not a stored value: with nothing driving them, the pins read
// the pulls of PUPDR (after reset, GPIOA's PA13 and PA15 and GPIOB's PB4 are pulled up).
std::optional<std::uint32_t> pin_levels(const RegisterBlock& b, const DeclaredRegister& r)
{
    if (dynamic_cast<const Gpio*>(&b) == nullptr || std::string(r.name) != "IDR") {
        return std::nullopt;
    }
    const std::uint32_t pupdr = b.register_at(Gpio::PUPDR)->reset;
    std::uint32_t levels = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (((pupdr >> (2 * pin)) & 3u) == 1u) {
            levels |= 1u << pin;
        }
    }
    return levels;
}

// A register whose behaviour the model serves, through a bound handler or its virtual ones.
bool served(const DeclaredRegister& r) { return r.side_effects || r.on_read != nullptr || r.on_write != nullptr; }

TEST(RegisterTable, EveryRegisterReadsItsDeclaredResetValue)
{
    Models m;
    for (RegisterBlock* b : m.blocks()) {
        b->reset();
        ASSERT_FALSE(b->registers().empty()) << b->name();
        for (const DeclaredRegister& r : b->registers()) {
            const std::uint32_t v = rd(*b, r.offset);
            if (const auto levels = pin_levels(*b, r)) {
                EXPECT_EQ(v, *levels) << b->register_name(r.offset);
                continue;
            }
            EXPECT_EQ(v, r.reset) << b->register_name(r.offset) << std::hex << " reads 0x" << v << ", declared 0x"
                                  << r.reset;
        }
    }
}

// A register whose read changes nothing is peeked as it is read; one declared with read
// effects is served by its model (which alone knows the effect) and peeked only if the model
// can tell its value without them.
TEST(RegisterTable, APeekOfARegisterWithoutReadEffectsGivesWhatAReadGives)
{
    Models m;
    for (RegisterBlock* b : m.blocks()) {
        b->reset();
        for (const DeclaredRegister& r : b->registers()) {
            if (r.read_effects) {
                EXPECT_TRUE(served(r)) << b->register_name(r.offset) << " has read effects no model serves";
                continue;
            }
            std::uint32_t peeked = 0;
            ASSERT_TRUE(b->peek(&r, r.offset, 4, peeked)) << b->register_name(r.offset);
            EXPECT_EQ(peeked, rd(*b, r.offset)) << b->register_name(r.offset);
        }
    }
}

TEST(RegisterTable, NamesAreUniqueAndEveryOffsetIsDeclaredOnce)
{
    Models m;
    for (RegisterBlock* b : m.blocks()) {
        std::set<std::string> names;
        for (const DeclaredRegister& r : b->registers()) {
            EXPECT_TRUE(names.insert(r.name).second) << b->name() << " declares " << r.name << " twice";
            EXPECT_EQ(b->register_at(r.offset + 3), &r) << b->register_name(r.offset);
            // A bit is either stored or cleared by one rule, never both.
            EXPECT_EQ(r.writable & (r.clear_by_0 | r.clear_by_1 | r.clear_by_read), 0u) << b->register_name(r.offset);
        }
        EXPECT_EQ(b->register_name(0x3FC), std::string(b->name()) + " +0x3FC");
    }
}

TEST(RegisterTable, PlainRegistersStoreTheirWritableBitsAndClearAsDeclared)
{
    Models m;
    for (RegisterBlock* b : m.blocks()) {
        for (const DeclaredRegister& r : b->registers()) {
            if (served(r)) {
                continue;
            }
            b->reset();
            wr(*b, r.offset, 0xFFFFFFFFu);
            const std::uint32_t ones = ((r.reset & ~r.writable) | r.writable) & ~r.clear_by_1;
            EXPECT_EQ(rd(*b, r.offset), ones & ~r.clear_by_read) << b->register_name(r.offset);
            wr(*b, r.offset, 0);
            EXPECT_EQ(rd(*b, r.offset), ones & ~r.writable & ~r.clear_by_0 & ~r.clear_by_read)
                << b->register_name(r.offset);
        }
    }
}

}  // namespace
}  // namespace f401emu::test
