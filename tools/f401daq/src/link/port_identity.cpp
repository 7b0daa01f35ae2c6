#include "link/port_identity.h"

#include "link/link_errors.h"
#include "link/port_list.h"

#include <libserialport.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace f401daq {

namespace {

// Unix 98 pty slaves: majors 136 to 143 (Documentation/admin-guide/devices.txt).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorLast = 143;

std::string str(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

bool is_pty_device(dev_t device)
{
    unsigned m = major(device);
    return m >= kPtySlaveMajorFirst && m <= kPtySlaveMajorLast;
}

PortIdentity identify_port(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw OpenError(OpenError::Kind::NotFound, path + " does not exist (" + std::strerror(errno) + ")");
    }
    PortIdentity id;
    id.device = st.st_rdev;
    id.pty = S_ISCHR(st.st_mode) && is_pty_device(st.st_rdev);
    sp_port* port = nullptr;
    if (!id.pty && sp_get_port_by_name(path.c_str(), &port) == SP_OK) {
        id.description = str(sp_get_port_description(port));
        if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
            id.usb = true;
            sp_get_port_usb_vid_pid(port, &id.vid, &id.pid);
            id.usb_serial = str(sp_get_port_usb_serial(port));
        }
        sp_free_port(port);
    }
    return id;
}

std::string describe_port(const PortIdentity& p)
{
    if (p.pty) {
        return "a pseudo-terminal";
    }
    char buf[64];
    if (p.usb) {
        std::snprintf(buf, sizeof buf, "USB %04x:%04x", p.vid, p.pid);
        std::string out = buf;
        if (!p.usb_serial.empty()) {
            out += " serial " + p.usb_serial;
        }
        return p.description.empty() ? out : out + " (" + p.description + ")";
    }
    std::snprintf(buf, sizeof buf, "device %u:%u", major(p.device), minor(p.device));
    return p.description.empty() ? buf : std::string(buf) + " (" + p.description + ")";
}

std::string different_device(const PortIdentity& before, const PortIdentity& now, const std::string& path)
{
    bool same;
    if (before.pty || now.pty) {
        same = false;
    } else if (!before.usb_serial.empty()) {
        same = now.usb && now.usb_serial == before.usb_serial;
    } else if (before.usb) {
        same = now.usb && now.usb_serial.empty() && now.vid == before.vid && now.pid == before.pid;
    } else {
        same = !now.usb && now.device == before.device;
    }
    if (same) {
        return "";
    }
    return path + " is now " + describe_port(now) + ", not the board's port (" + describe_port(before) + ")";
}

std::string reopen_refusal(const std::optional<PortIdentity>& board, const std::string& path, bool& for_good)
{
    for_good = false;
    if (!board) {
        return "";
    }
    if (board->pty) {
        for_good = true;
        return "the board's pseudo-terminal " + path +
               " went away; a pty does not come back under the same name (another program may have it now), so it "
               "is not opened again: start the board again and use the pty it prints";
    }
    return different_device(*board, identify_port(path), path);
}

}  // namespace f401daq
