// The MCU debug component (DBGMCU, 0xE0042000 on the external private peripheral bus): the
// device ID code, and the debug configuration and peripheral freeze registers. Without a
// debugger none of the freezes acts (they apply while the core is halted, and the board
// halts nothing but the whole simulation); the low-power debug bits are stored. Routing the
// trace pins (TRACE_IOEN) is not modelled.
#pragma once

#include "register_block.h"

namespace f401emu {

class Dbgmcu final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { IDCODE = 0x00, CR = 0x04, APB1_FZ = 0x08, APB2_FZ = 0x0C };

    // REV_ID 0x1001 (revision Z), DEV_ID 0x433 (STM32F401xD/E).
    static constexpr std::uint32_t kIdcode = 0x10016433;

    static constexpr std::uint32_t CR_DBG_SLEEP = 1u << 0;
    static constexpr std::uint32_t CR_DBG_STOP = 1u << 1;
    static constexpr std::uint32_t CR_DBG_STANDBY = 1u << 2;
    static constexpr std::uint32_t CR_TRACE_IOEN = 1u << 5;
    static constexpr std::uint32_t CR_TRACE_MODE = 0x3u << 6;

    static constexpr std::uint32_t APB1_FZ_DBG_TIM2_STOP = 1u << 0;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM3_STOP = 1u << 1;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM4_STOP = 1u << 2;
    static constexpr std::uint32_t APB1_FZ_DBG_TIM5_STOP = 1u << 3;
    static constexpr std::uint32_t APB1_FZ_DBG_RTC_STOP = 1u << 10;
    static constexpr std::uint32_t APB1_FZ_DBG_WWDG_STOP = 1u << 11;
    static constexpr std::uint32_t APB1_FZ_DBG_IWDG_STOP = 1u << 12;
    static constexpr std::uint32_t APB1_FZ_DBG_I2C1_SMBUS_TIMEOUT = 1u << 21;
    static constexpr std::uint32_t APB1_FZ_DBG_I2C2_SMBUS_TIMEOUT = 1u << 22;
    static constexpr std::uint32_t APB1_FZ_DBG_I2C3_SMBUS_TIMEOUT = 1u << 23;

    static constexpr std::uint32_t APB2_FZ_DBG_TIM1_STOP = 1u << 0;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM9_STOP = 1u << 16;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM10_STOP = 1u << 17;
    static constexpr std::uint32_t APB2_FZ_DBG_TIM11_STOP = 1u << 18;

    Dbgmcu();
    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
    }

protected:
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;
};

}  // namespace f401emu
