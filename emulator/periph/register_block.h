// The common frame of every peripheral model: a block of 32-bit registers on a bus that also
// takes byte and half-word accesses. An access of `size` bytes at `offset` reaches the
// register at offset & ~3 with a lane mask (0x000000FF for the byte at +0, 0xFFFF0000 for
// the half-word at +2, ...); a write changes, and has side effects on, the written lanes only.
#pragma once

#include "sim/bus.h"
#include "sim/scheduler.h"
#include "sim/trace.h"

#include <cstdint>
#include <functional>
#include <string>

namespace f401emu {

// Frequency of a clock a model runs from, in Hz, as the RCC derives it at the moment.
using ClockHz = std::function<std::uint64_t()>;

// A model's view of the device interrupt line it drives (none: irq < 0 or lines null).
struct IrqLine {
    InterruptLines* lines = nullptr;
    int irq = -1;
    void set(bool level) const
    {
        if (lines != nullptr && irq >= 0) {
            lines->set_irq_level(irq, level);
        }
    }
};

class RegisterBlock : public Peripheral {
public:
    explicit RegisterBlock(const char* name) : name_(name) {}

    const char* name() const override { return name_; }

    // Misaligned accesses (a half-word at an odd offset, a word off a word boundary) reach no
    // register.
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) final;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) final;

    // True when reading the register at `offset` has no side effect and its value changes
    // only at scheduled events or by writes (see MmioHandler::mmio_read_is_stable).
    virtual bool read_is_stable(std::uint32_t offset) const
    {
        (void)offset;
        return true;
    }

    // The RCC enable bit of this block changed. A block without its clock holds still.
    void set_clock_enabled(bool on);
    bool clock_enabled() const { return clocked_; }

    void set_trace(TraceFn fn) { trace_ = std::move(fn); }
    // Told once per distinct feature that the program uses and this model does not reproduce.
    void on_unmodelled(std::function<void(const std::string& what)> fn) { unmodelled_ = std::move(fn); }

protected:
    // `mask` holds the byte lanes accessed; a read returns the whole register.
    virtual bool read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value) = 0;
    virtual bool write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) = 0;
    // Around a change of the RCC enable bit: before it (clock_enabled() still the old state)
    // and after it.
    virtual void clock_gate_will_change() {}
    virtual void clock_changed_gate(bool on) { (void)on; }

    // The register's new value after a write of `value` on the lanes in `mask` to the bits in
    // `writable`; the other bits keep `old`.
    static std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask,
                               std::uint32_t writable)
    {
        const std::uint32_t m = mask & writable;
        return (old & ~m) | (value & m);
    }

    bool tracing() const { return static_cast<bool>(trace_); }
    void trace(TraceEvent ev, Cycle when, std::uint32_t arg) const
    {
        if (trace_) {
            trace_(ev, when, arg);
        }
    }
    void unmodelled(const std::string& what) const
    {
        if (unmodelled_) {
            unmodelled_(what);
        }
    }

private:
    const char* name_;
    bool clocked_ = true;
    TraceFn trace_;
    std::function<void(const std::string&)> unmodelled_;
};

}  // namespace f401emu
