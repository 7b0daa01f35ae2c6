// The seam between an on-chip block and the pins: a block's output signal (a timer channel, a
// serial transmit line, a bus clock) and its input signals are named as the datasheet's
// alternate-function table names them ("TIM2_CH1", "USART2_TX", "SPI1_SCK", "I2C1_SDA"). The
// block publishes each level change of an output through the SignalOut it was given, at the
// moment it happens; it takes each level change of an input through its own method. The
// board connects the two through the GPIO ports' alternate-function matrix, so a block never
// knows which pin carries it.
#pragma once

#include "scheduler.h"

#include <functional>
#include <utility>

namespace f401emu {

// Where a block sends the level changes of one of its output signals (none: nothing listens).
class SignalOut {
public:
    using Fn = std::function<void(bool level, Cycle when)>;
    SignalOut() = default;
    void connect(Fn fn) { fn_ = std::move(fn); }
    bool connected() const { return static_cast<bool>(fn_); }
    void drive(bool level, Cycle when)
    {
        if (level != level_ || !driven_) {
            level_ = level;
            driven_ = true;
            if (fn_) {
                fn_(level, when);
            }
        }
    }
    bool level() const { return level_; }
    template <class Ar>
    void state(Ar& ar)
    {
        ar(level_, driven_);
    }

private:
    Fn fn_;
    bool level_ = false;
    bool driven_ = false;
};

}  // namespace f401emu
