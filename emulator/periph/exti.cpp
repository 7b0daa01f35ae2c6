#include "exti.h"

namespace f401emu {

using X = Exti;

// The EXTI registers take words only; every register holds bits 22..0, one per line.
const std::array<DeclaredRegister, 6> Exti::kRegisters{{
    {.offset = X::IMR,
     .name = "IMR",
     .writable = X::kLineBits,
     .widths = Widths::Word,
     .on_write = writes<&X::write_config>},
    {.offset = X::EMR,
     .name = "EMR",
     .writable = X::kLineBits,
     .widths = Widths::Word,
     .on_write = writes<&X::write_config>},
    {.offset = X::RTSR,
     .name = "RTSR",
     .writable = X::kLineBits,
     .widths = Widths::Word,
     .on_write = writes<&X::write_config>},
    {.offset = X::FTSR,
     .name = "FTSR",
     .writable = X::kLineBits,
     .widths = Widths::Word,
     .on_write = writes<&X::write_config>},
    {.offset = X::SWIER, .name = "SWIER", .widths = Widths::Word, .on_write = writes<&X::write_swier>},
    {.offset = X::PR,
     .name = "PR",
     .clear_by_1 = X::kLineBits,
     .widths = Widths::Word,
     .on_write = writes<&X::write_pr>},
}};

Exti::Exti(const char* name, Scheduler& sched, InterruptLines* irqs)
    : RegisterBlock(name, kRegisters), sched_(sched), irqs_(irqs)
{
    reset();
}

void Exti::reset()
{
    reset_registers();
    update_irqs();
}

void Exti::set_line(int line, bool level, Cycle when)
{
    if (line < 0 || line >= static_cast<int>(kLines) || levels_[line] == level) {
        return;
    }
    levels_[line] = level;
    const std::uint32_t b = bit(static_cast<unsigned>(line)).mask();
    if ((stored(level ? RTSR : FTSR) & b) != 0) {
        trigger(b, when);
    }
}

void Exti::trigger(std::uint32_t lines, Cycle when)
{
    const std::uint32_t to_pending = lines & stored(IMR);
    const std::uint32_t to_event = lines & stored(EMR);
    if (to_pending != 0) {
        stored(PR) |= to_pending;
        update_irqs();
    }
    if (to_event != 0 && event_) {
        event_(when);
    }
    if ((to_pending | to_event) != 0 && wakeup_) {
        wakeup_(when);
    }
}

void Exti::write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    store(r, value, mask);
    if (configuration_changed_) {
        configuration_changed_();
    }
}

// Writing 1 where SWIER holds 0 triggers the line as an edge would; SWIER keeps the 1 until
// the pending bit is cleared.
void Exti::write_swier(std::uint32_t value, std::uint32_t mask)
{
    const std::uint32_t rising = value & mask & kLineBits & ~stored(SWIER);
    stored(SWIER) |= rising;
    if (rising != 0) {
        trigger(rising, sched_.now());
    }
}

void Exti::write_pr(std::uint32_t value, std::uint32_t mask)
{
    store(declared(PR), value, mask);
    stored(SWIER) &= ~(value & mask & kLineBits);
    update_irqs();
}

void Exti::update_irqs()
{
    std::array<bool, 64> level{};
    for (unsigned line = 0; line < kLines; ++line) {
        if (kIrqOfLine[line] >= 0 && (stored(PR) & bit(line).mask()) != 0) {
            level[static_cast<std::size_t>(kIrqOfLine[line])] = true;
        }
    }
    for (unsigned line = 0; line < kLines; ++line) {
        const int irq = kIrqOfLine[line];
        if (irq >= 0 && level[irq] != irq_level_[irq]) {
            irq_level_[irq] = level[irq];
            if (irqs_ != nullptr) {
                irqs_->set_irq_level(irq, level[irq]);
            }
        }
    }
}

}  // namespace f401emu
