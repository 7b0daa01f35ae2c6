// An output file that replaces an earlier one only once it is complete. The bytes go to
// "<path>.partial" beside it; commit() renames that over the path, so a run that fails (a
// full disk, a crash) never leaves the earlier file cut short. A path that names no regular
// file (a FIFO, /dev/null) or one under /dev or /proc (/dev/stdout redirected to a file) is
// written directly, as nothing there can be kept.
#pragma once

#include <functional>
#include <ostream>
#include <string>

namespace f401emu {

class OutputFile {
public:
    // Opens the file for `what` ("the trace", "the report"); throws std::runtime_error naming
    // both when it cannot. A FIFO without a reader is waited for: the wait is told on `log`
    // and ends early (with an error) when `give_up` says so.
    OutputFile(const std::string& path, const std::string& what, std::ostream* log = nullptr,
               std::function<bool()> give_up = {});
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    int fd() const { return fd_; }
    // Written straight to the path (no partial file).
    bool direct() const { return direct_; }
    // The path as given, and where the bytes go until commit().
    const std::string& path() const { return path_; }
    const std::string& partial_path() const { return partial_; }
    // Whether a file stood at the path before (and stays there unless commit() succeeds).
    bool had_earlier() const { return had_earlier_; }

    // All bytes are written: to disk, then into place. False with `error` set; the partial
    // file stays as it is then.
    bool commit(std::string& error);
    // Closes and deletes the partial file: the earlier file, if any, stays.
    void discard();
    // Closes without deleting anything: the partial file keeps what was written.
    void keep_partial();

private:
    std::string path_;     // as given
    std::string target_;   // what is replaced: the path, or where its symbolic link points
    std::string partial_;  // empty when direct
    int fd_ = -1;
    bool direct_ = false;
    bool had_earlier_ = false;
    bool done_ = false;
};

}  // namespace f401emu
