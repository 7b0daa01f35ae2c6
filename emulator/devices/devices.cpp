#include "devices.h"

#include "sim/time_units.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

namespace f401emu {

namespace {

std::vector<double> numbers_after(const std::string& text, std::size_t colon, std::size_t count)
{
    std::vector<double> v;
    std::string rest = text.substr(colon + 1);
    std::istringstream in(rest);
    std::string part;
    while (std::getline(in, part, ':')) {
        std::size_t used = 0;
        double d = 0;
        try {
            d = std::stod(part, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != part.size() || part.empty() || !std::isfinite(d)) {
            throw std::invalid_argument("'" + text + "': '" + part + "' is not a number");
        }
        v.push_back(d);
    }
    if (v.size() != count) {
        throw std::invalid_argument("'" + text + "' takes " + std::to_string(count) + " numbers after the kind");
    }
    return v;
}

}  // namespace

std::function<double(Cycle)> parse_register_source(const std::string& text)
{
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    if (colon == std::string::npos) {
        throw std::invalid_argument("'" + text +
                                    "' is not a source (const:V, sine:HZ:AMPLITUDE:OFFSET, "
                                    "square:HZ:LOW:HIGH, ramp:PERIOD_S:FROM:TO)");
    }
    if (kind == "const") {
        const double v = numbers_after(text, colon, 1)[0];
        return [v](Cycle) { return v; };
    }
    if (kind == "sine") {
        const auto n = numbers_after(text, colon, 3);
        return [hz = n[0], amp = n[1], off = n[2]](Cycle t) {
            return off + amp * std::sin(2 * std::numbers::pi * hz * to_seconds(t));
        };
    }
    if (kind == "square") {
        const auto n = numbers_after(text, colon, 3);
        if (n[0] <= 0) {
            throw std::invalid_argument("'" + text + "': the frequency must be above 0");
        }
        return
            [hz = n[0], lo = n[1], hi = n[2]](Cycle t) { return std::fmod(to_seconds(t) * hz, 1.0) < 0.5 ? hi : lo; };
    }
    if (kind == "ramp") {
        const auto n = numbers_after(text, colon, 3);
        if (n[0] <= 0) {
            throw std::invalid_argument("'" + text + "': the period must be above 0");
        }
        return [period = n[0], from = n[1], to = n[2]](Cycle t) {
            return from + (to - from) * std::fmod(to_seconds(t) / period, 1.0);
        };
    }
    throw std::invalid_argument("'" + kind + "' is not a kind of source (const, sine, square, ramp)");
}

std::vector<std::uint8_t> load_contents(const std::string& file, std::size_t size, std::uint8_t fill)
{
    std::vector<std::uint8_t> bytes(size, fill);
    if (file.empty()) {
        return bytes;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        if (::access(file.c_str(), F_OK) == 0) {
            throw std::runtime_error("cannot read '" + file + "'");
        }
        return bytes;  // a new device: erased
    }
    std::vector<std::uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got.size() != size) {
        throw std::runtime_error("'" + file + "' holds " + std::to_string(got.size()) + " bytes; the device has " +
                                 std::to_string(size));
    }
    return got;
}

std::string store_contents(const std::string& file, const std::vector<std::uint8_t>& bytes)
{
    const std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) {
            std::remove(tmp.c_str());
            return "cannot write '" + tmp + "'";
        }
    }
    if (std::rename(tmp.c_str(), file.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "cannot replace '" + file + "'";
    }
    return {};
}

// ---- I2C register map -----------------------------------------------------------------

I2cRegisterMap::I2cRegisterMap(std::string name, std::uint16_t address, bool ten_bit, unsigned register_bits,
                               std::map<std::uint8_t, Register> registers)
    : name_(std::move(name)),
      address_(address),
      ten_bit_(ten_bit),
      bytes_(register_bits / 8),
      regs_(std::move(registers))
{
}

std::uint32_t I2cRegisterMap::value(std::uint8_t reg, Cycle when) const
{
    const auto it = regs_.find(reg);
    if (it == regs_.end()) {
        return 0;
    }
    if (it->second.source) {
        const double v = std::round(it->second.source(when));
        const double top = std::ldexp(1.0, static_cast<int>(8 * bytes_)) - 1;
        // A negative value is the register's two's complement, as sensors give them.
        const auto raw = static_cast<std::int64_t>(std::clamp(v, -top / 2 - 1, top));
        return static_cast<std::uint32_t>(raw) & static_cast<std::uint32_t>(top);
    }
    return it->second.value;
}

bool I2cRegisterMap::start(bool read, Cycle when)
{
    (void)when;
    if (!read) {
        pointer_set_ = false;
    }
    byte_ = 0;
    return true;
}

void I2cRegisterMap::next_register()
{
    byte_ = 0;
    assembling_ = 0;
    if (regs_.empty()) {
        return;
    }
    auto it = regs_.upper_bound(pointer_);
    pointer_ = it == regs_.end() ? regs_.begin()->first : it->first;
}

bool I2cRegisterMap::write(std::uint8_t byte, Cycle when)
{
    (void)when;
    if (!pointer_set_) {
        pointer_ = byte;
        pointer_set_ = true;
        byte_ = 0;
        assembling_ = 0;
        return true;
    }
    assembling_ = (assembling_ << 8) | byte;
    if (++byte_ == bytes_) {
        const auto it = regs_.find(pointer_);
        if (it != regs_.end() && !it->second.source) {
            Register& r = it->second;
            r.value = (r.value & r.read_only) | (assembling_ & ~r.read_only);
        }
        next_register();
    }
    return true;
}

std::uint8_t I2cRegisterMap::read(Cycle when)
{
    const std::uint32_t v = value(pointer_, when);
    const auto out = static_cast<std::uint8_t>(v >> (8 * (bytes_ - 1 - byte_)));
    if (++byte_ == bytes_) {
        next_register();
    }
    return out;
}

void I2cRegisterMap::stop(Cycle when)
{
    (void)when;
    byte_ = 0;
}

// ---- 24xx EEPROM ----------------------------------------------------------------------

I2cEeprom::I2cEeprom(std::string name, std::uint16_t address, std::size_t size, std::size_t page, Cycle write_time,
                     std::string file)
    : name_(std::move(name)),
      address_(address),
      page_(page),
      write_time_(write_time),
      file_(std::move(file)),
      mem_(load_contents(file_, size, 0xFF)),
      address_bytes_(size > 2048 ? 2 : 1),
      used_address_(address)
{
}

bool I2cEeprom::answers(std::uint16_t address) const
{
    const std::size_t blocks = address_bytes_ == 1 ? std::max<std::size_t>(1, mem_.size() / 256) : 1;
    return address >= address_ && address < address_ + blocks;
}

bool I2cEeprom::start(bool read, Cycle when)
{
    if (when < busy_until_) {
        return false;  // in its write cycle: no acknowledge
    }
    got_address_bytes_ = read ? address_bytes_ : 0;
    writing_ = !read;
    pending_.clear();
    return true;
}

bool I2cEeprom::write(std::uint8_t byte, Cycle when)
{
    (void)when;
    if (got_address_bytes_ < address_bytes_) {
        if (address_bytes_ == 1) {
            pointer_ = ((used_address_ - address_) << 8) | byte;
        } else {
            pointer_ = got_address_bytes_ == 0 ? std::size_t{byte} << 8 : (pointer_ & 0xFF00u) | byte;
        }
        pointer_ %= mem_.size();
        ++got_address_bytes_;
        return true;
    }
    // Page write: the address's low bits wrap within the page.
    const std::size_t base = pointer_ - pointer_ % page_;
    pending_.emplace_back(pointer_, byte);
    pointer_ = base + (pointer_ + 1) % page_;
    return true;
}

std::uint8_t I2cEeprom::read(Cycle when)
{
    (void)when;
    const std::uint8_t b = mem_[pointer_];
    pointer_ = (pointer_ + 1) % mem_.size();  // sequential reads run on through the whole array
    return b;
}

void I2cEeprom::stop(Cycle when)
{
    if (writing_ && !pending_.empty()) {
        for (const auto& [a, b] : pending_) {
            mem_[a] = b;
        }
        pending_.clear();
        busy_until_ = when + write_time_;
        dirty_ = true;
    }
    writing_ = false;
}

std::string I2cEeprom::save()
{
    if (file_.empty() || !dirty_) {
        return {};
    }
    dirty_ = false;
    return store_contents(file_, mem_);
}

// ---- SPI NOR flash --------------------------------------------------------------------

SpiNorFlash::SpiNorFlash(std::string name, std::uint32_t jedec_id, std::size_t size, Timing timing, std::string file)
    : name_(std::move(name)),
      jedec_(jedec_id),
      timing_(timing),
      file_(std::move(file)),
      mem_(load_contents(file_, size, 0xFF))
{
}

std::uint8_t SpiNorFlash::status(Cycle when) const
{
    return static_cast<std::uint8_t>((busy(when) ? 1u : 0u) | (wel_ ? 2u : 0u));
}

void SpiNorFlash::select(bool active, Cycle when)
{
    if (selected_ && !active) {
        finish_command(when);
    }
    selected_ = active;
    count_ = 0;
    command_ = 0;
    program_.assign(256, -1);
}

// Program and erase commands take effect as the chip select rises after them.
void SpiNorFlash::finish_command(Cycle when)
{
    if (busy(when) || !wel_) {
        if (command_ == 0x06 && count_ == 1 && !busy(when)) {
            wel_ = true;
        }
        return;
    }
    const std::size_t size = mem_.size();
    switch (command_) {
    case 0x04:
        if (count_ == 1) {
            wel_ = false;
        }
        return;
    case 0x02:
        if (count_ >= 4) {
            const std::uint32_t page = start_ & ~0xFFu;
            for (std::size_t i = 0; i < program_.size(); ++i) {
                if (program_[i] >= 0) {
                    mem_[(page + i) % size] &= static_cast<std::uint8_t>(program_[i]);
                }
            }
            busy_until_ = when + timing_.page_program;
            wel_ = false;
            dirty_ = true;
        }
        return;
    case 0x20:
    case 0xD8:
        if (count_ == 4) {
            const std::size_t block = command_ == 0x20 ? 4096 : 65536;
            const std::size_t first = (address_ % size) & ~(block - 1);
            std::fill(mem_.begin() + static_cast<std::ptrdiff_t>(first),
                      mem_.begin() + static_cast<std::ptrdiff_t>(std::min(size, first + block)), 0xFF);
            busy_until_ = when + (command_ == 0x20 ? timing_.sector_erase : timing_.block_erase);
            wel_ = false;
            dirty_ = true;
        }
        return;
    case 0xC7:
    case 0x60:
        if (count_ == 1) {
            std::fill(mem_.begin(), mem_.end(), 0xFF);
            busy_until_ = when + timing_.chip_erase;
            wel_ = false;
            dirty_ = true;
        }
        return;
    default: return;
    }
}

std::uint8_t SpiNorFlash::exchange(std::uint8_t mosi, Cycle when)
{
    if (!selected_) {
        return 0xFF;
    }
    const unsigned n = count_++;
    if (n == 0) {
        command_ = mosi;
        // While busy only the status register can be read.
        if (busy(when) && command_ != 0x05) {
            command_ = 0xFF;
        }
        return 0xFF;
    }
    switch (command_) {
    case 0x05: return status(when);
    case 0x9F: return n <= 3 ? static_cast<std::uint8_t>(jedec_ >> (8 * (3 - n))) : 0xFF;
    case 0x03:
    case 0x0B:
    case 0x02:
    case 0x20:
    case 0xD8:
        if (n <= 3) {
            address_ = (address_ << 8 | mosi) & 0xFFFFFFu;
            if (n == 1) {
                address_ = mosi;
            }
            return 0xFF;
        }
        if (command_ == 0x02) {
            // Data beyond the end of the page wraps to its start, over what came first.
            if (n == 4) {
                start_ = address_;
                program_.assign(256, -1);
            }
            program_[(start_ + (n - 4)) & 0xFFu] = mosi;
            return 0xFF;
        }
        if (command_ == 0x03 || (command_ == 0x0B && n >= 5)) {
            const std::uint8_t b = mem_[address_ % mem_.size()];
            address_ = (address_ + 1) % mem_.size();
            return b;
        }
        return 0xFF;
    default: return 0xFF;
    }
}

std::string SpiNorFlash::save()
{
    if (file_.empty() || !dirty_) {
        return {};
    }
    dirty_ = false;
    return store_contents(file_, mem_);
}

}  // namespace f401emu
