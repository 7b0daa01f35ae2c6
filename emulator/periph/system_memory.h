// The system memory area (0x1FFF0000..0x1FFFFFFF) as the processor and the DMA read it: the
// one-time-programmable block, erased, with its lock bytes; the 96-bit unique device ID; the
// flash size word (512 KiB); the factory calibration of the internal reference and of the
// temperature sensor, taken at VDDA = VREF+ = 3.3 V and derived from what the ADC model
// converts on those channels (so firmware that scales by them reads the board's own sensor
// consistently); the option bytes as the part ships (read protection level 0, no sector
// write protection, software watchdog, no reset on stop or standby, BOR off).
//
// What the area holds beyond that is not reproduced: the bootloader ROM, the reserved gaps,
// the option bytes' reserved bits. A read that covers any bit not known here is answered as
// not modelled, never with an invented value, except that a word or half-word holding one of
// the signature and calibration fields gives the field with its reserved neighbours as 0
// (the usual 32-bit load of the flash size at 0x1FFF7A20); so is every write (the OTP block is programmed
// through the flash interface, which the board does not model; the rest is read-only).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace f401emu {

class SystemMemory {
public:
    static constexpr std::uint32_t kBase = 0x1FFF0000;
    static constexpr std::uint32_t kSize = 0x00010000;
    static constexpr std::uint32_t kBootloader = 0x1FFF0000;  // ROM, up to the OTP block
    static constexpr std::uint32_t kOtp = 0x1FFF7800;         // 16 blocks of 32 bytes
    static constexpr std::uint32_t kOtpSize = 512;
    static constexpr std::uint32_t kOtpLock = 0x1FFF7A00;  // one lock byte per block
    static constexpr std::uint32_t kOtpLockSize = 16;
    static constexpr std::uint32_t kUniqueId = 0x1FFF7A10;      // three words
    static constexpr std::uint32_t kFlashSizeKiB = 0x1FFF7A22;  // half-word, KiB
    static constexpr std::uint32_t kVrefIntCal = 0x1FFF7A2A;    // half-word, 12-bit code
    static constexpr std::uint32_t kTsCal1 = 0x1FFF7A2C;        // half-word, code at 30 C
    static constexpr std::uint32_t kTsCal2 = 0x1FFF7A2E;        // half-word, code at 110 C
    static constexpr std::uint32_t kSignatureEnd = 0x1FFF7A30;  // the ID and calibration words end here
    static constexpr std::uint32_t kOptionBytes = 0x1FFFC000;
    static constexpr std::uint32_t kOptionBytesSize = 16;

    static constexpr double kCalibrationVdda = 3.3;
    static constexpr double kTsCal1Celsius = 30.0;
    static constexpr double kTsCal2Celsius = 110.0;

    using UniqueId = std::array<std::uint32_t, 3>;
    // A plausible ID: wafer X/Y coordinates, the wafer number and an ASCII lot number.
    static constexpr UniqueId kDefaultUniqueId{0x00470036u, 0x3233510Du, 0x34373935u};

    explicit SystemMemory(UniqueId id = kDefaultUniqueId);

    // What the processor finds mapped: the first 32 KiB (ROM, OTP, ID, calibration) and the
    // option bytes' page. The reserved rest of the area is no memory: a bus error.
    static bool holds(std::uint32_t addr) { return addr - kBase < 0x8000u || addr - kOptionBytes < 0x1000u; }

    // A read of `size` bytes (1, 2 or 4) at `addr`, little-endian. False when any bit of it
    // is not known to the model; `what` then names the part of the area the access falls in.
    bool read(std::uint32_t addr, unsigned size, std::uint32_t& value, std::string& what) const;
    // The part of the area holding addr: "OTP block 3", "unique ID", "bootloader ROM", ...
    static std::string part(std::uint32_t addr);
    // What a write at addr would have to model on the chip.
    static std::string write_note(std::uint32_t addr);

    const UniqueId& unique_id() const { return id_; }

private:
    static constexpr std::uint32_t kInfoBase = kOtp;
    static constexpr std::uint32_t kInfoSize = 0x230;  // the OTP block up to TS_CAL2
    bool byte(std::uint32_t addr, std::uint8_t& value) const;

    UniqueId id_;
    std::array<std::uint8_t, kInfoSize> info_{};
    std::array<std::uint8_t, kInfoSize> info_known_{};  // bits of info_ that are known
    std::array<std::uint8_t, kOptionBytesSize> options_{};
    std::array<std::uint8_t, kOptionBytesSize> options_known_{};
};

// Parses a unique ID given as 24 hexadecimal digits, the word at 0x1FFF7A18 first (the ID
// read as one 96-bit number); an optional 0x prefix. Throws std::invalid_argument naming
// the problem.
SystemMemory::UniqueId parse_unique_id(const std::string& text);

}  // namespace f401emu
