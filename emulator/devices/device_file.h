// The devices on the buses, described in a JSON file given with --device FILE:
//
//   {"devices": [
//     {"type": "i2c-registers", "name": "sensor", "bus": "I2C1", "address": "0x48",
//      "register_bits": 16,
//      "registers": {"0x00": {"source": "sine:1:800:2000"},
//                    "0x01": {"value": "0x6000", "read_only": "0x00FF"}}},
//     {"type": "24xx", "name": "eeprom", "bus": "I2C1", "address": "0x50", "size": 4096,
//      "page": 32, "write_ms": 5, "file": "eeprom.bin"},
//     {"type": "spi-nor", "name": "flash", "bus": "SPI1", "cs": "PA4", "jedec_id": "0xEF4016",
//      "size": 4194304, "file": "flash.bin"}
//   ]}
//
// (one device object alone is also taken). Numbers may be given as JSON numbers or as
// strings in decimal or 0x hexadecimal. A file named for a device's contents is read at
// start (a missing file: the device is erased) and written whole at the end of the run.
#pragma once

#include "devices.h"

#include <memory>
#include <string>
#include <vector>

namespace f401emu {

struct DescribedDevices {
    struct OnI2c {
        unsigned bus;  // 1..3
        std::unique_ptr<I2cDevice> device;
    };
    struct OnSpi {
        unsigned bus;    // 1..4
        std::string cs;  // a pin ("PA4", "PB6"), or "NSS": the SPI's own NSS output
        std::unique_ptr<SpiDevice> device;
    };
    std::vector<OnI2c> i2c;
    std::vector<OnSpi> spi;
};

// Adds the devices the file describes. Throws std::runtime_error naming the file and what is
// wrong in it.
void read_device_file(const std::string& path, DescribedDevices& into);

}  // namespace f401emu
