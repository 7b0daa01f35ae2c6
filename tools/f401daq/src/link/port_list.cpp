#include "link/port_list.h"

#include <libserialport.h>
#include <cstdio>
#include <filesystem>

namespace f401daq {

namespace {

// The Nucleo's ST-LINK enumerates with STMicroelectronics' USB vendor id.
constexpr int kStVendorId = 0x0483;

std::string str(const char* s) { return s != nullptr ? s : ""; }

// libserialport describes a port without USB details by its own name ("ttyS0"): no news.
bool worth_showing(const PortInfo& p)
{
    return !p.description.empty() && p.description != p.name &&
           p.description != std::filesystem::path(p.name).filename().string();
}

}  // namespace

std::vector<PortInfo> list_ports()
{
    std::vector<PortInfo> out;
    sp_port** ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) {
        return out;
    }
    for (int i = 0; ports[i] != nullptr; ++i) {
        sp_port* p = ports[i];
        PortInfo info;
        info.name = str(sp_get_port_name(p));
        info.description = str(sp_get_port_description(p));
        if (sp_get_port_transport(p) == SP_TRANSPORT_USB) {
            info.usb = true;
            sp_get_port_usb_vid_pid(p, &info.vid, &info.pid);
            info.manufacturer = str(sp_get_port_usb_manufacturer(p));
            info.product = str(sp_get_port_usb_product(p));
            info.serial = str(sp_get_port_usb_serial(p));
        }
        out.push_back(std::move(info));
    }
    sp_free_port_list(ports);
    return out;
}

std::string format_ports(const std::vector<PortInfo>& ports)
{
    if (ports.empty()) {
        return "no serial ports found: plug the board in by its ST-LINK USB connector, or use the emulated\n"
               "board (f401emu --serial pty prints a pty path, --serial tcp:PORT gives tcp:127.0.0.1:PORT)\n";
    }
    std::string out;
    for (const auto& p : ports) {
        out += p.name;
        if (worth_showing(p)) {
            out += "  " + p.description;
        }
        if (p.usb) {
            char ids[64];
            std::snprintf(ids, sizeof ids, "  [USB %04x:%04x", p.vid, p.pid);
            out += ids;
            if (!p.serial.empty()) {
                out += " serial " + p.serial;
            }
            out += "]";
            if (p.vid == kStVendorId) {
                out += "  <- ST-LINK virtual COM port: likely the Nucleo board";
            }
        }
        out += "\n";
    }
    return out;
}

std::string known_ports_hint()
{
    auto ports = list_ports();
    if (ports.empty()) {
        return "No serial port found on this machine: is the board plugged in?";
    }
    std::string out = "Serial ports here:";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        out += (i == 0 ? " " : ", ") + ports[i].name;
        if (worth_showing(ports[i])) {
            out += " (" + ports[i].description + ")";
        }
    }
    return out + "; f401daq ports describes them.";
}

}  // namespace f401daq
