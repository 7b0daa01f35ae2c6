// The Nucleo-F401RE's own parts around the chip: the green user LED LD2 on PA5 (lit while the
// pin is high) and the blue user button B1 on PC13, which closes the line to ground while
// pressed; a 4.7 kOhm resistor on the board pulls the line up otherwise, so PC13 reads 1 with
// the button released whatever PUPDR says.
#pragma once

#include "pins.h"

#include <cstdint>

namespace f401emu {

class NucleoParts {
public:
    static constexpr PinId kLd2{kPortA, 5};
    static constexpr PinId kB1{kPortC, 13};

    explicit NucleoParts(Pins& pins);

    void press_button();
    void release_button();
    bool button_pressed() const { return pressed_; }
    std::uint64_t button_presses() const { return presses_; }

    bool led_lit() const { return lit_; }
    // Times LD2 went on, and how long it has been lit in all up to `now`.
    std::uint64_t led_switch_ons() const { return switch_ons_; }
    Cycle led_lit_time(Cycle now) const { return lit_time_ + (lit_ ? now - lit_since_ : 0); }

    template <class Ar>
    void state(Ar& ar)
    {
        ar(pressed_, presses_, lit_, switch_ons_, lit_since_, lit_time_);
    }

private:
    Pins& pins_;
    bool pressed_ = false;
    std::uint64_t presses_ = 0;
    bool lit_ = false;
    std::uint64_t switch_ons_ = 0;
    Cycle lit_since_ = 0;
    Cycle lit_time_ = 0;
};

}  // namespace f401emu
