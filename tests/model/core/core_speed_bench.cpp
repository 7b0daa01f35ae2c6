// Speed of the core in simulated seconds per wall second: an idle main loop under a 1 kHz
// SysTick, and a CPU kept busy. Prints figures; sets no pass mark.
#include "core/cpu.h"
#include "sim/time_units.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

class NoPeripherals : public f401emu::MmioHandler {
public:
    bool mmio_read(std::uint32_t, unsigned, std::uint32_t& v) override
    {
        v = 0;
        return false;
    }
    bool mmio_write(std::uint32_t, unsigned, std::uint32_t) override { return false; }
    bool mmio_read_is_stable(std::uint32_t) const override { return true; }
};

void measure(const char* what, std::uint32_t scenario, double seconds)
{
    f401emu::Scheduler sched;
    NoPeripherals none;
    f401emu::Cpu cpu(sched, none);
    cpu.load_elf(std::string(CORE_TEST_IMAGES) + "/bench.elf");
    const std::uint32_t addr = cpu.symbol("scenario")->addr;
    cpu.write_mem(addr, &scenario, 4);
    const auto t0 = std::chrono::steady_clock::now();
    const f401emu::Cycle limit = f401emu::from_seconds(seconds);
    // In 10 ms steps, as a paced front end would call it.
    for (f401emu::Cycle t = 0; t < limit;) {
        t = std::min(limit, t + f401emu::from_ms(10));
        if (cpu.run_until(t) != f401emu::StopReason::Deadline) {
            std::fprintf(stderr, "%s: run failed: %s\n", what, cpu.failure().c_str());
            std::exit(1);
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::uint32_t ms = 0;
    cpu.read_mem(cpu.symbol("ms")->addr, &ms, 4);
    const auto& s = cpu.stats();
    std::printf(
        "%-34s %8.1f simulated s per wall s  (%.0f s simulated in %.3f s; %llu instructions, "
        "%.1f%% idle, %u ticks, %.1f M instructions per wall s)\n",
        what, seconds / wall, seconds, wall, static_cast<unsigned long long>(s.instructions),
        100.0 * static_cast<double>(s.idle_cycles) / static_cast<double>(limit), ms,
        static_cast<double>(s.instructions) / wall / 1e6);
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    measure("idle main loop, 1 kHz SysTick", 1, seconds);
    measure("busy main loop, 1 kHz SysTick", 2, seconds / 20);
    return 0;
}
