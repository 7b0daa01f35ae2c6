// The transmit and receive DMA request lines of a serial block (USART, SPI, I2C): the block
// works out each line's level after every change of its state, and the DMA controller is told
// a level only when it changes.
#pragma once

#include "sim/scheduler.h"

#include <functional>

namespace f401emu {

struct DmaRequestLines {
    using Fn = std::function<void(bool tx, bool level, Cycle when)>;

    bool tx = false;  // the levels last given
    bool rx = false;

    void update(bool tx_now, bool rx_now, Cycle when, const Fn& fn)
    {
        if (tx_now != tx) {
            tx = tx_now;
            if (fn) {
                fn(true, tx, when);
            }
        }
        if (rx_now != rx) {
            rx = rx_now;
            if (fn) {
                fn(false, rx, when);
            }
        }
    }
};

}  // namespace f401emu
