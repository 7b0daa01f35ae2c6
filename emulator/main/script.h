// Timed input for the board's receiver. One entry per line, "SECONDS TEXT":
//   # comment lines and blank lines are skipped
//   0.1 fvz=500\r
//   0.5 start\r
// SECONDS is simulated time since reset and must not decrease from line to line. TEXT is the
// rest of the line with spaces around it dropped (write \x20 for a space there); '#' inside
// TEXT is an ordinary character. Escapes: \r \n \t \\ \xHH.
// A TEXT of "@button press" or "@button release" is no serial input: it presses or releases
// the Nucleo's user button B1 at that time. Any other TEXT starting with '@' is refused
// (write \x40 for an '@' sent on the line).
#pragma once

#include "sim/scheduler.h"

#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

struct ScriptEntry {
    enum class Kind : std::uint8_t { Serial, ButtonPress, ButtonRelease };
    Cycle when;
    std::string bytes;
    int line;
    Kind kind = Kind::Serial;
};

// Throws std::runtime_error "NAME:LINE: what is wrong".
std::vector<ScriptEntry> parse_script(std::istream& in, const std::string& name);
std::vector<ScriptEntry> load_script(const std::string& path);

// The escapes above. Throws std::invalid_argument naming the bad escape.
std::string unescape(std::string_view text);

}  // namespace f401emu
