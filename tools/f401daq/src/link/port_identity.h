// Which device a serial port's name stands for, so that after the port went away a capture
// reconnects only to the same board. A pseudo-terminal's name is handed to whichever program
// asks for a pty next, so a pty is never taken for the board again; a USB port is the board
// when it has the same serial number (or, without one, the same vendor and product); another
// serial device when it is the same device node.
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>

namespace f401daq {

struct PortIdentity {
    bool pty = false;
    dev_t device = 0;  // st_rdev
    bool usb = false;
    int vid = 0;
    int pid = 0;
    std::string usb_serial;
    std::string description;
};

// Looks at the device under `path` without opening it. Throws OpenError (NotFound) when
// nothing is there.
PortIdentity identify_port(const std::string& path);

// True for the slave side of a pseudo-terminal (Unix 98 ptys, /dev/pts/N).
bool is_pty_device(dev_t device);

// "" when `now` is the device `before` was; otherwise what appeared instead, for a message
// such as "/dev/ttyACM0 is now USB 0403:6001 serial A10K (FT232R), not the board's port".
std::string different_device(const PortIdentity& before, const PortIdentity& now, const std::string& path);

// Before `path` is opened again after the link to the board was lost: "" when it may be, or
// why not. `for_good` is set for a pty, whose name is never the board's again. Throws
// OpenError (NotFound) when nothing is under the name yet. Nothing to check without `board`
// (a TCP link).
std::string reopen_refusal(const std::optional<PortIdentity>& board, const std::string& path, bool& for_good);

// "USB 0483:374b serial 066B (STM32 STLink)", "a pseudo-terminal", "device 4:64".
std::string describe_port(const PortIdentity& p);

}  // namespace f401daq
