// Contracts between the CPU core, the peripheral models and the board that wires them: register
// accesses, interrupt lines and bus-master accesses.
#pragma once

#include <cstdint>
#include <string>

namespace f401emu {

// One memory-mapped register block. Offsets are bytes from the block's base; size is 1, 2 or 4
// (byte and half-word accesses are legal on this bus). A false result means no register lies
// at that offset: the board reports it as an unclaimed access.
class Peripheral {
public:
    virtual ~Peripheral() = default;
    virtual const char* name() const = 0;
    virtual void reset() = 0;
    virtual bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
};

// What the core asks of the board for every access outside flash, RAM and the core's own
// private peripheral bus (0xE0000000..). Same result convention as Peripheral.
class MmioHandler {
public:
    virtual ~MmioHandler() = default;
    virtual bool mmio_read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
    virtual bool mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) = 0;
    // True when reading addr has no side effect and its value changes only at scheduled
    // events or by writes (status flags, configuration), so a loop that only polls it may be
    // fast-forwarded to the next event. False for free-running counters such as TIMx->CNT.
    virtual bool mmio_read_is_stable(std::uint32_t addr) const = 0;
    // The value a read of a stable register (above) would give now, read without any effect
    // of an access of the program's: no report, no clock window, no trace. False when the
    // register is not stable, not readable at that width, or its block has no clock.
    virtual bool mmio_peek(std::uint32_t addr, unsigned size, std::uint32_t& value)
    {
        (void)addr;
        (void)size;
        (void)value;
        return false;
    }
    // Stores by the processor into the main flash: true when the board takes them (its flash
    // interface programs them, or flags the store as a sequence error); then flash_store()
    // gets each one, with the memory as it was before the store.
    virtual bool flash_store_routed() const { return false; }
    virtual void flash_store(std::uint32_t addr, unsigned size, std::uint32_t value)
    {
        (void)addr;
        (void)size;
        (void)value;
    }
    // True once after a write the block answered with a bus error (a wrong key sequence on a
    // key register): the core raises the BusFault a store to a device gets for it.
    virtual bool take_bus_error() { return false; }
    // An access the core answers no further because what lies there is not modelled (a debug
    // register with no debugger's behaviour to follow): `block` and `what` name it. The board
    // reports it as it reports an unmodelled feature (strict: the run stops); a read then
    // gives `value` 0. The default treats it as an unclaimed access.
    virtual bool mmio_unmodelled(std::uint32_t addr, unsigned size, bool write, std::uint32_t& value, const char* block,
                                 const std::string& what)
    {
        (void)block;
        (void)what;
        return write ? mmio_write(addr, size, value) : mmio_read(addr, size, value);
    }
};

// Device interrupt lines into the NVIC (n = 0..84, USART2 is 38). A peripheral drives its
// line's level; the NVIC latches a pending interrupt while the level is high, as on the device.
class InterruptLines {
public:
    virtual ~InterruptLines() = default;
    virtual void set_irq_level(int irq, bool level) = 0;
};

// Memory as a bus master (DMA) sees it: RAM, flash and the peripherals.
class BusMaster {
public:
    virtual ~BusMaster() = default;
    virtual bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) = 0;
    virtual bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) = 0;
};

}  // namespace f401emu
