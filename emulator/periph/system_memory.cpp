#include "system_memory.h"

#include "adc.h"
#include "flash_interface.h"

#include <cctype>
#include <stdexcept>

namespace f401emu {

namespace {

constexpr std::uint32_t kFlashKiB = 512;

void put16(std::array<std::uint8_t, 0x230>& bytes, std::array<std::uint8_t, 0x230>& known, std::uint32_t offset,
           std::uint32_t v)
{
    bytes[offset] = static_cast<std::uint8_t>(v);
    bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
    known[offset] = known[offset + 1] = 0xFF;
}

}  // namespace

SystemMemory::SystemMemory(UniqueId id) : id_(id)
{
    // OTP data and lock bytes: erased, every block writable.
    for (std::uint32_t i = 0; i < kOtpSize + kOtpLockSize; ++i) {
        info_[i] = 0xFF;
        info_known_[i] = 0xFF;
    }
    for (std::uint32_t w = 0; w < 3; ++w) {
        for (std::uint32_t b = 0; b < 4; ++b) {
            const std::uint32_t at = kUniqueId - kInfoBase + 4 * w + b;
            info_[at] = static_cast<std::uint8_t>(id_[w] >> (8 * b));
            info_known_[at] = 0xFF;
        }
    }
    put16(info_, info_known_, kFlashSizeKiB - kInfoBase, kFlashKiB);
    // The factory measures these with VDDA = 3.3 V; the codes are what the ADC model gives
    // for its reference and its sensor, 12 bits, at that supply.
    put16(info_, info_known_, kVrefIntCal - kInfoBase, Adc::code_for(Adc::kVrefInt, kCalibrationVdda, 12));
    put16(info_, info_known_, kTsCal1 - kInfoBase,
          Adc::code_for(Adc::temp_sensor_volts(kTsCal1Celsius), kCalibrationVdda, 12));
    put16(info_, info_known_, kTsCal2 - kInfoBase,
          Adc::code_for(Adc::temp_sensor_volts(kTsCal2Celsius), kCalibrationVdda, 12));

    // The option bytes the flash interface loads into FLASH_OPTCR at reset. In the user byte,
    // bits 4 and 1..0 are reserved; of the second write-protection byte only SPRMOD is
    // known. Bytes 2..7 and 10..15 are reserved.
    constexpr std::uint32_t optcr = FlashInterface::kOptcrReset;
    constexpr std::uint8_t kUserBits = 0xEC;  // nRST_STDBY, nRST_STOP, WDG_SW, BOR_LEV
    options_[0] = static_cast<std::uint8_t>(optcr & kUserBits);
    options_known_[0] = kUserBits;
    options_[1] = static_cast<std::uint8_t>(optcr >> 8);  // RDP
    options_known_[1] = 0xFF;
    options_[8] = static_cast<std::uint8_t>(optcr >> 16);  // nWRP of sectors 0..7
    options_known_[8] = 0xFF;
    options_[9] = static_cast<std::uint8_t>((optcr >> 31) << 7);  // SPRMOD
    options_known_[9] = 0x80;
}

bool SystemMemory::byte(std::uint32_t addr, std::uint8_t& value) const
{
    if (addr - kInfoBase < kInfoSize) {
        const std::uint32_t i = addr - kInfoBase;
        value = info_[i];
        return info_known_[i] == 0xFF;
    }
    if (addr - kOptionBytes < kOptionBytesSize) {
        const std::uint32_t i = addr - kOptionBytes;
        value = options_[i];
        return options_known_[i] == 0xFF;
    }
    return false;
}

bool SystemMemory::read(std::uint32_t addr, unsigned size, std::uint32_t& value, std::string& what) const
{
    value = 0;
    bool any_known = false;
    std::uint32_t first_unknown = 0;
    bool all_known = true;
    for (unsigned i = 0; i < size; ++i) {
        std::uint8_t b = 0;
        if (byte(addr + i, b)) {
            any_known = true;
            value |= std::uint32_t{b} << (8 * i);
        } else if (all_known) {
            all_known = false;
            first_unknown = addr + i;
        }
    }
    if (all_known) {
        return true;
    }
    // A word or half-word that holds a field of the device signature or the calibration
    // (the flash size in the upper half of the word at 0x1FFF7A20, as firmware commonly reads
    // it) gives that field; the reserved bytes beside it read 0. The reserved bytes alone are
    // not answered.
    if (any_known && addr - kUniqueId < kSignatureEnd - kUniqueId) {
        return true;
    }
    value = 0;
    what = part(first_unknown);
    return false;
}

std::string SystemMemory::part(std::uint32_t addr)
{
    if (addr - kBootloader < kOtp - kBootloader) {
        return "bootloader ROM";
    }
    if (addr - kOtp < kOtpSize) {
        return "OTP block " + std::to_string((addr - kOtp) / 32);
    }
    if (addr - kOtpLock < kOtpLockSize) {
        return "OTP lock byte " + std::to_string(addr - kOtpLock);
    }
    if (addr - kUniqueId < 12) {
        return "unique ID";
    }
    if (addr - kFlashSizeKiB < 2) {
        return "flash size";
    }
    if (addr - kVrefIntCal < 2) {
        return "VREFINT_CAL";
    }
    if (addr - kTsCal1 < 2) {
        return "TS_CAL1";
    }
    if (addr - kTsCal2 < 2) {
        return "TS_CAL2";
    }
    if (addr - kOptionBytes < 2) {
        return addr == kOptionBytes ? "option byte USER (reserved bits 4, 1..0)" : "option byte RDP";
    }
    if (addr - (kOptionBytes + 8) < 2) {
        return addr == kOptionBytes + 8 ? "option byte nWRP" : "option byte nWRP/SPRMOD (reserved bits 6..0)";
    }
    if (addr - kOptionBytes < kOptionBytesSize) {
        return "reserved option bytes";
    }
    return "reserved system memory";
}

std::string SystemMemory::write_note(std::uint32_t addr)
{
    if (addr - kOtp < kOtpSize + kOtpLockSize) {
        return "OTP programming (" + part(addr) + ")";
    }
    if (addr - kOptionBytes < kOptionBytesSize) {
        return "a write to the option bytes (" + part(addr) + "; they are changed through FLASH_OPTCR)";
    }
    return "a write to read-only system memory (" + part(addr) + ")";
}

SystemMemory::UniqueId parse_unique_id(const std::string& text)
{
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.size() != 24) {
        throw std::invalid_argument("a unique ID is 24 hexadecimal digits (96 bits), not '" + text + "'");
    }
    for (char c : digits) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            throw std::invalid_argument("'" + text + "' is not hexadecimal");
        }
    }
    // Most significant first: the word at 0x1FFF7A18, then 0x1FFF7A14, then 0x1FFF7A10.
    SystemMemory::UniqueId id{};
    for (int w = 0; w < 3; ++w) {
        id[2 - w] = static_cast<std::uint32_t>(std::stoul(digits.substr(8 * w, 8), nullptr, 16));
    }
    return id;
}

}  // namespace f401emu
