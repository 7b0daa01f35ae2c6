#include "gpio.h"

namespace f401emu {

namespace {

struct PortReset {
    std::uint32_t moder, ospeedr, pupdr;
};

// PA13/PA14/PA15 (SWDIO, SWCLK, JTDI) and PB3/PB4 (SWO, NJTRST) are alternate functions after
// reset, with their pulls and speeds.
constexpr PortReset kReset[3] = {
    {0xA8000000, 0x0C000000, 0x64000000},
    {0x00000280, 0x000000C0, 0x00000100},
    {0x00000000, 0x00000000, 0x00000000},
};

}  // namespace

Gpio::Gpio(const char* name, Port port) : RegisterBlock(name), port_(port) { reset(); }

void Gpio::reset()
{
    const PortReset& r = kReset[static_cast<int>(port_)];
    moder_ = r.moder;
    otyper_ = 0;
    ospeedr_ = r.ospeedr;
    pupdr_ = r.pupdr;
    if (odr_ != 0) {
        trace(TraceEvent::GpioOdrChanged, 0, 0);
    }
    odr_ = 0;
    lckr_ = 0;
    lock_active_ = false;
    lock_step_ = 0;
    afr_.fill(0);
}

bool Gpio::input_level(unsigned pin) const
{
    switch (mode(pin)) {
    case Mode::Analog: return false;  // the Schmitt trigger is off: IDR reads 0
    case Mode::Output:
        // Push-pull reads back its own latch; open-drain only pulls low.
        if (((otyper_ >> pin) & 1u) == 0 || !output_latch(pin)) {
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

bool Gpio::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case MODER: value = moder_; return true;
    case OTYPER: value = otyper_; return true;
    case OSPEEDR: value = ospeedr_; return true;
    case PUPDR: value = pupdr_; return true;
    case IDR: {
        value = 0;
        for (unsigned pin = 0; pin < 16; ++pin) {
            value |= (input_level(pin) ? 1u : 0u) << pin;
        }
        return true;
    }
    case ODR: value = odr_; return true;
    case BSRR: value = 0; return true;
    case LCKR: {
        value = lckr_ | (lock_active_ ? LCKR_LCKK : 0u);
        // The fourth step of the key sequence is a read of LCKR.
        if (lock_step_ == 3) {
            lock_step_ = 0;
            lock_active_ = true;
            value |= LCKR_LCKK;
        }
        return true;
    }
    case AFRL: value = afr_[0]; return true;
    case AFRH: value = afr_[1]; return true;
    default: return false;
    }
}

void Gpio::write_config(std::uint32_t& reg, std::uint32_t value, std::uint32_t mask, unsigned bits_per_pin,
                        unsigned first_pin)
{
    std::uint32_t locked = 0;
    if (lock_active_) {
        const std::uint32_t field = (1u << bits_per_pin) - 1u;
        for (unsigned i = 0; i < 32 / bits_per_pin; ++i) {
            if (((lckr_ >> (first_pin + i)) & 1u) != 0) {
                locked |= field << (i * bits_per_pin);
            }
        }
    }
    reg = merge(reg, value, mask, ~locked);
}

void Gpio::write_lock(std::uint32_t value, std::uint32_t mask)
{
    // Key sequence, each a word write with the same LCK[15:0]: LCKK=1, LCKK=0, LCKK=1, then a
    // read. Anything else aborts it. Once active, the lock holds until reset.
    if (lock_active_) {
        return;
    }
    const bool word = mask == 0xFFFFFFFFu;
    const bool lckk = (value & LCKR_LCKK) != 0;
    const std::uint32_t pins = value & 0xFFFFu;
    const bool same = pins == lckr_;
    if (word && lckk && (lock_step_ == 0 || (lock_step_ == 2 && same))) {
        lckr_ = pins;
        lock_step_ = lock_step_ == 0 ? 1 : 3;
        return;
    }
    if (word && !lckk && lock_step_ == 1 && same) {
        lock_step_ = 2;
        return;
    }
    lock_step_ = 0;
    lckr_ = merge(lckr_, value, mask, 0xFFFFu);
}

bool Gpio::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case MODER:
        write_config(moder_, value, mask, 2, 0);
        if (configuration_changed_) {
            configuration_changed_();
        }
        return true;
    case OTYPER: write_config(otyper_, value, mask & 0xFFFFu, 1, 0); return true;
    case OSPEEDR: write_config(ospeedr_, value, mask, 2, 0); return true;
    case PUPDR: write_config(pupdr_, value, mask, 2, 0); return true;
    case IDR: return true;  // read-only
    case ODR:
        odr_ = merge(odr_, value, mask, 0xFFFFu);
        trace(TraceEvent::GpioOdrChanged, 0, odr_);  // GPIO keeps no clock: the board stamps the time
        return true;
    case BSRR: {
        // Set wins over reset when both bits of a pin are written with 1.
        const std::uint32_t v = value & mask;
        odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFu);
        trace(TraceEvent::GpioOdrChanged, 0, odr_);
        return true;
    }
    case LCKR: write_lock(value, mask); return true;
    case AFRL:
    case AFRH:
        write_config(afr_[(offset - AFRL) / 4], value, mask, 4, offset == AFRL ? 0 : 8);
        if (configuration_changed_) {
            configuration_changed_();
        }
        return true;
    default: return false;
    }
}

}  // namespace f401emu
