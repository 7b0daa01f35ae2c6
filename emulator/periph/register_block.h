// The common frame of every peripheral model: a block of 32-bit registers declared once in a
// table, as the reference manual lists them (offset, name, reset value, the bits a write
// stores, the bits cleared by writing 0, by writing 1 and by reading, the access widths the
// register takes).
//
// The block stores every declared register and serves the plain ones itself; a register
// with side effects (a data register, a status register computed from the model's state, a
// control bit that starts something) goes to the model's own handlers. An access reaches its
// register by the board's one byte-lane rule (sim/byte_lanes.h); a write changes, and has
// side effects on, the written lanes only.
#pragma once

#include "sim/bus.h"
#include "sim/byte_lanes.h"
#include "sim/scheduler.h"
#include "sim/state_archive.h"
#include "sim/trace.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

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

// The access sizes a register takes from the processor, as a set of byte counts.
enum class Widths : std::uint8_t {
    Any = 1 | 2 | 4,          // bytes, half-words and words (GPIO, RCC, PWR, FLASH)
    HalfWordAndWord = 2 | 4,  // timers, USART
    Word = 4,                 // ADC, DMA
};
inline constexpr bool accepts(Widths w, unsigned size) { return (static_cast<unsigned>(w) & size) != 0; }
const char* widths_text(Widths w);

class RegisterBlock;
struct DeclaredRegister;
// A register's own read and write behaviour, bound in its table entry (see reads / writes
// below): the read gets the byte lanes accessed and returns the whole register; the write gets
// the value placed on its lanes and the lanes' mask.
using RegisterReader = std::uint32_t (*)(RegisterBlock& block, const DeclaredRegister& r, std::uint32_t mask);
using RegisterWriter = void (*)(RegisterBlock& block, const DeclaredRegister& r, std::uint32_t value,
                                std::uint32_t mask);

struct DeclaredRegister {
    std::uint32_t offset;
    const char* name;
    std::uint32_t reset = 0;
    std::uint32_t writable = 0;       // bits a write stores (rw)
    std::uint32_t clear_by_0 = 0;     // rc_w0: a 0 written clears the bit, a 1 does nothing
    std::uint32_t clear_by_1 = 0;     // rc_w1: a 1 written clears the bit, a 0 does nothing
    std::uint32_t clear_by_read = 0;  // rc_r: a read clears the bit
    Widths widths = Widths::Any;
    bool side_effects = false;  // served by the model's read_register / write_register
    // A read of it changes something (clears or arms a flag, answers a request, is traced or
    // reported): a peek (RegisterBlock::peek) asks the model's peek_register instead.
    bool read_effects = false;
    // Behaviour bound to this register alone (reads<&Model::f>, writes<&Model::f>): used
    // before side_effects' virtual handlers, so a model needs no switch that must agree with
    // the table.
    RegisterReader on_read = nullptr;
    RegisterWriter on_write = nullptr;
};

namespace detail {
template <class T>
struct MemberOf;
template <class M, class R, class... A>
struct MemberOf<R (M::*)(A...)> {
    using type = M;
};
}  // namespace detail

// A model's member function as a register's bound read: `std::uint32_t read_dr(std::uint32_t
// mask)` (or `(const DeclaredRegister&, std::uint32_t mask)`), given in the table as
// `.on_read = reads<&Usart::read_dr>`.
template <auto F>
std::uint32_t reads(RegisterBlock& block, const DeclaredRegister& r, std::uint32_t mask)
{
    using M = typename detail::MemberOf<decltype(F)>::type;
    if constexpr (std::is_invocable_v<decltype(F), M&, const DeclaredRegister&, std::uint32_t>) {
        return (static_cast<M&>(block).*F)(r, mask);
    } else {
        (void)r;
        return (static_cast<M&>(block).*F)(mask);
    }
}
// A model's member function as a register's bound write: `void write_dr(std::uint32_t value,
// std::uint32_t mask)` (or with `const DeclaredRegister&` first), as `.on_write = writes<&Usart::write_dr>`.
template <auto F>
void writes(RegisterBlock& block, const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    using M = typename detail::MemberOf<decltype(F)>::type;
    if constexpr (std::is_invocable_v<decltype(F), M&, const DeclaredRegister&, std::uint32_t, std::uint32_t>) {
        (static_cast<M&>(block).*F)(r, value, mask);
    } else {
        (void)r;
        (static_cast<M&>(block).*F)(value, mask);
    }
}

class RegisterBlock : public Peripheral {
public:
    // The table is copied; offsets are word-aligned and unique.
    RegisterBlock(const char* name, std::span<const DeclaredRegister> registers);
    // Models hold references into their register storage.
    RegisterBlock(const RegisterBlock&) = delete;
    RegisterBlock& operator=(const RegisterBlock&) = delete;

    const char* name() const override { return name_; }

    // Misaligned accesses (a half-word at an odd offset, a word off a word boundary) and
    // offsets the table does not declare reach no register.
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) final
    {
        return read(register_at(offset), offset, size, value);
    }
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value) final
    {
        return write(register_at(offset), offset, size, value);
    }
    // The same, for a caller that has looked the register up already (r: register_at(offset)).
    bool read(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value);
    bool write(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t value);
    // The value a read would give, with none of a read's side effects (nothing armed, nothing
    // cleared); false where the model cannot tell it (see peek_register).
    bool peek(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value);

    // The declared register at this offset (any byte of it), or nullptr.
    const DeclaredRegister* register_at(std::uint32_t offset) const
    {
        const std::uint32_t word = offset / 4;
        return word < index_.size() && index_[word] != kNoRegister ? &registers_[index_[word]] : nullptr;
    }
    std::span<const DeclaredRegister> registers() const { return registers_; }
    // "USART2 SR" for a declared register, else the block and the offset ("USART2 +0x1C").
    std::string register_name(std::uint32_t offset) const;

    // True when reading the register at `offset` has no side effect and its value changes
    // only at scheduled events or by writes (see MmioHandler::mmio_read_is_stable).
    virtual bool read_is_stable(std::uint32_t offset) const
    {
        (void)offset;
        return true;
    }

    // The RCC enable bit of this block changed. A block without its clock holds still.
    // The registers' values and the clock gate, for a board's snapshot (see state_archive.h).
    template <class Ar>
    void block_state(Ar& ar)
    {
        ar(values_, clocked_, access_hooks_);
    }

    void set_clock_enabled(bool on);
    bool clock_enabled() const { return clocked_; }

    void set_trace(TraceFn fn) { trace_ = std::move(fn); }
    // Told once per distinct feature that the program uses and this model does not reproduce.
    void on_unmodelled(std::function<void(const std::string& what)> fn) { unmodelled_ = std::move(fn); }

protected:
    // Registers declared with side effects. `mask` holds the byte lanes accessed; a read
    // returns the whole register. The defaults serve the register as a plain one.
    virtual void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value);
    // What read_register would return for a register declared with read effects (or rc_r
    // bits), with none of them; false (the default) where the model cannot tell it so.
    virtual bool peek_register(const DeclaredRegister& r, std::uint32_t& value)
    {
        (void)r;
        (void)value;
        return false;
    }
    virtual void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    // Around a change of the RCC enable bit: before it (clock_enabled() still the old state)
    // and after it.
    virtual void clock_gate_will_change() {}
    virtual void clock_changed_gate(bool on) { (void)on; }
    // Around every access, plain registers included, once set_access_hooks(true): for a
    // model whose state is computed lazily from the cycle count.
    virtual void before_access() {}
    virtual void after_access() {}
    void set_access_hooks(bool on) { access_hooks_ = on; }

    // Every declared register to its reset value.
    void reset_registers();
    // read() and peek(): the register's value on the lanes accessed, by read_register; for a
    // peek, by peek_register where a read has effects.
    bool read_lanes(const DeclaredRegister* r, std::uint32_t offset, unsigned size, std::uint32_t& value, bool peek);
    // The stored value of a declared register.
    std::uint32_t& stored(std::uint32_t offset) { return values_[index_of(offset)]; }
    std::uint32_t stored(std::uint32_t offset) const { return values_[index_of(offset)]; }
    const DeclaredRegister& declared(std::uint32_t offset) const { return registers_[index_of(offset)]; }
    // A write on the lanes in `mask` applied to the stored value as the table declares it:
    // writable bits take the value, rc_w0 and rc_w1 bits clear as written. Returns the new value.
    std::uint32_t store(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);

    // The register's new value after a write of `value` on the lanes in `mask` to the bits in
    // `writable`; the other bits keep `old`.
    static std::uint32_t merge(std::uint32_t old, std::uint32_t value, std::uint32_t mask, std::uint32_t writable)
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
    static constexpr std::uint8_t kNoRegister = 0xFF;
    std::size_t index_of(std::uint32_t offset) const
    {
        const std::uint32_t word = offset / 4;
        if (word >= index_.size() || index_[word] == kNoRegister) {
            undeclared(offset);
        }
        return index_[word];
    }
    [[noreturn]] void undeclared(std::uint32_t offset) const;

    const char* name_;
    std::vector<DeclaredRegister> registers_;
    std::vector<std::uint32_t> values_;
    std::vector<std::uint8_t> index_;  // per word of the block: the register's table index
    bool clocked_ = true;
    bool access_hooks_ = false;
    TraceFn trace_;
    std::function<void(const std::string&)> unmodelled_;
};

}  // namespace f401emu
