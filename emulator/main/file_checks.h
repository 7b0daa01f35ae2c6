// Checks made before the board starts, so that a file that cannot be written is reported at
// once instead of after a run of minutes.
#pragma once

#include <string>

namespace f401emu {

// Throws std::runtime_error naming `what` (e.g. "the report") and the path when the file
// could not be created or replaced: its folder is missing or not writable, or the path is a
// folder or a file that may not be written. Creates nothing.
void check_writable(const std::string& path, const std::string& what);

}  // namespace f401emu
