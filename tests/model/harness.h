// What the model tests share: a scheduler driven to a given cycle, interrupt lines that
// remember their levels, and register access by offset.
#pragma once

#include "sim/bus.h"
#include "sim/scheduler.h"
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace f401emu::test {

// Runs every event due up to and including cycle t, each at its own time, then sets the
// clock to t.
inline void run_until(Scheduler& s, Cycle t)
{
    while (s.next_deadline() <= t) {
        s.advance(s.next_deadline());
        s.run_due();
    }
    s.advance(t);
}

// As the CPU core drives the scheduler: it stops at block boundaries, so events run a few
// cycles after they were due. Models must still time what follows from the due cycle.
inline void run_late(Scheduler& s, Cycle t, Cycle lateness)
{
    while (s.next_deadline() <= t) {
        s.advance(s.next_deadline() + lateness);
        s.run_due();
    }
    s.advance(t);
}

class FakeIrqLines final : public InterruptLines {
public:
    void set_irq_level(int irq, bool level) override
    {
        if (level_[irq] != level) {
            changes.push_back({irq, level});
        }
        level_[irq] = level;
    }
    bool high(int irq) const
    {
        const auto it = level_.find(irq);
        return it != level_.end() && it->second;
    }
    std::vector<std::pair<int, bool>> changes;

private:
    std::map<int, bool> level_;
};

inline std::uint32_t rd(Peripheral& p, std::uint32_t offset, unsigned size = 4)
{
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(p.read(offset, size, v)) << p.name() << ": no register at offset 0x" << std::hex << offset;
    return v;
}

inline void wr(Peripheral& p, std::uint32_t offset, std::uint32_t value, unsigned size = 4)
{
    EXPECT_TRUE(p.write(offset, size, value)) << p.name() << ": no register at offset 0x" << std::hex << offset;
}

inline void set_bits(Peripheral& p, std::uint32_t offset, std::uint32_t bits) { wr(p, offset, rd(p, offset) | bits); }

// RAM at 0x20000000 and one peripheral block, as a DMA controller sees them.
class FakeBus final : public BusMaster {
public:
    static constexpr std::uint32_t kRam = 0x20000000;
    static constexpr std::uint32_t kRamSize = 0x1000;

    FakeBus() : ram(kRamSize, 0) {}

    bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override
    {
        if (addr >= kRam && addr + size <= kRam + kRamSize) {
            value = 0;
            for (unsigned i = 0; i < size; ++i) {
                value |= std::uint32_t{ram[addr - kRam + i]} << (8 * i);
            }
            return true;
        }
        if (periph != nullptr && addr >= periph_base && addr < periph_base + 0x400) {
            return periph->read(addr - periph_base, size, value);
        }
        return false;
    }
    bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override
    {
        if (addr >= kRam && addr + size <= kRam + kRamSize) {
            for (unsigned i = 0; i < size; ++i) {
                ram[addr - kRam + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            return true;
        }
        if (periph != nullptr && addr >= periph_base && addr < periph_base + 0x400) {
            return periph->write(addr - periph_base, size, value);
        }
        return false;
    }
    std::uint32_t ram16(std::uint32_t addr) const { return ram[addr - kRam] | (ram[addr - kRam + 1] << 8); }

    std::vector<std::uint8_t> ram;
    Peripheral* periph = nullptr;
    std::uint32_t periph_base = 0x40012000;
};

struct TraceRecord {
    TraceEvent event;
    Cycle when;
    std::uint32_t arg;
};

}  // namespace f401emu::test
