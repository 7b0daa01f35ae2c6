// The emulated Nucleo-F401RE: the core, every peripheral model at its address, the wiring
// between them (TIM4 CC4 -> ADC1 trigger, ADC1 -> DMA2 stream 0 request, RCC clock gates),
// the serial line on USART2 and the analogue input on PA0. One object serves the
// command-line program, the system tests and the benchmark.
#pragma once

#include "../core/cpu.h"
#include "access_report.h"
#include "pins.h"
#include "sim/bus.h"
#include "sim/reset_cause.h"
#include "sim/scheduler.h"
#include "sim/time_units.h"
#include "sim/trace.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

enum class ClockFault { None, HsiNotReady, ClockSwitchFails };

struct BoardOptions {
    bool strict = true;  // an unclaimed access stops the run
    ClockFault fault = ClockFault::None;
    double vref = 3.3;  // VREF+ in volts
    // The 96-bit unique device ID at 0x1FFF7A10 (three words, that address first); all zero:
    // the board's default ID.
    std::array<std::uint32_t, 3> unique_id{};
    // The clock on OSC_IN (the ST-LINK's MCO, 8 MHz), or a crystal; hz 0: no HSE at all.
    std::uint64_t hse_hz = 8'000'000;
    bool hse_crystal = false;
    // A file that keeps what the firmware erased and programmed in the flash across runs
    // (see board/flash_store.h); empty: the flash starts as the image leaves it.
    std::string flash_store{};
    bool flash_store_read_only = false;  // a second board of the same run (the history's) only reads it
};

class Usart;
class GeneralPurposeTimer;
class Adc;
class DmaController;
class Rcc;
class Gpio;
class PeripheralSet;

// The whole board at one instruction boundary between two runs: the processor, SRAM, every
// model's registers and internal state, the scheduler's queue, the serial line. It goes back
// only into the board it was taken from (the queued events point at that board's models).
struct BoardSnapshot {
    const void* owner = nullptr;
    Cycle at = 0;
    Cpu::SavedState cpu;
    Scheduler::Saved events;
    std::vector<std::uint8_t> peripherals;
    // Roughly what it holds in memory.
    std::size_t bytes() const { return sizeof *this + cpu.bytes() + peripherals.size() + events.events.size() * 80; }
};

class Board {
public:
    explicit Board(BoardOptions opts = {});
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Loads the image and resets the board. Throws std::runtime_error with a clear message.
    void load_elf(const std::string& path);
    // Every peripheral to its reset values, then the processor from the vector table. Time
    // goes on from where it stands; bytes still queued for the receiver stay queued.
    void reset();
    // A system reset as the chip's reset controller makes it (RM0368 6.1.2): every peripheral
    // to its reset value but the backup domain (the RTC, its backup registers, RCC_BDCR) and
    // RCC_CSR's reset flags, which gain the cause's flag; SRAM keeps what it holds; the core
    // as at reset (registers, both stack pointers, exception state, NVIC, SCB, SysTick) and
    // restarted from the vector table (SP from word 0, PC from word 1). Inside a run (a model's
    // event, the firmware's AIRCR store) it happens once the core stands between instructions.
    // The firmware's own requests (AIRCR.SYSRESETREQ, IWDG, WWDG) come here by themselves.
    void system_reset(ResetCause cause);
    // Called after each system reset, with its cause and time.
    void on_system_reset(std::function<void(ResetCause, Cycle)> fn);
    // System resets so far, by cause (ResetCause's order).
    std::uint64_t resets(ResetCause cause) const;

    // Saves the whole board, or puts it back as it was saved. Only between runs; restore()
    // takes only a snapshot of this board. Both throw std::logic_error when the state cannot
    // be taken or put back exactly (an event that cannot be copied, the flash rewritten
    // since), and the board is then to be thrown away if restore() had begun.
    BoardSnapshot save() const;
    void restore(const BoardSnapshot& snap);

    // Runs until simulated time `until` (sim/time_units.h) or until the run fails.
    StopReason run_until(Cycle until);
    StopReason run_for_seconds(double s) { return run_until(now() + from_seconds(s)); }
    Cycle now() const;
    const std::string& failure() const;

    // Serial line. on_tx gets every frame the board sends, when its stop bit ends.
    void on_tx(std::function<void(std::uint8_t byte, Cycle when)> fn);
    // Bytes for the board's receiver, framed back to back at the line rate that USART2->BRR
    // sets (10 bit times each), starting now or after the bytes already queued. Until the
    // image has enabled USART2's receiver and routed PA3 to it, the bytes wait on the line.
    void queue_rx(std::string_view bytes);
    // Queue bytes to start arriving at a given simulated time (or later, behind queued bytes).
    void queue_rx_at(Cycle when, std::string_view bytes);
    std::size_t rx_pending() const;  // bytes queued but not yet received
    std::uint64_t bytes_sent() const;
    std::uint64_t bytes_received() const;

    // Voltage on PA0 as a function of simulated time, sampled at the end of the sampling phase.
    void set_analog_source(std::function<double(Cycle)> volts);
    // A voltage on any pin (PA0 included): what the ADC converts there and, through the
    // Schmitt trigger, what IDR and EXTI see (see board/pins.h).
    void set_pin_source(PinId pin, PinSource source);
    // A digital level driven onto a pin (nullopt: released), as a push button would.
    void drive_pin(PinId pin, std::optional<bool> level);
    // The Nucleo's user button B1 on PC13, pressed (the line at ground) or released.
    void press_button();
    void release_button();
    bool button_pressed() const;

    // Every model and core event, for tests and the benchmark.
    void set_trace(TraceFn fn);

    // Accesses no register answered (in strict mode the first one stops the run).
    const std::vector<UnclaimedAccess>& unclaimed() const;
    // Accesses to peripherals whose RCC clock was off: they read 0 and writes were lost.
    const std::vector<UnclaimedAccess>& unclocked() const;
    // Processor accesses of a width the register does not take.
    const std::vector<UnclaimedAccess>& unsupported() const;
    // Peripheral features the image used that the models do not reproduce (in strict mode the
    // first one stops the run).
    const std::vector<UnmodelledUse>& unmodelled() const;

    Cpu& cpu();
    Scheduler& scheduler();
    // The models, for debugger-like peeks and pokes in tests.
    Usart& usart2();
    GeneralPurposeTimer& tim2();
    GeneralPurposeTimer& tim4();
    GeneralPurposeTimer& tim5();
    Adc& adc1();
    DmaController& dma2();
    Rcc& rcc();
    Gpio& gpioa();
    PeripheralSet& peripherals();

    // Shorthands over cpu(): symbol addresses and little-endian peeks and pokes.
    std::uint32_t symbol_addr(std::string_view name) const;  // throws if missing
    std::uint32_t peek32(std::uint32_t addr) const;
    void poke32(std::uint32_t addr, std::uint32_t value);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace f401emu
