// The serial ports that libserialport finds, with their USB descriptions, so that the
// board's virtual COM port (the ST-LINK's, USB vendor 0483) is easy to pick out.
#pragma once

#include <string>
#include <vector>

namespace f401daq {

struct PortInfo {
    std::string name;         // /dev/ttyACM0
    std::string description;  // "STM32 STLink - ST-Link VCP Ctrl"
    bool usb = false;
    int vid = 0;
    int pid = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
};

std::vector<PortInfo> list_ports();
// One port per line; USB ports with their vendor:product ids and serial number.
std::string format_ports(const std::vector<PortInfo>& ports);
// For error messages: "Serial ports here: ...; f401daq ports lists them." or a hint when none.
std::string known_ports_hint();

}  // namespace f401daq
