// The nested vectored interrupt controller's state for every exception of the STM32F401:
// pending, active and enable bits, priorities with 4 implemented bits, the priority grouping,
// and the level-sensitive device interrupt lines; plus its register block at 0xE000E000.
//
// Exception numbers: 1 Reset, 2 NMI, 3 HardFault, 4 MemManage, 5 BusFault, 6 UsageFault,
// 11 SVCall, 12 DebugMonitor, 14 PendSV, 15 SysTick, 16 + n device interrupt n (0..84).
#pragma once

#include <cstdint>
#include <functional>

namespace f401emu {

class Nvic {
public:
    static constexpr int kIrqCount = 85;
    static constexpr int kExceptionCount = 16 + kIrqCount;
    static constexpr int kThreadPriority = 256;  // execution priority when nothing is active

    enum : int {
        kReset = 1,
        kNmi = 2,
        kHardFault = 3,
        kMemManage = 4,
        kBusFault = 5,
        kUsageFault = 6,
        kSvCall = 11,
        kDebugMonitor = 12,
        kPendSv = 14,
        kSysTick = 15,
        kFirstIrq = 16,
    };

    // `changed` runs after anything that may change which exception would be taken next.
    explicit Nvic(std::function<void()> changed = {});
    void reset();

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        ar(latched_, active_, enabled_, level_, prio_, prigroup_, pend_count_, running_, running_known_);
    }

    // A device drives its line; while the line is high and the interrupt is not active, the
    // interrupt is pending, and a rising edge pends it even while it is active. A pending
    // state once latched stays until taken or cleared.
    void set_irq_level(int irq, bool high);
    // The NMI input, a level as the device lines are: pending while high and not active.
    void set_nmi_level(bool high);
    bool irq_level(int irq) const;

    bool pending(int exc) const;
    void set_pending(int exc);
    void clear_pending(int exc);
    bool active(int exc) const;
    // Exception entry: the pending state becomes active.
    void activate(int exc);
    // Exception return: inactive again; a device line still high pends it again.
    void deactivate(int exc);
    bool enabled(int exc) const;
    void set_fault_enables(bool memmanage, bool busfault, bool usagefault);

    // -3 (Reset), -2 (NMI), -1 (HardFault), else the 8-bit priority (low 4 bits read as 0).
    int priority(int exc) const;
    void set_priority(int exc, std::uint8_t value);
    unsigned priority_grouping() const { return prigroup_; }
    void set_priority_grouping(unsigned prigroup);
    // The pre-emption (group) part of a priority under the current grouping.
    int group_priority(int prio) const;

    // The priority of the most urgent active exception, or kThreadPriority.
    int running_priority() const;
    // The pending and enabled exception that would be taken first (0 if none): the lowest
    // priority value, then the lowest exception number.
    int highest_pending() const;
    bool any_irq_pending() const;
    bool nested() const;  // more than one exception active
    // How many times an exception has entered the pending state (for SCR.SEVONPEND).
    std::uint64_t pend_count() const { return pend_count_; }

    // Register block, offsets from 0xE000E000: ICTR, ISER, ICER, ISPR, ICPR, IABR, IPR, STIR.
    // False for an offset the block does not hold (reported as unclaimed).
    bool read(std::uint32_t offset, unsigned size, std::uint32_t& value) const;
    bool write(std::uint32_t offset, unsigned size, std::uint32_t value);
    static bool holds(std::uint32_t offset);

private:
    struct Bits {
        std::uint64_t w[2] = {0, 0};
        bool test(int n) const { return (w[n >> 6] >> (n & 63)) & 1; }
        void set(int n) { w[n >> 6] |= std::uint64_t{1} << (n & 63); }
        void clear(int n) { w[n >> 6] &= ~(std::uint64_t{1} << (n & 63)); }
    };
    void clear();
    void latch(int exc)
    {
        if (!latched_.test(exc)) {
            latched_.set(exc);
            ++pend_count_;
        }
    }
    std::uint32_t irq_word(const Bits& b, unsigned word) const;
    void notify() const
    {
        running_known_ = false;
        if (changed_) {
            changed_();
        }
    }

    std::function<void()> changed_;
    Bits latched_;
    Bits active_;
    Bits enabled_;  // device interrupts and the system exceptions that can be taken
    Bits level_;    // device lines, at exception numbers
    std::uint8_t prio_[kExceptionCount] = {};
    unsigned prigroup_ = 0;
    std::uint64_t pend_count_ = 0;
    // running_priority(), kept until the next change (every change of the active bits, the
    // priorities or the grouping notifies).
    mutable int running_ = kThreadPriority;
    mutable bool running_known_ = false;
};

}  // namespace f401emu
