#include "device_file.h"

#include "sim/time_units.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <stdexcept>

namespace f401emu {

namespace {

using nlohmann::json;

class Bad : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::uint64_t number(const json& j, const std::string& what)
{
    if (j.is_number_unsigned()) {
        return j.get<std::uint64_t>();
    }
    if (j.is_number_integer() && j.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(j.get<std::int64_t>());
    }
    if (j.is_string()) {
        const std::string s = j.get<std::string>();
        std::size_t used = 0;
        try {
            const bool hex = s.starts_with("0x") || s.starts_with("0X");
            const std::uint64_t v = std::stoull(hex ? s.substr(2) : s, &used, hex ? 16 : 10);
            if (used == (hex ? s.size() - 2 : s.size()) && !s.empty()) {
                return v;
            }
        } catch (const std::exception&) {
        }
    }
    throw Bad(what + " must be a whole number (decimal or 0x hexadecimal), not " + j.dump());
}

std::uint64_t field(const json& d, const char* key, const std::string& what, std::uint64_t max)
{
    if (!d.contains(key)) {
        throw Bad(what + " has no \"" + key + "\"");
    }
    const std::uint64_t v = number(d.at(key), what + " \"" + key + "\"");
    if (v > max) {
        throw Bad(what + " \"" + key + "\" is " + std::to_string(v) + "; at most " + std::to_string(max));
    }
    return v;
}

std::uint64_t field_or(const json& d, const char* key, const std::string& what, std::uint64_t max, std::uint64_t dflt)
{
    return d.contains(key) ? field(d, key, what, max) : dflt;
}

std::string text(const json& d, const char* key, const std::string& what, const std::string& dflt = {})
{
    if (!d.contains(key)) {
        return dflt;
    }
    if (!d.at(key).is_string()) {
        throw Bad(what + " \"" + key + "\" must be a string");
    }
    return d.at(key).get<std::string>();
}

unsigned bus_number(const std::string& bus, const char* kind, unsigned count, const std::string& what)
{
    if (bus.size() == std::string(kind).size() + 1 && bus.starts_with(kind)) {
        const int n = bus.back() - '0';
        if (n >= 1 && n <= static_cast<int>(count)) {
            return static_cast<unsigned>(n);
        }
    }
    throw Bad(what + " \"bus\" is \"" + bus + "\"; the board has " + kind + "1.." + kind + std::to_string(count));
}

Cycle milliseconds_field(const json& d, const char* key, const std::string& what, double dflt)
{
    if (!d.contains(key)) {
        return from_seconds(dflt / 1000.0);
    }
    const json& j = d.at(key);
    if (!j.is_number() || j.get<double>() < 0 || j.get<double>() > 1e6) {
        throw Bad(what + " \"" + key + "\" must be a number of milliseconds from 0 to 1000000");
    }
    return from_seconds(j.get<double>() / 1000.0);
}

void known_keys(const json& d, std::initializer_list<const char*> keys, const std::string& what)
{
    const std::set<std::string> known(keys.begin(), keys.end());
    for (const auto& [k, v] : d.items()) {
        if (known.count(k) == 0) {
            std::string list;
            for (const char* key : keys) {
                list += (list.empty() ? "" : ", ") + std::string(key);
            }
            throw Bad(what + " has an unknown key \"" + k + "\" (known: " + list + ")");
        }
    }
}

void add_device(const json& d, std::size_t index, DescribedDevices& into)
{
    if (!d.is_object()) {
        throw Bad("device " + std::to_string(index + 1) + " is not an object");
    }
    const std::string type = text(d, "type", "device " + std::to_string(index + 1));
    const std::string name = text(d, "name", "device", type + "-" + std::to_string(index + 1));
    const std::string what = "device '" + name + "'";
    const std::string bus = text(d, "bus", what);
    if (type == "i2c-registers") {
        known_keys(d, {"type", "name", "bus", "address", "ten_bit", "register_bits", "registers"}, what);
        const bool ten = d.contains("ten_bit") && d.at("ten_bit").is_boolean() && d.at("ten_bit").get<bool>();
        const auto address = static_cast<std::uint16_t>(field(d, "address", what, ten ? 0x3FF : 0x7F));
        const auto bits = static_cast<unsigned>(field_or(d, "register_bits", what, 32, 8));
        if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
            throw Bad(what + " \"register_bits\" must be 8, 16, 24 or 32");
        }
        std::map<std::uint8_t, I2cRegisterMap::Register> regs;
        if (d.contains("registers")) {
            if (!d.at("registers").is_object()) {
                throw Bad(what + " \"registers\" must be an object of register numbers");
            }
            const std::uint64_t top = bits == 32 ? 0xFFFFFFFFull : (1ull << bits) - 1;
            for (const auto& [key, r] : d.at("registers").items()) {
                const std::string rw = what + " register " + key;
                const auto number_of = number(json(key), rw);
                if (number_of > 0xFF) {
                    throw Bad(rw + ": register numbers go from 0 to 0xFF");
                }
                I2cRegisterMap::Register reg;
                if (r.is_object()) {
                    known_keys(r, {"value", "read_only", "source"}, rw);
                    reg.value = static_cast<std::uint32_t>(field_or(r, "value", rw, top, 0));
                    reg.read_only = static_cast<std::uint32_t>(field_or(r, "read_only", rw, top, 0));
                    if (r.contains("source")) {
                        try {
                            reg.source = parse_register_source(text(r, "source", rw));
                        } catch (const std::invalid_argument& e) {
                            throw Bad(rw + ": " + e.what());
                        }
                    }
                } else {
                    reg.value = static_cast<std::uint32_t>(number(r, rw));
                }
                regs[static_cast<std::uint8_t>(number_of)] = reg;
            }
        }
        into.i2c.push_back({bus_number(bus, "I2C", 3, what),
                            std::make_unique<I2cRegisterMap>(name, address, ten, bits, std::move(regs))});
        return;
    }
    if (type == "24xx") {
        known_keys(d, {"type", "name", "bus", "address", "size", "page", "write_ms", "file"}, what);
        const auto address = static_cast<std::uint16_t>(field_or(d, "address", what, 0x7F, 0x50));
        const std::size_t size = field(d, "size", what, 1u << 17);
        const std::size_t page = field_or(d, "page", what, 256, 8);
        if (size < 128 || (size & (size - 1)) != 0) {
            throw Bad(what + " \"size\" must be a power of two from 128 bytes (24xx01) to 131072 (24xx1025)");
        }
        if (page == 0 || (page & (page - 1)) != 0 || page > size) {
            throw Bad(what + " \"page\" must be a power of two no larger than the size");
        }
        if (size > 65536) {
            throw Bad(what + ": sizes above 64 KiB (the block bit of a 24xx1025) are not modelled");
        }
        const Cycle write_time = milliseconds_field(d, "write_ms", what, 5.0);
        const std::string file = text(d, "file", what);
        into.i2c.push_back({bus_number(bus, "I2C", 3, what),
                            std::make_unique<I2cEeprom>(name, address, size, page, write_time, file)});
        return;
    }
    if (type == "spi-nor") {
        known_keys(d,
                   {"type", "name", "bus", "cs", "jedec_id", "size", "file", "page_program_ms", "sector_erase_ms",
                    "block_erase_ms", "chip_erase_ms"},
                   what);
        const std::string cs = text(d, "cs", what, "NSS");
        const bool pin = cs.size() >= 3 && cs.size() <= 4 && cs[0] == 'P' &&
                         std::string_view("ABCDEH").find(cs[1]) != std::string_view::npos &&
                         std::all_of(cs.begin() + 2, cs.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                         std::stoi(cs.substr(2)) <= 15;
        if (cs != "NSS" && !pin) {
            throw Bad(what + " \"cs\" is \"" + cs +
                      "\"; give a pin (PA0..PE15, PH0, PH1) or NSS (the SPI's own NSS output)");
        }
        const auto jedec = static_cast<std::uint32_t>(field_or(d, "jedec_id", what, 0xFFFFFF, 0xEF4016));
        const std::size_t size = field_or(d, "size", what, 1u << 24, 4u << 20);
        if (size < 65536 || (size & (size - 1)) != 0) {
            throw Bad(what + " \"size\" must be a power of two from 64 KiB to 16 MiB");
        }
        const SpiNorFlash::Timing timing{
            milliseconds_field(d, "page_program_ms", what, 0.7), milliseconds_field(d, "sector_erase_ms", what, 45),
            milliseconds_field(d, "block_erase_ms", what, 150), milliseconds_field(d, "chip_erase_ms", what, 10000)};
        into.spi.push_back({bus_number(bus, "SPI", 4, what), cs,
                            std::make_unique<SpiNorFlash>(name, jedec, size, timing, text(d, "file", what))});
        return;
    }
    throw Bad(what + " has type \"" + type + "\"; known: i2c-registers, 24xx, spi-nor");
}

}  // namespace

void read_device_file(const std::string& path, DescribedDevices& into)
{
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read the device file '" + path + "'");
    }
    json j;
    try {
        j = json::parse(in);
    } catch (const json::parse_error& e) {
        throw std::runtime_error("the device file '" + path + "' is not JSON: " + e.what());
    }
    try {
        if (j.is_object() && j.contains("devices")) {
            if (!j.at("devices").is_array()) {
                throw Bad("\"devices\" must be an array");
            }
            std::size_t i = 0;
            for (const json& d : j.at("devices")) {
                add_device(d, i++, into);
            }
        } else {
            add_device(j, 0, into);
        }
    } catch (const Bad& e) {
        throw std::runtime_error("the device file '" + path + "': " + e.what());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error("the device file '" + path + "': " + e.what());
    }
}

}  // namespace f401emu
