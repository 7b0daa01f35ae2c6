// One general-purpose I/O port (GPIOx): pin modes, output type, speed, pulls, input and
// output data, the atomic set/reset register, the configuration lock and the alternate
// function selection. Pins not driven from outside read their pull level (0 when floating).
#pragma once

#include "register_block.h"

#include <array>
#include <functional>
#include <optional>

namespace f401emu {

class Gpio final : public RegisterBlock {
public:
    enum Reg : std::uint32_t {
        MODER = 0x00,
        OTYPER = 0x04,
        OSPEEDR = 0x08,
        PUPDR = 0x0C,
        IDR = 0x10,
        ODR = 0x14,
        BSRR = 0x18,
        LCKR = 0x1C,
        AFRL = 0x20,
        AFRH = 0x24,
    };
    static constexpr std::uint32_t LCKR_LCK = 0xFFFFu;
    static constexpr std::uint32_t LCKR_LCKK = 1u << 16;
    static constexpr std::uint32_t kPins = 0xFFFFu;  // one bit per pin: OTYPER, IDR, ODR

    enum class Mode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
    enum class Pull : std::uint8_t { None = 0, Up = 1, Down = 2 };

    // Ports A and B come out of reset with their debug pins (JTAG/SWD) configured.
    enum class Port { A, B, Other };

    Gpio(const char* name, Port port);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(lock_active_, lock_step_, external_);
    }

    Mode mode(unsigned pin) const { return static_cast<Mode>((stored(MODER) >> (2 * pin)) & 3u); }
    unsigned alternate_function(unsigned pin) const
    {
        return (stored(pin < 8 ? AFRL : AFRH) >> (4 * (pin % 8))) & 0xFu;
    }
    Pull pull(unsigned pin) const { return static_cast<Pull>((stored(PUPDR) >> (2 * pin)) & 3u); }
    bool output_latch(unsigned pin) const { return ((stored(ODR) >> pin) & 1u) != 0; }
    bool locked(unsigned pin) const { return ((stored(LCKR) >> pin) & 1u) != 0 && lock_active_; }

    // Called after a write to the mode or alternate function registers.
    void on_configuration_changed(std::function<void()> fn) { configuration_changed_ = std::move(fn); }

    // Level driven onto a pin from outside the chip, or nullopt when nothing drives it.
    void drive_input(unsigned pin, std::optional<bool> level) { external_[pin] = level; }
    // The level the input data register sees on a pin.
    bool input_level(unsigned pin) const;

protected:
    void read_register(const DeclaredRegister& r, std::uint32_t mask, std::uint32_t& value) override;
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;

private:
    void write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask, unsigned bits_per_pin,
                      unsigned first_pin);
    void write_lock(std::uint32_t value, std::uint32_t mask);

    bool lock_active_ = false;  // LCKK: the key sequence has completed
    unsigned lock_step_ = 0;
    std::array<std::optional<bool>, 16> external_{};
    std::function<void()> configuration_changed_;
};

}  // namespace f401emu
