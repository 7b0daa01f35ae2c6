// One general-purpose I/O port (GPIOx): pin modes, output type, speed, pulls, input and
// output data, the atomic set/reset register, the configuration lock and the alternate
// function selection. What a pin's level is (the output driver, an alternate function's
// output, what drives it from outside, its pulls) the board resolves for all ports at once
// (see board/pins.h) and gives the port through set_pin_levels; without it, a port on its own
// resolves its pins from its own registers and drive_input(), floating pins reading 0.
#pragma once

#include "register_block.h"
#include "sim/field.h"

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
    // MODER, OSPEEDR and PUPDR: two bits per pin; AFRL/AFRH: four bits per pin, pins 0..7 and
    // 8..15; OTYPER, IDR, ODR: one bit per pin; BSRR: BS in the low half, BR in the high half.
    static constexpr Field two_bits(unsigned pin) { return Field{static_cast<std::uint8_t>(2 * pin), 2}; }
    static constexpr Field afr_field(unsigned pin) { return Field{static_cast<std::uint8_t>(4 * (pin % 8)), 4}; }
    static constexpr Field kPinBits{0, 16};
    struct BSRR_ {
        static constexpr Field BS{0, 16};
        static constexpr Field BR{16, 16};
    };
    struct LCKR_ {
        static constexpr Field LCK{0, 16};
        static constexpr Field LCKK = bit(16);
    };
    static constexpr std::uint32_t LCKR_LCK = LCKR_::LCK.mask();
    static constexpr std::uint32_t LCKR_LCKK = LCKR_::LCKK.mask();
    static constexpr std::uint32_t kPins = kPinBits.mask();

    enum class Mode : std::uint8_t { Input = 0, Output = 1, Alternate = 2, Analog = 3 };
    enum class Pull : std::uint8_t { None = 0, Up = 1, Down = 2, Reserved = 3 };

    // Ports A and B come out of reset with their debug pins (JTAG/SWD) configured; the others
    // with every pin an input.
    enum class Port { A, B, C, D, E, H, Other = C };  // Other: any port without debug pins

    Gpio(const char* name, Port port);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(lock_active_, lock_step_, external_);
    }

    Port port() const { return port_; }
    Mode mode(unsigned pin) const { return static_cast<Mode>(two_bits(pin).get(stored(MODER))); }
    unsigned alternate_function(unsigned pin) const { return afr_field(pin).get(stored(pin < 8 ? AFRL : AFRH)); }
    Pull pull(unsigned pin) const { return static_cast<Pull>(two_bits(pin).get(stored(PUPDR))); }
    bool open_drain(unsigned pin) const { return bit(pin).get(stored(OTYPER)) != 0; }
    bool output_latch(unsigned pin) const { return bit(pin).get(stored(ODR)) != 0; }
    bool locked(unsigned pin) const { return lock_active_ && bit(pin).get(stored(LCKR)) != 0; }
    // The pins in analogue mode, whose Schmitt triggers are off (IDR reads 0 there).
    std::uint32_t analog_pins() const;

    // Called after a write to the mode or alternate function registers.
    void on_configuration_changed(std::function<void()> fn) { configuration_changed_ = std::move(fn); }
    // Called after any write that may change what the port drives onto its pins (mode, output
    // type, pulls, output data, alternate functions).
    void on_pins_changed(std::function<void()> fn) { pins_changed_ = std::move(fn); }
    // The level of each of the 16 pins as the board resolves it (bit n: pin n).
    void set_pin_levels(std::function<std::uint32_t()> fn) { pin_levels_ = std::move(fn); }
    // Whether the pins' levels change only at scheduled events and by writes (no pin follows a
    // voltage that moves with time unwatched), so that a loop polling IDR may be fast-forwarded.
    void set_pins_stable(std::function<bool()> fn) { pins_stable_ = std::move(fn); }
    bool read_is_stable(std::uint32_t offset) const override
    {
        return offset != IDR || !pins_stable_ || pins_stable_();
    }

    // Without set_pin_levels: a level driven onto a pin from outside the chip, or nullopt when
    // nothing drives it.
    void drive_input(unsigned pin, std::optional<bool> level) { external_[pin] = level; }
    // The level the input data register sees on a pin.
    bool input_level(unsigned pin) const;

private:
    struct PortReset {
        std::uint32_t moder, ospeedr, pupdr;
    };
    static constexpr std::array<DeclaredRegister, 10> registers(PortReset r);
    static const std::array<DeclaredRegister, 10> kRegisters[6];

    std::uint32_t read_idr(std::uint32_t mask);
    std::uint32_t read_nothing(std::uint32_t mask);
    void write_nothing(std::uint32_t value, std::uint32_t mask);
    std::uint32_t read_lckr(std::uint32_t mask);
    bool peek_register(const DeclaredRegister& r, std::uint32_t& value) override;
    void write_config(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask);
    void write_odr(std::uint32_t value, std::uint32_t mask);
    void write_bsrr(std::uint32_t value, std::uint32_t mask);
    void write_lckr(std::uint32_t value, std::uint32_t mask);
    std::uint32_t own_pin_levels() const;
    void pins_changed(bool configuration);

    Port port_;
    bool lock_active_ = false;  // LCKK: the key sequence has completed
    unsigned lock_step_ = 0;
    std::array<std::optional<bool>, 16> external_{};
    std::function<void()> configuration_changed_;
    std::function<void()> pins_changed_;
    std::function<std::uint32_t()> pin_levels_;
    std::function<bool()> pins_stable_;
};

}  // namespace f401emu
