#include "csv_writer.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace f401daq {

namespace fs = std::filesystem;

std::string csv_header(Mode mode) {
    return mode == Mode::Adc ? "device_time_s,value,volts,host_time_s" : "device_time_s,value,host_time_s";
}

CsvWriter::CsvWriter(std::string path, Mode mode, double vref)
    : path_(std::move(path)), mode_(mode), vref_(vref) {
    if (path_ == "-") {
        to_stdout_ = true;
        file_ = stdout;
    } else {
        std::error_code ec;
        if (fs::is_directory(path_, ec)) {
            throw std::runtime_error("--csv " + path_ + " is a folder; give a file name such as " +
                                     (fs::path(path_) / "capture.csv").string());
        }
        fs::path dir = fs::path(path_).parent_path();
        if (!dir.empty() && !fs::is_directory(dir, ec)) {
            throw std::runtime_error("--csv " + path_ + ": the folder " + dir.string() +
                                     " does not exist; create it or choose another path");
        }
        partial_ = path_ + ".partial";
        int fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw std::runtime_error("--csv " + path_ + " cannot be written (" + std::strerror(errno) +
                                     " on " + partial_ + "); choose a folder you can write to");
        }
        file_ = ::fdopen(fd, "w");
        if (file_ == nullptr) {
            ::close(fd);
            throw std::runtime_error("--csv " + path_ + ": " + std::strerror(errno));
        }
    }
}

CsvWriter::~CsvWriter() {
    if (file_ != nullptr) {
        try {
            commit();
        } catch (const std::exception&) {
            // The rows stay in the .partial file; the capture has reported its error already.
        }
    }
}

void CsvWriter::check(bool ok, const char* what) {
    if (!ok) {
        std::string where = to_stdout_ ? std::string("standard output") : partial_;
        throw std::runtime_error(std::string(what) + " " + where + " failed: " + std::strerror(errno));
    }
}

void CsvWriter::write(std::int64_t device_ticks, int value, double host_seconds) {
    if (rows_ == 0) {
        // Written with the first row, so that a capture that gets nothing prints nothing.
        std::string header = csv_header(mode_) + "\n";
        check(std::fputs(header.c_str(), file_) >= 0, "writing");
    }
    // Device time printed from the integer count: exact to the board's 0.1 ms.
    int n;
    if (mode_ == Mode::Adc) {
        n = std::fprintf(file_, "%" PRId64 ".%04" PRId64 ",%d,%.5f,%.6f\n", device_ticks / kTicksPerSecond,
                         device_ticks % kTicksPerSecond, value, value * vref_ / 4095.0, host_seconds);
    } else {
        n = std::fprintf(file_, "%" PRId64 ".%04" PRId64 ",%d,%.6f\n", device_ticks / kTicksPerSecond,
                         device_ticks % kTicksPerSecond, value, host_seconds);
    }
    check(n > 0, "writing");
    ++rows_;
}

void CsvWriter::flush() {
    if (file_ != nullptr) {
        check(std::fflush(file_) == 0, "writing");
    }
}

void CsvWriter::commit() {
    if (file_ == nullptr) {
        return;
    }
    std::FILE* f = file_;
    file_ = nullptr;
    if (to_stdout_) {
        errno = 0;
        if (std::fflush(f) != 0) {
            throw std::runtime_error(std::string("writing standard output failed: ") + std::strerror(errno));
        }
        return;
    }
    bool ok = std::fflush(f) == 0;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    int saved = errno;
    ok = std::fclose(f) == 0 && ok;
    if (!ok) {
        throw std::runtime_error("writing " + partial_ + " failed: " + std::strerror(saved) +
                                 "; the rows written so far are in that file");
    }
    if (std::rename(partial_.c_str(), path_.c_str()) != 0) {
        throw std::runtime_error("renaming " + partial_ + " to " + path_ + " failed: " + std::strerror(errno) +
                                 "; the data is in " + partial_);
    }
}

void CsvWriter::abandon() {
    if (file_ == nullptr) {
        return;
    }
    std::FILE* f = file_;
    file_ = nullptr;
    if (to_stdout_) {
        std::fflush(f);
        return;
    }
    std::fclose(f);
    ::unlink(partial_.c_str());
}

}  // namespace f401daq
