#include "nvic.h"

#include "sim/byte_lanes.h"

#include <bit>

namespace f401emu {
namespace {

constexpr std::uint32_t kIctr = 0x004;
constexpr std::uint32_t kIser = 0x100;
constexpr std::uint32_t kIcer = 0x180;
constexpr std::uint32_t kIspr = 0x200;
constexpr std::uint32_t kIcpr = 0x280;
constexpr std::uint32_t kIabr = 0x300;
constexpr std::uint32_t kIpr = 0x400;
constexpr std::uint32_t kStir = 0xF00;
// 85 lines give three words of each bit register and 96 priority bytes (INTLINESNUM = 2).
constexpr unsigned kBitWords = 3;
constexpr unsigned kPriorityBytes = 96;
constexpr std::uint8_t kImplementedPriorityBits = 0xF0;

bool is_irq(int exc) { return exc >= Nvic::kFirstIrq && exc < Nvic::kExceptionCount; }

}  // namespace

Nvic::Nvic(std::function<void()> changed) : changed_(std::move(changed)) { clear(); }

void Nvic::reset()
{
    clear();
    notify();
}

void Nvic::clear()
{
    running_known_ = false;
    latched_ = {};
    active_ = {};
    enabled_ = {};
    for (int exc : {kNmi, kHardFault, kSvCall, kPendSv, kSysTick}) {
        enabled_.set(exc);
    }
    for (auto& p : prio_) {
        p = 0;
    }
    prigroup_ = 0;
    // Lines keep their levels: they belong to the devices, which reset themselves.
}

void Nvic::set_irq_level(int irq, bool high)
{
    if (irq < 0 || irq >= kIrqCount) {
        return;
    }
    const int exc = kFirstIrq + irq;
    if (level_.test(exc) == high) {
        return;
    }
    if (high) {
        level_.set(exc);
    } else {
        level_.clear(exc);
    }
    // A rising edge pends the interrupt, also while its handler runs: the handler is entered
    // once more after it returns. A line held high pends it again at the return (deactivate()).
    if (high) {
        latch(exc);
    }
    notify();
}

void Nvic::set_nmi_level(bool high)
{
    if (level_.test(kNmi) == high) {
        return;
    }
    if (high) {
        level_.set(kNmi);
        latch(kNmi);
    } else {
        level_.clear(kNmi);
    }
    notify();
}

bool Nvic::irq_level(int irq) const { return irq >= 0 && irq < kIrqCount && level_.test(kFirstIrq + irq); }

bool Nvic::pending(int exc) const
{
    if (exc <= 0 || exc >= kExceptionCount) {
        return false;
    }
    return latched_.test(exc) || (level_.test(exc) && !active_.test(exc));
}

void Nvic::set_pending(int exc)
{
    if (exc <= 0 || exc >= kExceptionCount) {
        return;
    }
    latch(exc);
    notify();
}

void Nvic::clear_pending(int exc)
{
    if (exc <= 0 || exc >= kExceptionCount) {
        return;
    }
    latched_.clear(exc);
    notify();
}

bool Nvic::active(int exc) const { return exc > 0 && exc < kExceptionCount && active_.test(exc); }

void Nvic::activate(int exc)
{
    latched_.clear(exc);
    active_.set(exc);
    notify();
}

void Nvic::deactivate(int exc)
{
    active_.clear(exc);
    if (level_.test(exc)) {
        latch(exc);
    }
    notify();
}

bool Nvic::enabled(int exc) const { return exc > 0 && exc < kExceptionCount && enabled_.test(exc); }

void Nvic::set_fault_enables(bool memmanage, bool busfault, bool usagefault)
{
    const bool want[3] = {memmanage, busfault, usagefault};
    for (int i = 0; i < 3; ++i) {
        if (want[i]) {
            enabled_.set(kMemManage + i);
        } else {
            enabled_.clear(kMemManage + i);
        }
    }
    notify();
}

int Nvic::priority(int exc) const
{
    switch (exc) {
    case kReset: return -3;
    case kNmi: return -2;
    case kHardFault: return -1;
    default: return (exc > 0 && exc < kExceptionCount) ? prio_[exc] : kThreadPriority;
    }
}

void Nvic::set_priority(int exc, std::uint8_t value)
{
    if (exc <= kHardFault || exc >= kExceptionCount) {
        return;
    }
    prio_[exc] = value & kImplementedPriorityBits;
    notify();
}

void Nvic::set_priority_grouping(unsigned prigroup)
{
    prigroup_ = prigroup & 7;
    notify();
}

int Nvic::group_priority(int prio) const
{
    if (prio < 0 || prio >= kThreadPriority) {
        return prio;
    }
    // PRIGROUP n splits the priority byte into group bits [7:n+1] and sub-priority bits [n:0].
    const int mask = (0xFF << (prigroup_ + 1)) & 0xFF;
    return prio & mask;
}

int Nvic::running_priority() const
{
    if (running_known_) {
        return running_;
    }
    int best = kThreadPriority;
    for (int w = 0; w < 2; ++w) {
        std::uint64_t bits = active_.w[w];
        while (bits != 0) {
            const int exc = w * 64 + std::countr_zero(bits);
            bits &= bits - 1;
            const int g = group_priority(priority(exc));
            if (g < best) {
                best = g;
            }
        }
    }
    running_ = best;
    running_known_ = true;
    return best;
}

int Nvic::highest_pending() const
{
    int best = 0;
    int best_prio = kThreadPriority + 1;
    for (int w = 0; w < 2; ++w) {
        std::uint64_t bits = (latched_.w[w] | (level_.w[w] & ~active_.w[w])) & enabled_.w[w];
        while (bits != 0) {
            const int exc = w * 64 + std::countr_zero(bits);
            bits &= bits - 1;
            const int p = priority(exc);
            if (p < best_prio) {  // ascending scan: ties keep the lower number
                best_prio = p;
                best = exc;
            }
        }
    }
    return best;
}

bool Nvic::any_irq_pending() const
{
    for (int exc = kFirstIrq; exc < kExceptionCount; ++exc) {
        if (pending(exc)) {
            return true;
        }
    }
    return false;
}

bool Nvic::nested() const
{
    const std::uint64_t lo = active_.w[0];
    const std::uint64_t hi = active_.w[1];
    return (lo & (lo - 1)) != 0 || (hi & (hi - 1)) != 0 || (lo != 0 && hi != 0);
}

std::uint32_t Nvic::irq_word(const Bits& b, unsigned word) const
{
    std::uint32_t v = 0;
    for (int bit = 0; bit < 32; ++bit) {
        const int exc = kFirstIrq + static_cast<int>(word * 32) + bit;
        if (is_irq(exc) && b.test(exc)) {
            v |= 1u << bit;
        }
    }
    return v;
}

bool Nvic::holds(std::uint32_t off)
{
    const auto in_bits = [&](std::uint32_t base) { return off >= base && off < base + 4 * kBitWords; };
    return (off >= kIctr && off < kIctr + 4) || in_bits(kIser) || in_bits(kIcer) || in_bits(kIspr) || in_bits(kIcpr) ||
           in_bits(kIabr) || (off >= kIpr && off < kIpr + kPriorityBytes) || (off >= kStir && off < kStir + 4);
}

bool Nvic::read(std::uint32_t off, unsigned size, std::uint32_t& value) const
{
    const auto lanes = ByteLanes::of(off, size);
    if (!holds(off) || !lanes) {
        return false;
    }
    const std::uint32_t word_off = lanes->word;
    std::uint32_t w = 0;
    if (word_off == kIctr) {
        w = kBitWords - 1;  // INTLINESNUM
    } else if (word_off >= kIpr && word_off < kIpr + kPriorityBytes) {
        for (unsigned i = 0; i < 4; ++i) {
            const int exc = kFirstIrq + static_cast<int>(word_off - kIpr + i);
            if (is_irq(exc)) {
                w |= std::uint32_t{prio_[exc]} << (8 * i);
            }
        }
    } else if (word_off == kStir) {
        w = 0;  // write-only
    } else {
        const unsigned word = (word_off & 0x7F) / 4;
        switch (word_off & ~0x7Fu) {
        case kIser:
        case kIcer: w = irq_word(enabled_, word); break;
        case kIspr:
        case kIcpr: {
            Bits p;
            for (int exc = kFirstIrq; exc < kExceptionCount; ++exc) {
                if (pending(exc)) {
                    p.set(exc);
                }
            }
            w = irq_word(p, word);
            break;
        }
        case kIabr: w = irq_word(active_, word); break;
        default: return false;
        }
    }
    value = lanes->extract(w);
    return true;
}

bool Nvic::write(std::uint32_t off, unsigned size, std::uint32_t value)
{
    const auto lanes = ByteLanes::of(off, size);
    if (!holds(off) || !lanes) {
        return false;
    }
    const std::uint32_t word_off = lanes->word;
    const std::uint32_t v = lanes->place(value);
    if (word_off == kIctr || (word_off >= kIabr && word_off < kIabr + 4 * kBitWords)) {
        return true;  // read-only: the write is ignored
    }
    if (word_off >= kIpr && word_off < kIpr + kPriorityBytes) {
        for (unsigned i = 0; i < 4; ++i) {
            const int exc = kFirstIrq + static_cast<int>(word_off - kIpr + i);
            if (lanes->covers(i) && is_irq(exc)) {
                prio_[exc] = static_cast<std::uint8_t>(v >> (8 * i)) & kImplementedPriorityBits;
            }
        }
        notify();
        return true;
    }
    if (word_off == kStir) {
        const int exc = kFirstIrq + static_cast<int>(v & 0x1FF);
        if (is_irq(exc)) {
            latch(exc);
        }
        notify();
        return true;
    }
    const unsigned word = (word_off & 0x7F) / 4;
    for (int bit = 0; bit < 32; ++bit) {
        if (!((v >> bit) & 1)) {
            continue;
        }
        const int exc = kFirstIrq + static_cast<int>(word * 32) + bit;
        if (!is_irq(exc)) {
            continue;
        }
        switch (word_off & ~0x7Fu) {
        case kIser: enabled_.set(exc); break;
        case kIcer: enabled_.clear(exc); break;
        case kIspr: latch(exc); break;
        case kIcpr: latched_.clear(exc); break;  // a line still high keeps it pending
        default: break;
        }
    }
    notify();
    return true;
}

}  // namespace f401emu
