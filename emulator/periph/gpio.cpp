#include "gpio.h"

namespace f401emu {

namespace {

using G = Gpio;

struct PortReset {
    std::uint32_t moder, ospeedr, pupdr;
};

// GPIO registers take bytes, half-words and words; MODER, OSPEEDR, PUPDR and AFRx are fields
// of 2 or 4 bits per pin over the whole word. The configuration registers are served by
// the model for the lock; IDR follows the pins, BSRR acts on ODR, ODR announces its changes.
constexpr std::array<DeclaredRegister, 10> registers(PortReset r)
{
    return {{
        {.offset = G::MODER, .name = "MODER", .reset = r.moder, .writable = 0xFFFFFFFFu, .side_effects = true},
        {.offset = G::OTYPER, .name = "OTYPER", .writable = G::kPins, .side_effects = true},
        {.offset = G::OSPEEDR, .name = "OSPEEDR", .reset = r.ospeedr, .writable = 0xFFFFFFFFu, .side_effects = true},
        {.offset = G::PUPDR, .name = "PUPDR", .reset = r.pupdr, .writable = 0xFFFFFFFFu, .side_effects = true},
        {.offset = G::IDR, .name = "IDR", .side_effects = true},
        {.offset = G::ODR, .name = "ODR", .writable = G::kPins, .side_effects = true},
        {.offset = G::BSRR, .name = "BSRR", .side_effects = true},
        {.offset = G::LCKR,
         .name = "LCKR",
         .writable = G::LCKR_LCK,
         .side_effects = true,
         .read_effects = true},  // a step of the lock key
        {.offset = G::AFRL, .name = "AFRL", .writable = 0xFFFFFFFFu, .side_effects = true},
        {.offset = G::AFRH, .name = "AFRH", .writable = 0xFFFFFFFFu, .side_effects = true},
    }};
}

// PA13/PA14/PA15 (SWDIO, SWCLK, JTDI) and PB3/PB4 (SWO, NJTRST) are alternate functions after
// reset, with their pulls and speeds.
constexpr std::array<DeclaredRegister, 10> kPortRegisters[3] = {
    registers({0xA8000000, 0x0C000000, 0x64000000}),
    registers({0x00000280, 0x000000C0, 0x00000100}),
    registers({0x00000000, 0x00000000, 0x00000000}),
};

}  // namespace

Gpio::Gpio(const char* name, Port port) : RegisterBlock(name, kPortRegisters[static_cast<int>(port)]) { reset(); }

void Gpio::reset()
{
    if (stored(ODR) != 0) {
        trace(TraceEvent::GpioOdrChanged, 0, 0);
    }
    reset_registers();
    lock_active_ = false;
    lock_step_ = 0;
}

bool Gpio::input_level(unsigned pin) const
{
    const std::uint32_t otyper = stored(OTYPER);
    switch (mode(pin)) {
    case Mode::Analog: return false;  // the Schmitt trigger is off: IDR reads 0
    case Mode::Output:
        // Push-pull reads back its own latch; open-drain only pulls low.
        if (((otyper >> pin) & 1u) == 0 || !output_latch(pin)) {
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

void Gpio::read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value)
{
    switch (r.offset) {
    case IDR:
        value = 0;
        for (unsigned pin = 0; pin < 16; ++pin) {
            value |= (input_level(pin) ? 1u : 0u) << pin;
        }
        break;
    case LCKR:
        value = stored(LCKR) | (lock_active_ ? LCKR_LCKK : 0u);
        // The fourth step of the key sequence is a read of LCKR.
        if (lock_step_ == 3) {
            lock_step_ = 0;
            lock_active_ = true;
            value |= LCKR_LCKK;
        }
        break;
    default: RegisterBlock::read_register(r, mask, value); break;
    }
}

void Gpio::write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask, unsigned bits_per_pin,
                        unsigned first_pin)
{
    std::uint32_t locked = 0;
    if (lock_active_) {
        const std::uint32_t field = (1u << bits_per_pin) - 1u;
        const std::uint32_t lckr = stored(LCKR);
        for (unsigned i = 0; i < 32 / bits_per_pin; ++i) {
            if (((lckr >> (first_pin + i)) & 1u) != 0) {
                locked |= field << (i * bits_per_pin);
            }
        }
    }
    store(r, value, mask & ~locked);
}

void Gpio::write_lock(std::uint32_t value, std::uint32_t mask)
{
    // Key sequence, each a word write with the same LCK[15:0]: LCKK=1, LCKK=0, LCKK=1, then a
    // read. Anything else aborts it. Once active, the lock holds until reset.
    if (lock_active_) {
        return;
    }
    std::uint32_t& lckr = stored(LCKR);
    const bool word = mask == 0xFFFFFFFFu;
    const bool lckk = (value & LCKR_LCKK) != 0;
    const std::uint32_t pins = value & LCKR_LCK;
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

void Gpio::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case MODER:
        write_config(r, value, mask, 2, 0);
        if (configuration_changed_) {
            configuration_changed_();
        }
        break;
    case OTYPER: write_config(r, value, mask, 1, 0); break;
    case OSPEEDR:
    case PUPDR: write_config(r, value, mask, 2, 0); break;
    case ODR:
        trace(TraceEvent::GpioOdrChanged, 0, store(r, value, mask));  // GPIO keeps no clock: the board stamps the time
        break;
    case BSRR: {
        // Set wins over reset when both bits of a pin are written with 1.
        const std::uint32_t v = value & mask;
        std::uint32_t& odr = stored(ODR);
        odr = (odr & ~(v >> 16)) | (v & kPins);
        trace(TraceEvent::GpioOdrChanged, 0, odr);
        break;
    }
    case LCKR: write_lock(value, mask); break;
    case AFRL:
    case AFRH:
        write_config(r, value, mask, 4, r.offset == AFRL ? 0 : 8);
        if (configuration_changed_) {
            configuration_changed_();
        }
        break;
    default: break;  // IDR: read-only
    }
}

}  // namespace f401emu
