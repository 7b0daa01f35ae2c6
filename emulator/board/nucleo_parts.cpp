#include "nucleo_parts.h"

namespace f401emu {

NucleoParts::NucleoParts(Pins& pins) : pins_(pins)
{
    pins_.set_board_pull_up(kB1, true);
    pins_.on_change([this](PinId pin, bool level, Cycle when) {
        if (pin != kLd2 || level == lit_) {
            return;
        }
        if (level) {
            ++switch_ons_;
            lit_since_ = when;
        } else {
            lit_time_ += when - lit_since_;
        }
        lit_ = level;
    });
}

void NucleoParts::press_button()
{
    if (!pressed_) {
        pressed_ = true;
        ++presses_;
        pins_.drive(kB1, false);
    }
}

void NucleoParts::release_button()
{
    if (pressed_) {
        pressed_ = false;
        pins_.drive(kB1, std::nullopt);
    }
}

}  // namespace f401emu
