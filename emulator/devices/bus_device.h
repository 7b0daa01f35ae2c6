// The devices on the board's serial buses, as a bus controller sees them: an SPI device
// selected by its chip-select line and exchanging bytes most significant bit first, and an
// I2C device answering at its address with an acknowledge for each byte it takes.
#pragma once

#include "sim/scheduler.h"

#include <cstdint>
#include <string>

namespace f401emu {

class SpiDevice {
public:
    virtual ~SpiDevice() = default;
    virtual const std::string& name() const = 0;
    // The chip-select line went active (low) or inactive at `when`.
    virtual void select(bool active, Cycle when) = 0;
    // One byte in each direction while selected: `mosi` in, the byte on MISO out.
    virtual std::uint8_t exchange(std::uint8_t mosi, Cycle when) = 0;
    // SPI modes (CPOL << 1 | CPHA) the device samples correctly: a bit per mode.
    virtual unsigned modes() const { return 0b1001; }  // modes 0 and 3
    // Keeps what the device holds for the next run (a flash's array); empty when fine.
    virtual std::string save() { return {}; }
};

class I2cDevice {
public:
    virtual ~I2cDevice() = default;
    virtual const std::string& name() const = 0;
    // The 7-bit address (or the 10-bit one when ten_bit()).
    virtual std::uint16_t address() const = 0;
    virtual bool ten_bit() const { return false; }
    // Whether it answers at `address` (a device may take several, as a 24xx16's blocks do);
    // told which one the master used before start().
    virtual bool answers(std::uint16_t address) const { return address == this->address(); }
    virtual void addressed(std::uint16_t address) { (void)address; }
    // Addressed after a (repeated) start: true to acknowledge. A busy device does not.
    virtual bool start(bool read, Cycle when) = 0;
    // A byte written to the device: true to acknowledge it.
    virtual bool write(std::uint8_t byte, Cycle when) = 0;
    // The next byte the device puts on SDA for the master.
    virtual std::uint8_t read(Cycle when) = 0;
    // A stop condition ended the transfer.
    virtual void stop(Cycle when) = 0;
    virtual std::string save() { return {}; }
};

}  // namespace f401emu
