// Checks made before the board starts, so that a file that cannot be written is reported at
// once instead of after a run of minutes.
#pragma once

#include <string>
#include <vector>

namespace f401emu {

// Throws std::runtime_error naming `what` (e.g. "the report") and the path when the file
// could not be created or replaced: its folder is missing or not writable, or the path is a
// folder or a file that may not be written. Creates nothing.
void check_writable(const std::string& path, const std::string& what);

// The whole of a text file the run reads (`what`: "the script"), a line at a time within
// `max_line` bytes: a folder, or a file without line ends (a device such as /dev/zero, a
// file that is no text), is refused naming the file and the line, instead of being read
// until memory runs out. Throws std::runtime_error.
std::string read_text_file(const std::string& path, const std::string& what, std::size_t max_line = 64 * 1024);

// A file the run names, as an option gives it: "--record" and its path.
struct NamedFile {
    std::string option;
    std::string path;
};

// Whether two paths name the same file: the same file on disk when both exist (links
// followed), else the same place (the folder resolved, the name the same).
bool same_file(const std::string& a, const std::string& b);

// The first clash among the run's files, as a message: an output that is one of the inputs
// (it would destroy it before it is read, or as it is read), or two outputs on one file (one
// would replace the other). Outputs that are no regular file (a FIFO, /dev/null) may be
// shared. Empty when there is none.
std::string file_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs);

}  // namespace f401emu
