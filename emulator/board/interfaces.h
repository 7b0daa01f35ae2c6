// Contracts between the CPU core, the peripheral models and the board that wires them.
// Time on the emulated board is one 64-bit count of 16 MHz HSI cycles since reset.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace f401emu {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = ~Cycle{0};
inline constexpr Cycle kHsiHz = 16'000'000;

// One queue of deadlines ordered by time (ties in posting order). The core runs the CPU up
// to next_deadline(), moves the clock with advance() and calls run_due().
class Scheduler {
public:
    using Id = std::uint64_t;

    Cycle now() const { return now_; }

    // Post fn to run at cycle `when` (at once on the next run_due() if `when` <= now()).
    Id post(Cycle when, std::function<void()> fn)
    {
        const Id id = next_id_++;
        queue_.emplace(Key{when, id}, std::move(fn));
        return id;
    }

    void cancel(Id id)
    {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (it->first.id == id) {
                queue_.erase(it);
                return;
            }
        }
    }

    Cycle next_deadline() const { return queue_.empty() ? kNever : queue_.begin()->first.when; }

    // The clock only moves forward.
    void advance(Cycle t)
    {
        if (t > now_) {
            now_ = t;
        }
    }

    // Runs every event due by now(), in order; events posted meanwhile for now() or earlier run too.
    void run_due()
    {
        while (!queue_.empty() && queue_.begin()->first.when <= now_) {
            auto node = queue_.extract(queue_.begin());
            node.mapped()();
        }
    }

private:
    struct Key {
        Cycle when;
        Id id;
        bool operator<(const Key& o) const { return when != o.when ? when < o.when : id < o.id; }
    };
    Cycle now_ = 0;
    Id next_id_ = 1;
    std::map<Key, std::function<void()>> queue_;
};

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

namespace f401emu {

// Events that models and the core report as they happen, for tests and the benchmark.
enum class TraceEvent : std::uint8_t {
    DmaTcif0Set,      // DMA2 stream 0 transfer complete: the sample-ready flag rises (arg: value moved)
    UsartDrWrite,     // a byte written to USART2->DR (arg: byte)
    UsartTcSet,       // USART2 transmission complete: the last frame left the line
    UsartTxFrame,     // a frame finished on the TX line (arg: byte)
    UsartRxByte,      // a frame received into DR (arg: byte)
    UsartOverrun,     // ORE set: a received byte was lost
    AdcConversionEnd, // ADC1 end of conversion (arg: 12-bit result)
    ExceptionEntry,   // arg: exception number (16 + IRQ for device interrupts)
    ExceptionReturn,  // arg: exception number
};

using TraceFn = std::function<void(TraceEvent, Cycle, std::uint32_t)>;

}  // namespace f401emu
