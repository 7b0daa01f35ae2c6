// The capture's CSV file. Rows go to FILE.partial beside the target and are flushed a few
// times per second; commit() renames it to FILE, so an earlier FILE stays intact until a
// capture has data, and a capture cut short still leaves every row that was received.
#pragma once

#include "firmware_protocol.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace f401daq {

// "device_time_s,value,volts,host_time_s" in ADC mode; no volts column in table mode.
std::string csv_header(Mode mode);

class CsvWriter {
public:
    // "-" writes to standard output. Throws std::runtime_error naming the file when it cannot
    // be created, before anything is sent to the board.
    CsvWriter(std::string path, Mode mode, double vref);
    ~CsvWriter();
    CsvWriter(const CsvWriter&) = delete;
    CsvWriter& operator=(const CsvWriter&) = delete;

    void write(std::int64_t device_ticks, int value, double host_seconds);
    void flush();
    // Finishes the file under its final name (also when the capture ended on an error).
    void commit();
    // Removes the unfinished file: nothing was captured, an earlier FILE stays as it was.
    void abandon();

    const std::string& path() const { return path_; }
    std::int64_t rows() const { return rows_; }

private:
    void check(bool ok, const char* what);

    std::string path_;
    std::string partial_;
    Mode mode_;
    double vref_;
    std::FILE* file_ = nullptr;
    bool to_stdout_ = false;
    std::int64_t rows_ = 0;
};

}  // namespace f401daq
