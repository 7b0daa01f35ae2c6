// Runs the f401daq program as a user would and collects what it says.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace f401daq::test {

struct ToolResult {
    int exit_code = -1;  // -1: killed on the timeout
    std::string out;
    std::string err;
};

// Path of the f401daq binary under test.
std::string tool_path();

// Runs `prefix... f401daq args...` (prefix: e.g. setpriv to run as another user), killing it
// after `timeout`. `while_running`, when given, is called every 20 ms with the child's pid.
ToolResult run_tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30),
                    const std::vector<std::string>& prefix = {}, const std::function<void(pid_t)>& while_running = {});

// The same with standard error on a pseudo-terminal, as when a user runs it in a terminal.
// With `stdout_too`, standard output goes to that terminal as well, and `err` holds both as
// the terminal received them.
ToolResult run_tool_on_terminal(const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(30), bool stdout_too = false);

// What a terminal shows after `text`: CR returns to the start of the line, ESC [ K erases to
// its end, LF ends it. One string per line.
std::vector<std::string> render_terminal(const std::string& text);

// Reads a whole file ("" when it is missing).
std::string read_file(const std::string& path);

// Reads a FIFO as its reader, from now until the writer that came closes it, at most `limit`.
std::string read_fifo(const std::string& path, std::chrono::milliseconds limit);

// A character device to write to: /dev/null (minor 3) or /dev/full (minor 7). As root, a node
// of its own in `dir`, so that a tool that wrongly renamed a file over it could not replace
// the machine's /dev/null; other users cannot replace the real one, and get it.
std::string test_device(const std::string& dir, const std::string& name, unsigned minor);

// A fresh folder under /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Splits text into lines (without their line feeds).
std::vector<std::string> split_lines(const std::string& text);

}  // namespace f401daq::test
