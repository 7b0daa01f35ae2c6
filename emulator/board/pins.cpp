#include "pins.h"

#include "sim/field.h"

#include <algorithm>

namespace f401emu {

Pins::Pins(Scheduler& sched, std::array<Gpio*, kPortSlots> ports)
    : sched_(sched), ports_(ports), cells_(kPortSlots * 16 * 16)
{
    constexpr unsigned kEventOut = 15;
    for (unsigned pin = 0; pin < kPortSlots * 16; ++pin) {
        cells_[pin * 16u + kEventOut].push_back("EVENTOUT");
    }
    for (const AlternateFunction& f : alternate_functions()) {
        cells_[(f.pin.port * 16u + f.pin.pin) * 16u + f.af].push_back(f.signal);
    }
}

Pins::Output& Pins::output(std::string_view signal)
{
    Output& o = outputs_[std::string(signal)];
    if (o.carriers.empty()) {
        o.carriers = pins_of(signal);
    }
    return o;
}

// The map's entries stay where they are, so the level changes reach them directly.
void Pins::connect_signal(std::string_view signal, SignalOut& out)
{
    Output& o = output(signal);
    o.out = &out;
    out.connect([this, &o](bool, Cycle when) { update_signal(o, when); });
}

void Pins::connect_output_enable(std::string_view signal, SignalOut& enabled)
{
    Output& o = output(signal);
    o.enabled = &enabled;
    enabled.connect([this, &o](bool, Cycle when) { update_signal(o, when); });
}

void Pins::on_signal_input(std::string_view signal, InputFn fn)
{
    inputs_[std::string(signal)].push_back(std::move(fn));
}

void Pins::claim_signal(std::string_view signal) { claimed_.emplace_back(signal); }

bool Pins::modelled(std::string_view signal) const
{
    return outputs_.find(signal) != outputs_.end() || inputs_.find(signal) != inputs_.end() ||
           std::find(claimed_.begin(), claimed_.end(), signal) != claimed_.end();
}

void Pins::drive(PinId pin, std::optional<bool> level)
{
    if (!exists(pin)) {
        return;
    }
    at(pin).drive = level;
    update(pin, sched_.now());
}

void Pins::set_source(PinId pin, PinSource source)
{
    if (!exists(pin)) {
        return;
    }
    PinState& p = at(pin);
    p.source = std::move(source);
    // Start from the level the source has now, as if it had been there all along.
    if (p.source.volts) {
        p.schmitt = p.source.volts(sched_.now()) >= (kVih + kVil) / 2;
    }
    update(pin, sched_.now());
    schedule_look(pin);
}

void Pins::set_board_pull_up(PinId pin, bool on)
{
    if (exists(pin)) {
        at(pin).board_pull_up = on;
        update(pin, sched_.now());
    }
}

std::optional<bool> Pins::chip_drive(PinId p) const
{
    const Gpio& g = *ports_[p.port];
    switch (g.mode(p.pin)) {
    case Gpio::Mode::Output:
        // Push-pull drives both levels; open-drain only low.
        if (!g.open_drain(p.pin) || !g.output_latch(p.pin)) {
            return g.output_latch(p.pin);
        }
        return std::nullopt;
    case Gpio::Mode::Alternate:
        for (const char* name : cell(p, g.alternate_function(p.pin))) {
            const auto it = outputs_.find(std::string_view(name));
            if (it == outputs_.end() || it->second.out == nullptr) {
                continue;
            }
            if (it->second.enabled != nullptr && !it->second.enabled->level()) {
                return std::nullopt;
            }
            const bool level = it->second.out->level();
            if (g.open_drain(p.pin) && level) {
                return std::nullopt;
            }
            return level;
        }
        return std::nullopt;
    default: return std::nullopt;
    }
}

bool Pins::resolve(PinId pin, Cycle t)
{
    PinState& p = at(pin);
    if (const auto own = chip_drive(pin)) {
        return *own;
    }
    if (p.drive) {
        return *p.drive;
    }
    if (p.source.volts) {
        const double v = p.source.volts(t);
        if (v >= kVih) {
            p.schmitt = true;
        } else if (v <= kVil) {
            p.schmitt = false;
        }
        return p.schmitt;
    }
    const Gpio& g = *ports_[pin.port];
    if (g.mode(pin.pin) != Gpio::Mode::Analog) {
        switch (g.pull(pin.pin)) {
        case Gpio::Pull::Up: return true;
        case Gpio::Pull::Down: return false;
        default: break;
        }
    }
    return p.board_pull_up;  // floating pins read 0
}

void Pins::update(PinId pin, Cycle t)
{
    PinState& p = at(pin);
    const Gpio& g = *ports_[pin.port];
    const bool level = resolve(pin, t);
    const bool changed = level != p.level;
    p.level = level;

    // The input signals the pin delivers to: those of its alternate function.
    const auto routed_af =
        static_cast<std::uint8_t>(g.mode(pin.pin) == Gpio::Mode::Alternate ? g.alternate_function(pin.pin) + 1 : 0);
    const bool rerouted = routed_af != p.routed_af;
    p.routed_af = routed_af;
    if (changed) {
        for (const ChangeFn& fn : listeners_) {
            fn(pin, level, t);
        }
    }
    if ((changed || rerouted) && routed_af != 0 && !inputs_.empty()) {
        for (const char* name : cell(pin, routed_af - 1u)) {
            const auto it = inputs_.find(std::string_view(name));
            if (it != inputs_.end()) {
                for (const InputFn& fn : it->second) {
                    fn(level, t);
                }
            }
        }
    }
}

bool Pins::delivers_input(PinId pin) const
{
    const PinState& p = at(pin);
    if (p.routed_af == 0) {
        return false;
    }
    for (const char* name : cell(pin, p.routed_af - 1u)) {
        if (inputs_.find(std::string_view(name)) != inputs_.end()) {
            return true;
        }
    }
    return false;
}

void Pins::update_signal(const Output& o, Cycle t)
{
    for (const AlternateFunction& f : o.carriers) {
        if (exists(f.pin)) {
            const Gpio& g = *ports_[f.pin.port];
            if (g.mode(f.pin.pin) == Gpio::Mode::Alternate && g.alternate_function(f.pin.pin) == f.af) {
                update(f.pin, t);
            }
        }
    }
}

bool Pins::level(PinId pin)
{
    if (!exists(pin)) {
        return false;
    }
    update(pin, sched_.now());
    return at(pin).level;
}

std::uint32_t Pins::port_levels(unsigned port)
{
    std::uint32_t levels = 0;
    for (unsigned n = 0; n < 16; ++n) {
        levels |= level({static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)}) ? bit(n).mask() : 0u;
    }
    return levels;
}

std::optional<double> Pins::volts(PinId pin, Cycle t) const
{
    if (!exists(pin)) {
        return std::nullopt;
    }
    const PinState& p = at(pin);
    if (const auto own = chip_drive(pin)) {
        return *own ? kVdd : 0.0;
    }
    if (p.drive) {
        return *p.drive ? kVdd : 0.0;
    }
    if (p.source.volts) {
        return p.source.volts(t);
    }
    const Gpio& g = *ports_[pin.port];
    if (g.mode(pin.pin) != Gpio::Mode::Analog) {
        switch (g.pull(pin.pin)) {
        case Gpio::Pull::Up: return kVdd;
        case Gpio::Pull::Down: return 0.0;
        default: break;
        }
    }
    if (p.board_pull_up) {
        return kVdd;
    }
    return std::nullopt;
}

void Pins::port_changed(unsigned port)
{
    if (port >= kPortSlots || ports_[port] == nullptr) {
        return;
    }
    for (unsigned n = 0; n < 16; ++n) {
        update({static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)}, sched_.now());
    }
    watch_changed();
}

void Pins::watch_changed()
{
    for (unsigned port = 0; port < kPortSlots; ++port) {
        if (ports_[port] == nullptr) {
            continue;
        }
        for (unsigned n = 0; n < 16; ++n) {
            const PinId pin{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)};
            if (at(pin).source.next_look) {
                schedule_look(pin);
            }
        }
    }
}

// A source is looked at only while its edges matter to something other than IDR (which
// samples it when read): EXTI watching the pin, or a block's input on it.
void Pins::schedule_look(PinId pin)
{
    PinState& p = at(pin);
    const Gpio& g = *ports_[pin.port];
    const bool watched = p.source.next_look && g.mode(pin.pin) != Gpio::Mode::Analog &&
                         (delivers_input(pin) || (edge_watch_ && edge_watch_(pin)));
    const Cycle next = watched ? p.source.next_look(sched_.now()) : kNever;
    if (next == p.look_at) {
        return;
    }
    ++p.look_gen;  // a queued look of another generation does nothing
    p.look_at = next;
    if (next != kNever) {
        sched_.post(next, [this, pin, gen = p.look_gen] { look(pin, gen); });
    }
}

void Pins::look(PinId pin, std::uint64_t gen)
{
    PinState& p = at(pin);
    if (gen != p.look_gen) {
        return;
    }
    p.look_at = kNever;
    update(pin, sched_.now());
    schedule_look(pin);
}

bool Pins::port_stable(unsigned port) const
{
    if (port >= kPortSlots || ports_[port] == nullptr) {
        return true;
    }
    for (unsigned n = 0; n < 16; ++n) {
        const PinId pin{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)};
        const PinState& p = at(pin);
        if (p.source.next_look && p.look_at == kNever && ports_[port]->mode(n) != Gpio::Mode::Analog &&
            !chip_drive(pin)) {
            return false;
        }
    }
    return true;
}

std::string Pins::unserved_alternate_functions(unsigned port) const
{
    std::string out;
    if (port >= kPortSlots || ports_[port] == nullptr) {
        return out;
    }
    const Gpio& g = *ports_[port];
    for (unsigned n = 0; n < 16; ++n) {
        if (g.mode(n) != Gpio::Mode::Alternate) {
            continue;
        }
        const PinId pin{static_cast<std::uint8_t>(port), static_cast<std::uint8_t>(n)};
        const unsigned af = g.alternate_function(n);
        const auto& signals = cell(pin, af);
        if (signals.empty() ||
            std::any_of(signals.begin(), signals.end(), [this](const char* s) { return modelled(s); })) {
            continue;
        }
        std::string names;
        for (const char* s : signals) {
            names += (names.empty() ? "" : "/") + std::string(s);
        }
        out += (out.empty() ? "" : ", ") + pin.name() + " AF" + std::to_string(af) + " (" + names + ")";
    }
    return out;
}

}  // namespace f401emu
