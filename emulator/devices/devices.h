// The devices a user can put on the board's buses, described by data (see device_file.h):
// an I2C register-map device, an I2C EEPROM of the 24xx family and an SPI NOR flash.
#pragma once

#include "bus_device.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace f401emu {

// A register's value as a function of time: "const:V", "sine:HZ:AMPLITUDE:OFFSET",
// "square:HZ:LOW:HIGH", "ramp:PERIOD_S:FROM:TO" (rounded to the nearest integer).
// Throws std::invalid_argument naming what is wrong.
std::function<double(Cycle)> parse_register_source(const std::string& text);

// A device with numbered registers behind a register pointer: a write's first byte sets the
// pointer and the bytes after it fill registers from there, most significant byte first
// for registers wider than 8 bits; a read gives the registers from the pointer on. The
// pointer steps to the next register after each one (and wraps past the last). Bits
// declared read-only keep their value when written; a register may follow a source.
class I2cRegisterMap final : public I2cDevice {
public:
    struct Register {
        std::uint32_t value = 0;
        std::uint32_t read_only = 0;          // bits writes do not change
        std::function<double(Cycle)> source;  // the value follows it when set
    };
    I2cRegisterMap(std::string name, std::uint16_t address, bool ten_bit, unsigned register_bits,
                   std::map<std::uint8_t, Register> registers);
    const std::string& name() const override { return name_; }
    std::uint16_t address() const override { return address_; }
    bool ten_bit() const override { return ten_bit_; }
    bool start(bool read, Cycle when) override;
    bool write(std::uint8_t byte, Cycle when) override;
    std::uint8_t read(Cycle when) override;
    void stop(Cycle when) override;
    std::uint32_t value(std::uint8_t reg, Cycle when) const;

private:
    void next_register();
    std::string name_;
    std::uint16_t address_;
    bool ten_bit_;
    unsigned bytes_;  // per register
    std::map<std::uint8_t, Register> regs_;
    std::uint8_t pointer_ = 0;
    bool pointer_set_ = false;  // the first byte of a write is the pointer
    unsigned byte_ = 0;         // byte within the register
    std::uint32_t assembling_ = 0;
};

// An EEPROM of the 24xx family: 1 address byte up to 2 KiB (the block of 256 bytes in the
// I2C address's low bits), 2 above; page writes wrapping within their page, committed at the
// stop and then busy for the write-cycle time, during which it acknowledges nothing;
// sequential and current-address reads. Its contents can be kept in a file, written whole.
class I2cEeprom final : public I2cDevice {
public:
    I2cEeprom(std::string name, std::uint16_t address, std::size_t size, std::size_t page, Cycle write_time,
              std::string file);
    const std::string& name() const override { return name_; }
    std::uint16_t address() const override { return address_; }
    bool start(bool read, Cycle when) override;
    bool write(std::uint8_t byte, Cycle when) override;
    std::uint8_t read(Cycle when) override;
    void stop(Cycle when) override;
    std::string save() override;
    // The bus addresses it answers (several for a 24xx04..16: the block in the low bits).
    bool answers(std::uint16_t address) const override;
    void addressed(std::uint16_t address) override { used_address_ = address; }
    const std::vector<std::uint8_t>& memory() const { return mem_; }

private:
    std::string name_;
    std::uint16_t address_;
    std::size_t page_;
    Cycle write_time_;
    std::string file_;
    std::vector<std::uint8_t> mem_;
    unsigned address_bytes_;
    std::uint16_t used_address_;
    std::size_t pointer_ = 0;
    unsigned got_address_bytes_ = 0;
    std::vector<std::pair<std::size_t, std::uint8_t>> pending_;  // the page write being taken
    Cycle busy_until_ = 0;
    bool writing_ = false;
    bool dirty_ = false;
};

// A NOR flash on SPI with the common command set: 9F read JEDEC ID, 03 read, 0B fast read,
// 06/04 write enable/disable, 05 read status (BUSY, WEL), 02 page program (256-byte pages,
// programming only clears bits), 20 sector erase (4 KiB), D8 block erase (64 KiB), C7/60
// chip erase; busy for each operation's time, ignoring all but a status read meanwhile.
// Contents kept in a file, written whole.
class SpiNorFlash final : public SpiDevice {
public:
    struct Timing {
        Cycle page_program;
        Cycle sector_erase;
        Cycle block_erase;
        Cycle chip_erase;
    };
    SpiNorFlash(std::string name, std::uint32_t jedec_id, std::size_t size, Timing timing, std::string file);
    const std::string& name() const override { return name_; }
    void select(bool active, Cycle when) override;
    std::uint8_t exchange(std::uint8_t mosi, Cycle when) override;
    std::string save() override;
    const std::vector<std::uint8_t>& memory() const { return mem_; }

private:
    bool busy(Cycle when) const { return when < busy_until_; }
    std::uint8_t status(Cycle when) const;
    void finish_command(Cycle when);

    std::string name_;
    std::uint32_t jedec_;
    Timing timing_;
    std::string file_;
    std::vector<std::uint8_t> mem_;
    bool selected_ = false;
    std::uint8_t command_ = 0;
    unsigned count_ = 0;  // bytes of this command so far, the command byte included
    std::uint32_t address_ = 0;
    std::uint32_t start_ = 0;                                                 // the page program's first address
    std::vector<std::int16_t> program_ = std::vector<std::int16_t>(256, -1);  // by offset in the page; -1: none
    bool wel_ = false;
    Cycle busy_until_ = 0;
    bool dirty_ = false;
};

// Reads a device's file: its contents, or `size` bytes of `fill` when the file does not exist.
// Throws std::runtime_error when it exists with another size or cannot be read.
std::vector<std::uint8_t> load_contents(const std::string& file, std::size_t size, std::uint8_t fill);
// Writes the whole file or nothing (a temporary file renamed over it); the error, or empty.
std::string store_contents(const std::string& file, const std::vector<std::uint8_t>& bytes);

}  // namespace f401emu
