// Where an output named on the command line (--csv, --plot) really goes. A symbolic link is
// followed, so that its target is written and the link stays; a file that exists or is new is
// written beside itself and renamed over it; a character device (/dev/null, a terminal) or a
// FIFO is written in place, since renaming a file over it would replace the device node.
#pragma once

#include <string>

namespace f401daq {

struct OutputTarget {
    enum class Kind { File, Device, Fifo };
    Kind kind = Kind::File;
    std::string path;  // after the links
};

// `option` ("--csv", "plot output") starts the messages. Throws std::runtime_error when the
// name is a folder, sits in a folder that does not exist, is a link that leads nowhere it can
// follow, or is something else that is not a file (a socket, a block device); with
// `in_place_ok` false, character devices and FIFOs are refused too.
OutputTarget resolve_output(const std::string& given, const std::string& option, bool in_place_ok);

// "a.csv" or "a.csv (a link to /data/b.csv)", for messages.
std::string describe_output(const std::string& given, const OutputTarget& target);

}  // namespace f401daq
