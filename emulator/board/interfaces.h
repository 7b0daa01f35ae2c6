// Contracts between the CPU core, the peripheral models and the board that wires them.
// Time on the emulated board is one 64-bit count of 16 MHz HSI cycles since reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace f401emu {

using Cycle = std::uint64_t;
inline constexpr Cycle kNever = ~Cycle{0};
inline constexpr Cycle kHsiHz = 16'000'000;

// A callable for the scheduler: a lambda's captures are kept inline when they fit (every
// model's events do), so posting an event allocates nothing; bigger ones go to the heap.
class EventFn {
public:
    EventFn() = default;
    template <class F, class D = std::decay_t<F>, class = std::enable_if_t<!std::is_same_v<D, EventFn>>>
    EventFn(F&& f)  // NOLINT: converts like std::function
    {
        if constexpr (sizeof(D) <= kInline && alignof(D) <= alignof(std::max_align_t) &&
                      std::is_nothrow_move_constructible_v<D>) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &inline_ops<D>;
        } else {
            *reinterpret_cast<D**>(buf_) = new D(std::forward<F>(f));
            ops_ = &heap_ops<D>;
        }
    }
    EventFn(EventFn&& o) noexcept : ops_(o.ops_)
    {
        if (ops_ != nullptr) {
            ops_->move(buf_, o.buf_);
            o.ops_ = nullptr;
        }
    }
    EventFn& operator=(EventFn&& o) noexcept
    {
        if (this != &o) {
            reset();
            ops_ = o.ops_;
            if (ops_ != nullptr) {
                ops_->move(buf_, o.buf_);
                o.ops_ = nullptr;
            }
        }
        return *this;
    }
    EventFn(const EventFn&) = delete;
    EventFn& operator=(const EventFn&) = delete;
    ~EventFn() { reset(); }

    explicit operator bool() const { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

private:
    static constexpr std::size_t kInline = 48;
    struct Ops {
        void (*call)(void*);
        void (*move)(void* to, void* from);  // leaves `from` destroyed
        void (*destroy)(void*);
    };
    template <class D>
    static constexpr Ops inline_ops = {
        [](void* p) { (*static_cast<D*>(p))(); },
        [](void* to, void* from) {
            ::new (to) D(std::move(*static_cast<D*>(from)));
            static_cast<D*>(from)->~D();
        },
        [](void* p) { static_cast<D*>(p)->~D(); },
    };
    template <class D>
    static constexpr Ops heap_ops = {
        [](void* p) { (**static_cast<D**>(p))(); },
        [](void* to, void* from) { *static_cast<D**>(to) = *static_cast<D**>(from); },
        [](void* p) { delete *static_cast<D**>(p); },
    };
    void reset()
    {
        if (ops_ != nullptr) {
            ops_->destroy(buf_);
            ops_ = nullptr;
        }
    }

    alignas(std::max_align_t) unsigned char buf_[kInline];
    const Ops* ops_ = nullptr;
};

// One queue of deadlines ordered by time (ties in posting order). The core runs the CPU up
// to next_deadline(), moves the clock with advance() and calls run_due().
//
// A binary heap in one vector: the models post and cancel an event for nearly every frame,
// timer period and DMA request, so a node-based queue would allocate on each of them. The
// order is total (time, then posting order), so the heap runs events exactly in queue order.
class Scheduler {
public:
    using Id = std::uint64_t;

    Cycle now() const { return now_; }

    // Post fn to run at cycle `when` (at once on the next run_due() if `when` <= now()).
    Id post(Cycle when, EventFn fn)
    {
        const Id id = next_id_++;
        heap_.push_back(Entry{when, id, std::move(fn)});
        sift_up(heap_.size() - 1);
        return id;
    }

    void cancel(Id id)
    {
        for (std::size_t i = 0; i < heap_.size(); ++i) {
            if (heap_[i].id == id) {
                remove_at(i);
                return;
            }
        }
    }

    Cycle next_deadline() const { return heap_.empty() ? kNever : heap_.front().when; }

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
        while (!heap_.empty() && heap_.front().when <= now_) {
            EventFn fn = std::move(heap_.front().fn);
            remove_at(0);
            fn();
        }
    }

private:
    struct Entry {
        Cycle when;
        Id id;
        EventFn fn;
        bool before(const Entry& o) const { return when != o.when ? when < o.when : id < o.id; }
    };

    void remove_at(std::size_t i)
    {
        const std::size_t last = heap_.size() - 1;
        if (i != last) {
            heap_[i] = std::move(heap_[last]);
            heap_.pop_back();
            sift_down(i);
            sift_up(i);
        } else {
            heap_.pop_back();
        }
    }
    void sift_up(std::size_t i)
    {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!heap_[i].before(heap_[parent])) {
                break;
            }
            std::swap(heap_[i], heap_[parent]);
            i = parent;
        }
    }
    void sift_down(std::size_t i)
    {
        const std::size_t n = heap_.size();
        for (;;) {
            std::size_t best = i;
            const std::size_t l = 2 * i + 1;
            const std::size_t r = l + 1;
            if (l < n && heap_[l].before(heap_[best])) {
                best = l;
            }
            if (r < n && heap_[r].before(heap_[best])) {
                best = r;
            }
            if (best == i) {
                return;
            }
            std::swap(heap_[i], heap_[best]);
            i = best;
        }
    }

    Cycle now_ = 0;
    Id next_id_ = 1;
    std::vector<Entry> heap_;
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
    // The signal trace's events. Frame starts carry the frame's bits (see FrameStart).
    UsartTxFrameStart, // USART2 starts shifting a data frame out on TX (arg: FrameStart::pack)
    RxFrameStart,      // a frame for USART2 starts on the RX line, PA3 (arg: FrameStart::pack)
    DmaTcif0Cleared,   // the firmware cleared TCIF0 through DMA2->LIFCR
    AdcEoc,            // ADC1 EOC changed (arg: the new level)
    AdcDrRead,         // ADC1->DR read by the bus, CPU or DMA (arg: value read)
    GpioOdrChanged,    // a write to GPIOx->ODR or BSRR (arg: the new ODR); only GPIOA on this board
    Tim2OcRef,         // OCxREF of TIMn changed, n = 2 to 5 in order (arg: channel 1..4 << 1 | level)
    Tim3OcRef,
    Tim4OcRef,
    Tim5OcRef,
    Tim2CntRead,       // TIMn->CNT read by the bus, n = 2 to 5 in order (arg: value read)
    Tim3CntRead,
    Tim4CntRead,
    Tim5CntRead,
    IdleStart,         // the idle fast-forward found the program polling with nothing to do, since `when`
    IdleEnd,           // ... and lets it run again at `when` (announced when the jump is made)
};

// A serial frame as the trace announces it at its start: the data (8 or 9 bits), how many
// data bits follow the start bit, and the length of one bit in 1/16 cycle. The stop bits need
// no announcement: the line stays high after the last data bit until the next start bit.
struct FrameStart {
    std::uint16_t data;
    unsigned data_bits;   // 8 or 9
    std::uint32_t bit_x16;  // bit time, 1/16 cycle units (< 2^22)

    static std::uint32_t pack(std::uint16_t data, unsigned data_bits, std::uint64_t bit_x16)
    {
        const std::uint64_t bit = bit_x16 < (1u << 22) ? bit_x16 : (1u << 22) - 1;
        return (data & 0x1FFu) | (data_bits == 9 ? 1u << 9 : 0u) | static_cast<std::uint32_t>(bit << 10);
    }
    static FrameStart unpack(std::uint32_t arg)
    {
        return {static_cast<std::uint16_t>(arg & 0x1FFu), (arg & (1u << 9)) != 0 ? 9u : 8u, arg >> 10};
    }
};

using TraceFn = std::function<void(TraceEvent, Cycle, std::uint32_t)>;

}  // namespace f401emu
