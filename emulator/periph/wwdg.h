// Window watchdog (WWDG, 0x40002C00): a free-running 7-bit down-counter (T) clocked by
// PCLK1 / 4096 / 2^WDGTB. Once WDGA is set (only a reset clears it) the watchdog requests a
// system reset when T6 clears (T passes from 0x40 to 0x3F), when software writes T6 = 0, or
// when software reloads the counter while it is still above the window W. The early wake-up
// interrupt (EWI) sets EWIF when the counter reaches 0x40.
//
// As for the IWDG, the board's time stands still while a debugger holds it: the counter
// behaves as with DBGMCU_APB1_FZ DBG_WWDG_STOP set.
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/reset_cause.h"
#include "sim/time_units.h"

#include <cstdint>
#include <functional>

namespace f401emu {

class Wwdg final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { CR = 0x00, CFR = 0x04, SR = 0x08 };

    static constexpr Field CR_T{0, 7};
    static constexpr Field CR_T6 = bit(6);
    static constexpr Field CR_WDGA = bit(7);
    static constexpr Field CFR_W{0, 7};
    static constexpr Field CFR_WDGTB{7, 2};
    static constexpr Field CFR_EWI = bit(9);
    static constexpr Field SR_EWIF = bit(0);

    static constexpr std::uint32_t kCrReset = 0x7F;
    static constexpr std::uint32_t kCfrReset = 0x7F;
    static constexpr std::uint32_t kPclkPerTick = 4096;

    Wwdg(Scheduler& sched, ClockHz pclk1, IrqLine irq);

    void reset() override;
    // PCLK1 changed: the counter goes on at the new rate.
    void clock_changed();

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(clock_, base_cycles_, base_count_, event_);
    }

    // The counter's value now (CR's T bits read it).
    std::uint32_t counter();

    void on_reset_request(std::function<void(ResetCause)> fn) { reset_request_ = std::move(fn); }

protected:
    void clock_gate_will_change() override;
    void clock_changed_gate(bool on) override;

private:
    static const DeclaredRegister kRegisters[];

    std::uint32_t read_cr(std::uint32_t mask);
    void write_cr(std::uint32_t v, std::uint32_t mask);
    void write_cfr(std::uint32_t v, std::uint32_t mask);
    void write_sr(std::uint32_t v, std::uint32_t mask);
    std::uint64_t tick_hz() const;  // PCLK1 while clocked, else 0
    std::uint64_t divisor() const;  // PCLK1 cycles per tick
    // The counter counts down without end; T is its low 7 bits.
    std::uint64_t count_at(Cycle t) const;
    void rebase(std::uint64_t count);
    void schedule();
    void on_event(Cycle when);
    void request_reset();
    void update_irq();

    Scheduler& sched_;
    ClockHz pclk1_;
    IrqLine irq_;
    std::function<void(ResetCause)> reset_request_;

    ClockDomain clock_{0};
    std::uint64_t base_cycles_ = 0;  // PCLK1 cycles at the last tick boundary counted from
    std::uint64_t base_count_ = 0;   // the unbounded count then (T = count & 0x7F)
    Scheduler::Id event_ = 0;
};

}  // namespace f401emu
