#include "gpio.h"

namespace f401emu {

using G = Gpio;

// GPIO registers take bytes, half-words and words. The configuration registers go through the
// lock; IDR follows the pins; BSRR acts on ODR and reads 0; LCKR's key sequence ends with a read.
constexpr std::array<DeclaredRegister, 10> Gpio::registers(PortReset r)
{
    return {{
        {.offset = G::MODER,
         .name = "MODER",
         .reset = r.moder,
         .writable = 0xFFFFFFFFu,
         .on_write = writes<&G::write_config>},
        {.offset = G::OTYPER, .name = "OTYPER", .writable = G::kPins, .on_write = writes<&G::write_config>},
        {.offset = G::OSPEEDR,
         .name = "OSPEEDR",
         .reset = r.ospeedr,
         .writable = 0xFFFFFFFFu,
         .on_write = writes<&G::write_config>},
        {.offset = G::PUPDR,
         .name = "PUPDR",
         .reset = r.pupdr,
         .writable = 0xFFFFFFFFu,
         .on_write = writes<&G::write_config>},
        {.offset = G::IDR, .name = "IDR", .on_read = reads<&G::read_idr>, .on_write = writes<&G::write_nothing>},
        {.offset = G::ODR, .name = "ODR", .writable = G::kPins, .on_write = writes<&G::write_odr>},
        {.offset = G::BSRR, .name = "BSRR", .on_read = reads<&G::read_nothing>, .on_write = writes<&G::write_bsrr>},
        {.offset = G::LCKR,
         .name = "LCKR",
         .writable = G::LCKR_LCK,
         .read_effects = true,  // a step of the key
         .on_read = reads<&G::read_lckr>,
         .on_write = writes<&G::write_lckr>},
        {.offset = G::AFRL, .name = "AFRL", .writable = 0xFFFFFFFFu, .on_write = writes<&G::write_config>},
        {.offset = G::AFRH, .name = "AFRH", .writable = 0xFFFFFFFFu, .on_write = writes<&G::write_config>},
    }};
}

// PA13/PA14/PA15 (JTMS-SWDIO, JTCK-SWCLK, JTDI) and PB3/PB4 (JTDO-SWO, NJTRST) are alternate
// functions (AF0) after reset, with their pulls (PA13 and PA15 up, PA14 down, PB4 up) and
// speeds (PA13 very high, PB3 very high).
const std::array<DeclaredRegister, 10> Gpio::kRegisters[6] = {
    registers({0xA8000000, 0x0C000000, 0x64000000}),  // A
    registers({0x00000280, 0x000000C0, 0x00000100}),  // B
    registers({0, 0, 0}),                             // C
    registers({0, 0, 0}),                             // D
    registers({0, 0, 0}),                             // E
    registers({0, 0, 0}),                             // H
};

Gpio::Gpio(const char* name, Port port) : RegisterBlock(name, kRegisters[static_cast<int>(port)]), port_(port)
{
    reset();
}

void Gpio::reset()
{
    const bool lit = stored(ODR) != 0;
    reset_registers();
    lock_active_ = false;
    lock_step_ = 0;
    if (lit) {
        trace(TraceEvent::GpioOdrChanged, 0, 0);
    }
    pins_changed(true);
}

std::uint32_t Gpio::analog_pins() const
{
    std::uint32_t pins = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        if (mode(pin) == Mode::Analog) {
            pins |= bit(pin).mask();
        }
    }
    return pins;
}

bool Gpio::input_level(unsigned pin) const
{
    switch (mode(pin)) {
    case Mode::Analog: return false;  // the Schmitt trigger is off: IDR reads 0
    case Mode::Output:
        // Push-pull reads back its own latch; open-drain only pulls low.
        if (!open_drain(pin) || !output_latch(pin)) {
            return output_latch(pin);
        }
        break;
    default: break;
    }
    if (external_[pin].has_value()) {
        return *external_[pin];
    }
    return pull(pin) == Pull::Up;
}

std::uint32_t Gpio::own_pin_levels() const
{
    std::uint32_t levels = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
        levels |= input_level(pin) ? bit(pin).mask() : 0u;
    }
    return levels;
}

std::uint32_t Gpio::read_idr(std::uint32_t)
{
    const std::uint32_t levels = pin_levels_ ? pin_levels_() : own_pin_levels();
    return levels & kPins & ~analog_pins();
}

std::uint32_t Gpio::read_nothing(std::uint32_t) { return 0; }  // BSRR is write-only: it reads 0

void Gpio::write_nothing(std::uint32_t, std::uint32_t) {}  // IDR is read-only

std::uint32_t Gpio::read_lckr(std::uint32_t)
{
    std::uint32_t value = stored(LCKR) | (lock_active_ ? LCKR_LCKK : 0u);
    // The fourth step of the key sequence is a read of LCKR.
    if (lock_step_ == 3) {
        lock_step_ = 0;
        lock_active_ = true;
        value |= LCKR_LCKK;
    }
    return value;
}

// LCKR is the one register with a read effect (a step of the key): a debugger's look at it
// is not told, as a read of it would change what the lock does.
bool Gpio::peek_register(const DeclaredRegister&, std::uint32_t&) { return false; }

void Gpio::pins_changed(bool configuration)
{
    if (configuration && configuration_changed_) {
        configuration_changed_();
    }
    if (pins_changed_) {
        pins_changed_();
    }
}

// The configuration registers: a locked pin's field keeps its value.
void Gpio::write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    std::uint32_t locked_bits = 0;
    if (lock_active_) {
        for (unsigned pin = 0; pin < 16; ++pin) {
            if (!locked(pin)) {
                continue;
            }
            switch (r.offset) {
            case OTYPER: locked_bits |= bit(pin).mask(); break;
            case AFRL:
                if (pin < 8) {
                    locked_bits |= afr_field(pin).mask();
                }
                break;
            case AFRH:
                if (pin >= 8) {
                    locked_bits |= afr_field(pin).mask();
                }
                break;
            default: locked_bits |= two_bits(pin).mask(); break;
            }
        }
    }
    store(r, value, mask & ~locked_bits);
    pins_changed(r.offset == MODER || r.offset == AFRL || r.offset == AFRH);
}

void Gpio::write_odr(std::uint32_t value, std::uint32_t mask)
{
    trace(TraceEvent::GpioOdrChanged, 0, store(declared(ODR), value, mask));  // the board stamps the time
    pins_changed(false);
}

void Gpio::write_bsrr(std::uint32_t value, std::uint32_t mask)
{
    // Set wins over reset when both bits of a pin are written with 1.
    const std::uint32_t v = value & mask;
    std::uint32_t& odr = stored(ODR);
    odr = (odr & ~BSRR_::BR.get(v)) | BSRR_::BS.get(v);
    trace(TraceEvent::GpioOdrChanged, 0, odr);
    pins_changed(false);
}

void Gpio::write_lckr(std::uint32_t value, std::uint32_t mask)
{
    // Key sequence, each a word write with the same LCK[15:0]: LCKK=1, LCKK=0, LCKK=1, then a
    // read. Anything else aborts it. Once active, the lock holds until reset.
    if (lock_active_) {
        return;
    }
    std::uint32_t& lckr = stored(LCKR);
    const bool word = mask == 0xFFFFFFFFu;
    const bool lckk = LCKR_::LCKK.get(value) != 0;
    const std::uint32_t pins = LCKR_::LCK.get(value);
    const bool same = pins == lckr;
    if (word && lckk && (lock_step_ == 0 || (lock_step_ == 2 && same))) {
        lckr = pins;
        lock_step_ = lock_step_ == 0 ? 1 : 3;
        return;
    }
    if (word && !lckk && lock_step_ == 1 && same) {
        lock_step_ = 2;
        return;
    }
    lock_step_ = 0;
    lckr = merge(lckr, value, mask, LCKR_LCK);
}

}  // namespace f401emu
