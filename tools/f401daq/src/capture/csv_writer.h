// The capture's CSV file. Rows go to FILE.partial beside the target and reach it a few times
// per second; commit() renames it to FILE, so an earlier FILE stays intact until a capture
// has finished, and a capture cut short still leaves every row that was received.
//
// A write that fails (disk full, a file-size limit, a closed pipe) leaves only whole rows
// behind: the file is cut back to the end of the last row written in full. The writer then
// takes no more rows and never renames the partial file over an earlier FILE.
//
// Standard output, a character device (/dev/null, a terminal) or a FIFO is written in place:
// there is nothing to rename, and a file renamed over a device would replace it.
#pragma once

#include "protocol/firmware_protocol.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace f401daq {

// "device_time_s,value,volts,host_time_s" in ADC mode; no volts column in table mode.
std::string csv_header(Mode mode);

struct CsvWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CsvWriter {
public:
    // "-" writes to standard output. Throws std::runtime_error naming the file when it cannot
    // be created, before anything is sent to the board.
    CsvWriter(std::string path, Mode mode, double vref);
    // A file of its own in $TMPDIR (or /tmp), made with a name nobody can predict; written in
    // place and removed by abandon().
    static std::unique_ptr<CsvWriter> temporary(Mode mode, double vref);
    // The rows that were not committed stay in the partial file.
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    // Throw CsvWriteError once a write has failed; failed() and error() tell it afterwards.
    void write(std::int64_t device_ticks, int value, double host_seconds);
    void flush();
    // Finishes the file under its final name (also when the capture ended on an error).
    // Throws CsvWriteError, and then renames nothing, when the last rows cannot be written.
    void commit();
    // Removes the unfinished file: nothing was captured, an earlier FILE stays as it was.
    void abandon();

    const std::string& path() const { return path_; }
    // Where the rows are now: the partial file until commit(), standard output, the device.
    std::string where() const;
    // The rows are in FILE.partial, not yet (or, after a failure, never) under the final name.
    bool in_partial() const { return !partial_.empty(); }
    // The file after symbolic links; the temporary copy's name.
    const std::string& target() const { return target_; }
    // Called around each write to the file (standard output: the progress line steps aside).
    void set_write_hooks(std::function<void()> before, std::function<void()> after)
    {
        before_write_ = std::move(before);
        after_write_ = std::move(after);
    }
    // A plain file that a plot can read back once committed.
    bool rereadable() const { return regular_; }
    std::int64_t rows() const { return rows_; }
    // Rows that reached the file whole.
    std::int64_t rows_written() const { return lines_written_ > 0 ? lines_written_ - 1 : 0; }
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }

private:
    CsvWriter(Mode mode, double vref) : mode_(mode), vref_(vref) {}
    void open_in_place(bool fifo);
    void write_out();
    [[noreturn]] void fail(int err);
    void close_fd();

    std::string path_;     // as given
    std::string target_;   // after symbolic links
    std::string partial_;  // "" when written in place
    Mode mode_;
    double vref_;
    int fd_ = -1;
    bool to_stdout_ = false;
    bool temporary_ = false;
    bool regular_ = false;  // can be cut back to a row boundary
    std::string pending_;   // whole rows not yet written
    std::int64_t rows_ = 0;
    std::int64_t lines_written_ = 0;
    long long bytes_written_ = 0;
    std::string error_;
    std::function<void()> before_write_;
    std::function<void()> after_write_;
};

}  // namespace f401daq
