// A core booted from one of the test images, with a fake peripheral at 0x40000000 that logs
// every access (its cycle and the program counter the core reports) and a trace of the
// exceptions taken. The core runs at its reset clock, 16 MHz, and the tests count time in
// its cycles: the fixture converts to and from the board's time units.
#pragma once

#include "core/cpu.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace coretest {

using f401emu::Cycle;

// Core cycles at 16 MHz from the board's time, and back.
inline Cycle cycles_of(Cycle t) { return f401emu::time_to_cycles(t, f401emu::kHsiHz); }
inline Cycle time_at(Cycle cycles) { return cycles == f401emu::kNever ? f401emu::kNever : f401emu::hsi_cycles(cycles); }

inline constexpr std::uint32_t kFakeBase = 0x40000000;
inline constexpr std::uint32_t kFakeSize = 0x100;

struct Access {
    std::uint32_t addr;
    unsigned size;
    bool write;
    std::uint32_t value;
    Cycle when;
    std::uint32_t pc;
};

// Registers at kFakeBase: plain storage unless a read function is set. Anything outside is
// unclaimed: in strict mode the run stops as the board stops it.
class FakePeripheral : public f401emu::MmioHandler {
public:
    FakePeripheral(f401emu::Scheduler& sched) : sched_(sched) {}
    void attach(f401emu::Cpu& cpu) { cpu_ = &cpu; }

    bool mmio_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override
    {
        if (!claims(addr)) {
            return unclaimed(addr, false);
        }
        value = read_fn ? read_fn(addr - kFakeBase) : regs[addr - kFakeBase];
        log.push_back({addr, size, false, value, cycles_of(sched_.now()), cpu_ ? cpu_->pc() : 0});
        return true;
    }
    bool mmio_write(std::uint32_t addr, unsigned size, std::uint32_t value) override
    {
        if (!claims(addr)) {
            return unclaimed(addr, true);
        }
        regs[addr - kFakeBase] = value;
        log.push_back({addr, size, true, value, cycles_of(sched_.now()), cpu_ ? cpu_->pc() : 0});
        if (on_write) {
            on_write(addr - kFakeBase, value);
        }
        return true;
    }
    bool mmio_read_is_stable(std::uint32_t addr) const override { return !unstable.count(addr - kFakeBase); }
    // What the board answers when the core asks a stable register's value again: not an
    // access of the program's, so not logged.
    bool mmio_peek(std::uint32_t addr, unsigned, std::uint32_t& value) override
    {
        if (!peekable || !claims(addr) || !mmio_read_is_stable(addr)) {
            return false;
        }
        ++peeks;
        value = read_fn ? read_fn(addr - kFakeBase) : regs[addr - kFakeBase];
        return true;
    }

    std::vector<Access> writes_to(std::uint32_t offset) const
    {
        std::vector<Access> out;
        for (const Access& a : log) {
            if (a.write && a.addr == kFakeBase + offset) {
                out.push_back(a);
            }
        }
        return out;
    }

    std::map<std::uint32_t, std::uint32_t> regs;
    std::function<std::uint32_t(std::uint32_t offset)> read_fn;
    std::function<void(std::uint32_t offset, std::uint32_t value)> on_write;
    std::set<std::uint32_t> unstable;  // offsets whose reads are not stable
    bool peekable = true;              // mmio_peek answers for stable registers
    int peeks = 0;
    std::vector<Access> log;
    std::vector<std::uint32_t> unclaimed_addrs;
    bool strict = true;

private:
    static bool claims(std::uint32_t addr) { return addr - kFakeBase < kFakeSize; }
    bool unclaimed(std::uint32_t addr, bool write)
    {
        unclaimed_addrs.push_back(addr);
        if (strict && cpu_ != nullptr) {
            cpu_->fail(f401emu::StopReason::StrictViolation, std::string("unclaimed ") + (write ? "write" : "read"));
        }
        return false;
    }

    f401emu::Scheduler& sched_;
    f401emu::Cpu* cpu_ = nullptr;
};

struct TraceRecord {
    f401emu::TraceEvent event;
    Cycle when;
    std::uint32_t exc;
};

class CoreTest : public ::testing::Test {
protected:
    CoreTest() { fake.attach(cpu); }

    void load(const std::string& image)
    {
        cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/" + image + ".elf");
        cpu.set_trace([this](f401emu::TraceEvent e, Cycle when, std::uint32_t arg) {
            trace.push_back({e, cycles_of(when), arg});
        });
    }
    std::uint32_t sym(const std::string& name) const
    {
        const auto s = cpu.symbol(name);
        if (!s) {
            ADD_FAILURE() << "no symbol " << name;
            return 0;
        }
        return s->addr;
    }
    std::uint32_t peek(const std::string& name, std::uint32_t offset = 0) const
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu.read_mem(sym(name) + offset, &v, 4)) << name;
        return v;
    }
    void poke(const std::string& name, std::uint32_t v) { ASSERT_TRUE(cpu.write_mem(sym(name), &v, 4)) << name; }
    std::uint32_t read_word(std::uint32_t addr) const
    {
        std::uint32_t v = 0;
        EXPECT_TRUE(cpu.read_mem(addr, &v, 4));
        return v;
    }
    f401emu::StopReason run_to(Cycle t) { return cpu.run_until(time_at(t)); }
    // The scheduler's time and events, in core cycles.
    Cycle now() const { return cycles_of(sched.now()); }
    f401emu::Scheduler::Id post(Cycle when, f401emu::EventFn fn) { return sched.post(time_at(when), std::move(fn)); }
    std::vector<TraceRecord> entries_of(std::uint32_t exc) const
    {
        std::vector<TraceRecord> out;
        for (const auto& r : trace) {
            if (r.event == f401emu::TraceEvent::ExceptionEntry && r.exc == exc) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Raises or lowers a device interrupt line at a given cycle, as a peripheral event does.
    void set_line_at(Cycle when, int irq, bool level)
    {
        post(when, [this, irq, level] { cpu.irq_lines().set_irq_level(irq, level); });
    }
    void poke_at(Cycle when, const std::string& name, std::uint32_t v)
    {
        const std::uint32_t addr = sym(name);
        post(when, [this, addr, v] { cpu.bus().bus_write(addr, 4, v); });
    }

    f401emu::Scheduler sched;
    FakePeripheral fake{sched};
    f401emu::Cpu cpu{sched, fake};
    std::vector<TraceRecord> trace;
};

}  // namespace coretest
