// --itm FILE and --itm-text FILE: what the firmware sends on the ITM's stimulus ports, as the
// SWO stream a debugger's trace viewer reads (the ITM's packets, unformatted) and as plain
// text (the bytes of port 0, the port printf-style output uses). Each file is written whole
// when the run ends, or not at all: an earlier file stays until the new one is complete.
#pragma once

#include "core/itm.h"

#include <string>

namespace f401emu {

class ItmOutput {
public:
    ItmOutput(std::string swo_path, std::string text_path);

    void add(const ItmPacket& p);
    // Writes the files; throws std::runtime_error naming the file that could not be written.
    void finish() const;

    std::size_t packets() const { return packets_; }

private:
    std::string swo_path_, text_path_;
    std::string swo_, text_;
    std::size_t packets_ = 0;
};

}  // namespace f401emu
