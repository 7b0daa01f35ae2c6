#include "dbgmcu.h"

namespace f401emu {

namespace {

using D = Dbgmcu;
constexpr std::uint32_t kCrWritable =
    D::CR_DBG_SLEEP | D::CR_DBG_STOP | D::CR_DBG_STANDBY | D::CR_TRACE_IOEN | D::CR_TRACE_MODE;
constexpr std::uint32_t kApb1Writable = D::APB1_FZ_DBG_TIM2_STOP | D::APB1_FZ_DBG_TIM3_STOP | D::APB1_FZ_DBG_TIM4_STOP |
                                        D::APB1_FZ_DBG_TIM5_STOP | D::APB1_FZ_DBG_RTC_STOP | D::APB1_FZ_DBG_WWDG_STOP |
                                        D::APB1_FZ_DBG_IWDG_STOP | D::APB1_FZ_DBG_I2C1_SMBUS_TIMEOUT |
                                        D::APB1_FZ_DBG_I2C2_SMBUS_TIMEOUT | D::APB1_FZ_DBG_I2C3_SMBUS_TIMEOUT;
constexpr std::uint32_t kApb2Writable =
    D::APB2_FZ_DBG_TIM1_STOP | D::APB2_FZ_DBG_TIM9_STOP | D::APB2_FZ_DBG_TIM10_STOP | D::APB2_FZ_DBG_TIM11_STOP;

// The debug component takes word accesses only.
constexpr Widths kW = Widths::Word;
constexpr DeclaredRegister kRegisters[] = {
    {.offset = D::IDCODE, .name = "IDCODE", .reset = D::kIdcode, .widths = kW},
    {.offset = D::CR, .name = "CR", .writable = kCrWritable, .widths = kW, .side_effects = true},
    {.offset = D::APB1_FZ, .name = "APB1_FZ", .writable = kApb1Writable, .widths = kW},
    {.offset = D::APB2_FZ, .name = "APB2_FZ", .writable = kApb2Writable, .widths = kW},
};

}  // namespace

Dbgmcu::Dbgmcu() : RegisterBlock("DBGMCU", kRegisters) { reset(); }

void Dbgmcu::reset() { reset_registers(); }

void Dbgmcu::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t now = store(r, value, mask);
    if (r.offset == CR && (now & CR_TRACE_IOEN) != 0) {
        unmodelled("the trace port pins (DBGMCU_CR TRACE_IOEN)");
    }
}

}  // namespace f401emu
