// The external interrupt/event controller (EXTI): 23 lines, each with a rising and a falling
// edge detector, a software trigger, an interrupt mask feeding the pending register and an
// event mask feeding the processor's event input. Lines 0..15 come from the pins SYSCFG's
// EXTICR selects; 16 PVD, 17 RTC alarm, 18 USB OTG FS wake-up, 21 RTC tamper and time stamp,
// 22 RTC wake-up come from those blocks (set_line); 19 and 20 have no source on this chip.
//
// As the block diagram draws it, an edge (or a software trigger) sets the pending bit only
// where the interrupt mask lets it through, and gives an event pulse only where the event
// mask does; the pending bits drive the NVIC lines until written with 1.
#pragma once

#include "register_block.h"
#include "sim/field.h"

#include <array>
#include <functional>

namespace f401emu {

class Exti final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        IMR = 0x00,
        EMR = 0x04,
        RTSR = 0x08,
        FTSR = 0x0C,
        SWIER = 0x10,
        PR = 0x14,
    };
    static constexpr unsigned kLines = 23;
    static constexpr Field kLineBits{0, kLines};

    // The NVIC line of each EXTI line (-1: none): EXTI0..4 on 6..10, EXTI9_5 on 23, EXTI15_10
    // on 40, PVD 1, RTC_Alarm 41, OTG_FS_WKUP 42, TAMP_STAMP 2, RTC_WKUP 3.
    static constexpr std::array<int, kLines> kIrqOfLine{6,  7,  8,  9,  10, 23, 23, 23, 23, 23, 40, 40,
                                                        40, 40, 40, 40, 1,  41, 42, -1, -1, 2,  3};

    Exti(const char* name, Scheduler& sched, InterruptLines* irqs);

    void reset() override;

    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(levels_, irq_level_);
    }

    // The level of a line's input changed (a pin through SYSCFG, or a block's line), at `when`.
    void set_line(int line, bool level, Cycle when);
    bool line_level(int line) const { return line >= 0 && line < static_cast<int>(kLines) && levels_[line]; }
    // Lines the masks let through to an interrupt or an event (IMR | EMR) with an edge enabled
    // or not: the lines whose edges matter.
    std::uint32_t watched_lines() const { return (stored(IMR) | stored(EMR)) & (stored(RTSR) | stored(FTSR)); }
    std::uint32_t pending() const { return stored(PR); }

    // An event pulse on the processor's event input (an edge on a line whose event mask is set).
    void on_event(std::function<void(Cycle when)> fn) { event_ = std::move(fn); }
    // A pending interrupt or an event: what wakes the chip from Stop mode.
    void on_wakeup(std::function<void(Cycle when)> fn) { wakeup_ = std::move(fn); }
    bool wakeup_pending() const { return (stored(PR) & stored(IMR)) != 0; }
    // A write to the masks or the edge selections (what the board watches may change).
    void on_configuration_changed(std::function<void()> fn) { configuration_changed_ = std::move(fn); }

private:
    static const std::array<DeclaredRegister, 6> kRegisters;

    void write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_swier(std::uint32_t value, std::uint32_t mask);
    void write_pr(std::uint32_t value, std::uint32_t mask);
    void trigger(std::uint32_t lines, Cycle when);
    void update_irqs();

    Scheduler& sched_;
    InterruptLines* irqs_;
    std::array<bool, kLines> levels_{};
    std::array<bool, 64> irq_level_{};
    std::function<void(Cycle)> event_;
    std::function<void(Cycle)> wakeup_;
    std::function<void()> configuration_changed_;
};

}  // namespace f401emu
