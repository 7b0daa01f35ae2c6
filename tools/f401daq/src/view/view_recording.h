// The "record" button: the records as they come, into a CSV file with the columns of
// `capture` and its FILE.partial rule (rows go to FILE.partial, renamed to FILE when the
// recording stops). The program picks the file name in its recording folder, so nothing the
// page sends can name a path.
#pragma once

#include "capture/csv_writer.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace f401daq {

class Recording {
public:
    Recording(std::string dir, double vref) : dir_(std::move(dir)), vref_(vref) {}

    bool active() const { return writer_ != nullptr; }
    Mode mode() const { return mode_; }
    // Opens f401daq-YYYYMMDD-HHMMSS.csv (a free name) in the folder. Throws
    // std::runtime_error naming the file when it cannot be created.
    void start(Mode mode);
    void write(std::int64_t device_ticks, int value);
    void flush();
    // Renames FILE.partial to FILE; a recording without a row leaves no file.
    void stop();
    // A write failed: keep the rows in FILE.partial, say why, record no more.
    void fail(const std::string& why);

    const std::string& path() const { return path_; }  // the file being written
    std::int64_t rows() const { return writer_ ? writer_->rows() : 0; }
    const std::string& finished_path() const { return finished_; }  // the last one completed
    std::int64_t finished_rows() const { return finished_rows_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    double vref_;
    Mode mode_ = Mode::Adc;
    std::unique_ptr<CsvWriter> writer_;
    std::string path_;
    std::string finished_;
    std::int64_t finished_rows_ = 0;
    std::string error_;
    std::chrono::steady_clock::time_point t0_{};
};

}  // namespace f401daq
