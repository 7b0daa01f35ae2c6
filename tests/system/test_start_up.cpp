// Start-up on the real image: the clock tree, tick and peripheral set-up the firmware leaves
// behind, the 1 ms tick, and the two clock faults that must end in Error_Handler with
// interrupts masked and nothing sent.
#include "board_fixture.h"
#include "device_map.h"

#include <gtest/gtest.h>

namespace f401sys {
namespace {

class StartUp : public BoardTest {};

struct RegisterCase {
    const char* name;
    std::uint32_t addr;
    std::uint32_t mask;
    std::uint32_t expected;
};

TEST_F(StartUp, LeavesTheDevicesAsTheRestOfTheSystemCountsOn)
{
    using namespace reg;
    const RegisterCase cases[] = {
        {"RCC CFGR: SYSCLK from HSI, all dividers 1", kRcc + kRccCfgr, 0xFCFF, 0},
        {"FLASH ACR: caches, prefetch, 0 wait states", kFlashIf + kFlashAcr, 0x70F, 0x700},
        {"PWR CR: regulator scale 2", kPwr + kPwrCr, 0xC000, 0x8000},
        {"RCC AHB1ENR: GPIOA, DMA2", kRcc + kRccAhb1enr, 0x00400001, 0x00400001},
        {"RCC APB1ENR: PWR, USART2, TIM5, TIM4, TIM2", kRcc + kRccApb1enr, 0x1002000D, 0x1002000D},
        {"RCC APB2ENR: SYSCFG, ADC1", kRcc + kRccApb2enr, 0x4100, 0x4100},
        {"GPIOA MODER: PA0 analog, PA2 PA3 alternate, PA5 input", kGpioa + kGpioModer, 0xCFF, 0x0A3},
        {"GPIOA AFRL: PA2 PA3 on AF7", kGpioa + kGpioAfrl, 0xFF00, 0x7700},
        {"USART2 BRR", kUsart2 + kUsartBrr, 0xFFFF, 139},
        {"USART2 CR1: UE, TCIE, RXNEIE, TE, RE", kUsart2 + kUsartCr1, 0xFFFF, 0x206C},
        {"TIM4 PSC", kTim4 + kTimPsc, 0xFFFF, 15999},
        {"TIM4 ARR", kTim4 + kTimArr, 0xFFFF, 99},
        {"TIM4 CCR4", kTim4 + kTimCcr4, 0xFFFF, 1},
        {"TIM4 CCMR2: OC4 PWM mode 2, no preload", kTim4 + kTimCcmr2, 0x7B00, 0x7000},
        {"TIM4 CCER: CC4 enabled, active high", kTim4 + kTimCcer, 0x3000, 0x1000},
        {"TIM4 CR1: counting, no preload", kTim4 + kTimCr1, 0x81, 0x01},
        {"TIM5 PSC", kTim5 + kTimPsc, 0xFFFF, 1599},
        {"TIM5 CR1: stopped", kTim5 + kTimCr1, 0x81, 0x00},
        {"TIM2 PSC", kTim2 + kTimPsc, 0xFFFF, 15624},
        {"TIM2 ARR", kTim2 + kTimArr, 0xFFFFFFFF, 1023},
        {"TIM2 CR1: counting", kTim2 + kTimCr1, 0x81, 0x01},
        {"ADC1 CR2: on, TIM4 CC4 rising, DMA, DDS", kAdc1 + kAdcCr2, 0x3F000B03, 0x19000301},
        {"ADC1 SMPR2: channel 0 480 cycles", kAdc1 + kAdcSmpr2, 0x7, 0x7},
        {"DMA2 S0CR: 16-bit, circular, enabled", kDma2 + kDmaS0Cr, 0xFFFFFFFF, 0x2901},
        {"DMA2 S0PAR: ADC1 DR", kDma2 + kDmaS0Par, 0xFFFFFFFF, kAdc1Dr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_reg(c.addr) & c.mask, c.expected) << c.name;
    }
    EXPECT_EQ(read_reg(kDma2 + kDmaS0M0ar), sym("ADC1_DMA_Result"));
    std::uint32_t load = 0;
    ASSERT_TRUE(board().cpu().read_mem(kSysTickLoad, &load, 4));
    EXPECT_EQ(load, 15999u) << "SysTick reload for 1 ms at 16 MHz";
}

TEST_F(StartUp, TickRunsAtPriority15AndCountsMilliseconds)
{
    EXPECT_EQ(peek_u32("uwTickPrio"), 15u);
    EXPECT_EQ(peek_u32("SystemCoreClock"), 16'000'000u);
    EXPECT_EQ(peek_u8("uwTickFreq"), 1u);
    send("fvz=500\r");
    send("start\r");  // the tick goes on under serial traffic
    const std::uint32_t t0 = peek_u32("uwTick");
    const Cycle c0 = now();
    ASSERT_TRUE(run_to(c0 + ms(250)));
    const double elapsed_ms = static_cast<double>(now() - c0) / kTicksPerMs;
    EXPECT_NEAR(static_cast<double>(peek_u32("uwTick") - t0), elapsed_ms, 1.0);
    EXPECT_FALSE(board().cpu().primask());
}

struct FaultCase {
    const char* name;
    f401emu::ClockFault fault;
    bool clock_config_runs;  // whether the bus clock request is made at all
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class ClockFault : public BoardTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    f401emu::BoardOptions board_options() const override
    {
        f401emu::BoardOptions o;
        o.fault = GetParam().fault;
        return o;
    }
    bool count_block_runs() const override { return true; }
    bool ran(std::string_view function)
    {
        for (const auto& [name, count] : board().cpu().profile()) {
            if (name == function) {
                return count > 0;
            }
        }
        return false;
    }
};

TEST_P(ClockFault, EndsInErrorHandlerMaskedAndSilent)
{
    // The platform's readiness waits are bounded by the tick; allow them several seconds.
    ASSERT_TRUE(board().cpu().symbol("Error_Handler").has_value()) << "the image has no Error_Handler";
    ASSERT_TRUE(run_until([&] { return pc_in("Error_Handler"); }, 12.0, 0.01)) << "pc in " << pc_function();
    EXPECT_TRUE(board().cpu().primask()) << "interrupts are not masked";
    const std::uint32_t tick = peek_u32("uwTick");
    board().queue_rx("adc\r");
    ASSERT_TRUE(run_for(0.5));
    EXPECT_TRUE(pc_in("Error_Handler")) << "pc in " << pc_function();
    EXPECT_EQ(board().bytes_sent(), 0u);
    EXPECT_EQ(peek_u32("uwTick"), tick) << "an interrupt was served after the failure";

    // Nothing of the start-up after the clock set-up ran: no peripheral was clocked.
    EXPECT_EQ(read_reg(reg::kRcc + reg::kRccAhb1enr) & 0x00400001u, 0u);
    EXPECT_EQ(read_reg(reg::kRcc + reg::kRccApb1enr) & 0x0002000Du, 0u);
    EXPECT_EQ(read_reg(reg::kRcc + reg::kRccApb2enr) & 0x100u, 0u);
    EXPECT_FALSE(ran("init_USART2"));
    EXPECT_EQ(ran("HAL_RCC_ClockConfig"), GetParam().clock_config_runs);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClockFault,
                         ::testing::Values(FaultCase{"HsiNotReady", f401emu::ClockFault::HsiNotReady, false},
                                           FaultCase{"ClockSwitchFails", f401emu::ClockFault::ClockSwitchFails, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace f401sys
