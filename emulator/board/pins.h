// The pins of the chip, as the board sees them: for each pin of ports A to E and H, what drives
// it (the port's output driver, the output of the on-chip block its alternate function
// selects, the board's parts and the sources given on the command line, its pulls) and so its
// level, which the port's IDR reads, EXTI watches and the blocks' inputs take.
//
// Blocks meet the pins only by signal name, as the datasheet's alternate-function table names
// them (periph/gpio_alternate_functions.h): a block's output is a SignalOut the board hands to
// connect_signal("TIM2_CH1", out); an input is a function the board hands to
// on_signal_input("TIM2_CH1", fn), called with each level change of the pin that carries it
// (and with its level when a pin starts carrying it). Which pin that is, the ports' MODER and
// AFRL/AFRH say at the moment.
//
// A pin given an analogue source is read through its Schmitt trigger: it reads 1 once the
// voltage reaches VIH (0.45 VDD + 0.3 V) and 0 once it falls to VIL (0.35 VDD - 0.04 V), and
// keeps its level in between (the hysteresis); the guaranteed thresholds of the datasheet's
// I/O static characteristics at VDD = 3.3 V.
#pragma once

#include "periph/gpio.h"
#include "periph/gpio_alternate_functions.h"
#include "sim/scheduler.h"
#include "sim/signal.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

// A voltage on a pin from outside, as a function of simulated time.
struct PinSource {
    std::function<double(Cycle)> volts;
    // The next time after t at which the voltage may have crossed a threshold (a square
    // wave's next edge; a step that follows a sine closely), or kNever for a constant. Used
    // only while something watches the pin's edges (EXTI, a block's input).
    std::function<Cycle(Cycle)> next_look;
};

class Pins {
public:
    static constexpr double kVdd = 3.3;
    static constexpr double kVil = 0.35 * kVdd - 0.04;
    static constexpr double kVih = 0.45 * kVdd + 0.3;

    using InputFn = std::function<void(bool level, Cycle when)>;
    using ChangeFn = std::function<void(PinId pin, bool level, Cycle when)>;

    // ports: by port number (A = 0 ... H = 7); null for F and G.
    Pins(Scheduler& sched, std::array<Gpio*, kPortSlots> ports);
    Pins(const Pins&) = delete;
    Pins& operator=(const Pins&) = delete;

    // --- The seam for on-chip blocks -----------------------------------------------------
    // A block's output signal: a pin whose alternate function selects it follows its level.
    void connect_signal(std::string_view signal, SignalOut& out);
    // Optional, for a bidirectional signal: while `enabled` is low the block does not drive
    // its pins (a timer channel configured as an input, an open-drain line released).
    void connect_output_enable(std::string_view signal, SignalOut& enabled);
    // A block's input signal: fn gets each level change of the pin that carries it.
    void on_signal_input(std::string_view signal, InputFn fn);
    // A signal the board serves by other means (USART2 through the serial line): a pin may
    // carry it without a SignalOut or an input.
    void claim_signal(std::string_view signal);
    bool modelled(std::string_view signal) const;

    // --- Outside the chip -----------------------------------------------------------------
    // A digital level driven onto the pin (a push button closing to ground); nullopt: released.
    void drive(PinId pin, std::optional<bool> level);
    void set_source(PinId pin, PinSource source);
    bool has_source(PinId pin) const { return static_cast<bool>(at(pin).source.volts); }
    // A pull-up resistor on the board itself (the Nucleo's B1 line).
    void set_board_pull_up(PinId pin, bool on);

    // --- The board's view -------------------------------------------------------------------
    // The pin's level now, as the input data register and EXTI see it.
    bool level(PinId pin);
    // The 16 levels of a port, bit n pin n.
    std::uint32_t port_levels(unsigned port);
    // The voltage on the pin at t, for the ADC; nullopt when nothing drives it (floating).
    std::optional<double> volts(PinId pin, Cycle t) const;
    // Every change of a pin's level.
    void on_change(ChangeFn fn) { listeners_.push_back(std::move(fn)); }
    // Whether someone other than IDR reads watches the pin's edges (so a source is sampled).
    void set_edge_watch(std::function<bool(PinId)> fn) { edge_watch_ = std::move(fn); }
    // A port's registers changed: its pins are resolved again.
    void port_changed(unsigned port);
    // The edge watch may have changed (EXTI or SYSCFG written): sampling of sources is redone.
    void watch_changed();
    // True when no digital pin of the port follows a source that changes with time unwatched
    // (IDR then changes only at events and by writes).
    bool port_stable(unsigned port) const;
    // Pins of the port in alternate-function mode whose selected signal no model serves,
    // as "PA8 AF0 (MCO_1)", for a refusal; empty when there are none.
    std::string unserved_alternate_functions(unsigned port) const;

    // Every field that changes as the board runs, for a snapshot.
    template <class Ar>
    void state(Ar& ar)
    {
        for (PinState& p : pins_) {
            ar(p.level, p.schmitt, p.drive, p.look_gen, p.look_at, p.routed_af);
        }
    }

private:
    struct PinState {
        bool level = false;
        bool schmitt = false;  // the Schmitt trigger's output on an analogue source
        std::optional<bool> drive;
        bool board_pull_up = false;
        PinSource source;
        std::uint64_t look_gen = 0;  // the current sampling event's generation
        Cycle look_at = kNever;
        std::uint8_t routed_af = 0;  // 1 + the alternate function the pin is on, 0 when none
    };
    struct Output {
        SignalOut* out = nullptr;
        SignalOut* enabled = nullptr;
        std::vector<AlternateFunction> carriers;  // the pins and functions that can carry it
    };

    // The signals of each pin's sixteen alternate functions, from the table once.
    const std::vector<const char*>& cell(PinId p, unsigned af) const
    {
        return cells_[(p.port * 16u + p.pin) * 16u + af];
    }
    PinState& at(PinId p) { return pins_[p.port * 16u + p.pin]; }
    const PinState& at(PinId p) const { return pins_[p.port * 16u + p.pin]; }
    bool exists(PinId p) const { return p.port < kPortSlots && ports_[p.port] != nullptr && p.pin < 16; }
    // The chip's own drive of the pin, or nullopt when its output driver is off.
    std::optional<bool> chip_drive(PinId p) const;
    bool resolve(PinId p, Cycle t);
    void update(PinId p, Cycle t);
    // The pin is on an alternate function one of whose signals a block takes as an input.
    bool delivers_input(PinId p) const;
    void update_signal(const Output& o, Cycle t);
    Output& output(std::string_view signal);
    void schedule_look(PinId p);
    void look(PinId p, std::uint64_t gen);

    Scheduler& sched_;
    std::array<Gpio*, kPortSlots> ports_;
    std::array<PinState, kPortSlots * 16> pins_{};
    std::vector<std::vector<const char*>> cells_;
    std::map<std::string, Output, std::less<>> outputs_;
    std::map<std::string, std::vector<InputFn>, std::less<>> inputs_;
    std::vector<std::string> claimed_;
    std::vector<ChangeFn> listeners_;
    std::function<bool(PinId)> edge_watch_;
};

}  // namespace f401emu
