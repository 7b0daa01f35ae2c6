#include "capture/csv_writer.h"

#include "common/interrupt.h"
#include "common/output_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace f401daq {

namespace {

// Rows are handed to the kernel in chunks of about this size, and at every flush().
constexpr std::size_t kChunk = 64 * 1024;

void set_blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

}  // namespace

std::string csv_header(Mode mode)
{
    return mode == Mode::Adc ? "device_time_s,value,volts,host_time_s" : "device_time_s,value,host_time_s";
}

CsvWriter::CsvWriter(std::string path, Mode mode, double vref) : path_(std::move(path)), mode_(mode), vref_(vref)
{
    if (path_ == "-") {
        to_stdout_ = true;
        int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            throw std::runtime_error(
                "standard output is closed; give --csv FILE, or let the rows go somewhere "
                "(> FILE, | PROGRAM)");
        }
        fd_ = STDOUT_FILENO;
        return;
    }
    OutputTarget t = resolve_output(path_, "--csv", true);
    target_ = t.path;
    if (t.kind != OutputTarget::Kind::File) {
        open_in_place(t.kind == OutputTarget::Kind::Fifo);
        return;
    }
    partial_ = target_ + ".partial";
    // O_NONBLOCK only for the open: a FIFO planted under the partial name must not hang it.
    int fd = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP || err == ENXIO) {
            throw std::runtime_error("--csv " + describe_output(path_, t) + ": " + partial_ +
                                     " is in the way (a link or a FIFO); remove it and start again");
        }
        throw std::runtime_error("--csv " + describe_output(path_, t) + " cannot be written (" + std::strerror(err) +
                                 " on " + partial_ + "); choose a folder you can write to");
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("--csv " + describe_output(path_, t) + ": " + partial_ +
                                 " is in the way (not a file); remove it and start again");
    }
    set_blocking(fd);
    fd_ = fd;
    regular_ = true;
}

void CsvWriter::open_in_place(bool fifo)
{
    // A FIFO opened for writing waits for a reader; say so rather than hang in silence.
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(target_.c_str(), flags | O_NONBLOCK);
    if (fd < 0 && fifo && errno == ENXIO) {
        std::fprintf(stderr, "f401daq: waiting for a program to read the FIFO %s (Ctrl-C gives up)\n", target_.c_str());
        fd = ::open(target_.c_str(), flags);
    }
    if (fd < 0) {
        throw std::runtime_error("--csv " + path_ + " cannot be written: " + std::strerror(errno));
    }
    set_blocking(fd);
    fd_ = fd;
}

std::unique_ptr<CsvWriter> CsvWriter::temporary(Mode mode, double vref)
{
    std::unique_ptr<CsvWriter> w(new CsvWriter(mode, vref));
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/f401daq-capture-XXXXXX.csv";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkstemps(name.data(), 4);
    if (fd < 0) {
        throw std::runtime_error("cannot create a temporary CSV for the plot in " + tmpl + ": " + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    w->path_ = w->target_ = name.data();
    w->fd_ = fd;
    w->temporary_ = true;
    w->regular_ = true;
    return w;
}

CsvWriter::~CsvWriter()
{
    if (fd_ >= 0 && !failed()) {
        try {
            write_out();
        } catch (const CsvWriteError&) {
            // Whole rows are on disk; the capture has reported its error already.
        }
    }
    close_fd();
    if (temporary_) {
        ::unlink(target_.c_str());
    }
}

std::string CsvWriter::where() const
{
    if (to_stdout_) {
        return "standard output";
    }
    return partial_.empty() ? target_ : partial_;
}

void CsvWriter::close_fd()
{
    if (fd_ >= 0 && !to_stdout_) {
        ::close(fd_);
    }
    fd_ = -1;
}

void CsvWriter::fail(int err)
{
    error_ = "writing " + where() + " failed: " + std::strerror(err);
    throw CsvWriteError(error_);
}

void CsvWriter::write_out()
{
    if (pending_.empty()) {
        return;
    }
    struct Hooks {
        const std::function<void()>& after;
        ~Hooks()
        {
            if (after) {
                after();
            }
        }
    };
    if (before_write_) {
        before_write_();
    }
    Hooks hooks{after_write_};
    std::size_t off = 0;
    while (off < pending_.size()) {
        long n = ::write(fd_, pending_.data() + off, pending_.size() - off);
        if (n > 0) {
            off += static_cast<std::size_t>(n);
            continue;
        }
        int err = n == 0 ? ENOSPC : errno;
        if (err == EINTR && !interrupted()) {
            continue;
        }
        if (err == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
            if (!interrupted()) {
                continue;
            }
            err = EINTR;
        }
        // Keep whole rows only: cut the file back to the end of the last one written in full.
        std::size_t whole = 0;
        if (off > 0) {
            std::size_t last = pending_.rfind('\n', off - 1);
            whole = last == std::string::npos ? 0 : last + 1;
        }
        if (regular_) {
            (void)::ftruncate(fd_, bytes_written_ + static_cast<long long>(whole));
        }
        lines_written_ += std::count(pending_.begin(), pending_.begin() + static_cast<long>(whole), '\n');
        bytes_written_ += static_cast<long long>(whole);
        pending_.clear();
        fail(err);
    }
    lines_written_ += std::count(pending_.begin(), pending_.end(), '\n');
    bytes_written_ += static_cast<long long>(pending_.size());
    pending_.clear();
}

void CsvWriter::write(std::int64_t device_ticks, int value, double host_seconds)
{
    if (failed()) {
        throw CsvWriteError(error_);
    }
    if (fd_ < 0) {
        return;
    }
    if (rows_ == 0) {
        // Written with the first row, so that a capture that gets nothing prints nothing.
        pending_ += csv_header(mode_) + "\n";
    }
    // Device time printed from the integer count: exact to the board's 0.1 ms.
    char row[96];
    int n;
    if (mode_ == Mode::Adc) {
        n = std::snprintf(row, sizeof row, "%" PRId64 ".%04" PRId64 ",%d,%.5f,%.6f\n", device_ticks / kTicksPerSecond,
                          device_ticks % kTicksPerSecond, value, value * vref_ / 4095.0, host_seconds);
    } else {
        n = std::snprintf(row, sizeof row, "%" PRId64 ".%04" PRId64 ",%d,%.6f\n", device_ticks / kTicksPerSecond,
                          device_ticks % kTicksPerSecond, value, host_seconds);
    }
    pending_.append(row, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof row) - 1)));
    ++rows_;
    if (pending_.size() >= kChunk) {
        write_out();
    }
}

void CsvWriter::flush()
{
    if (failed()) {
        throw CsvWriteError(error_);
    }
    if (fd_ >= 0) {
        write_out();
    }
}

void CsvWriter::commit()
{
    if (failed()) {
        throw CsvWriteError(error_);
    }
    if (fd_ < 0) {
        return;
    }
    write_out();
    if (partial_.empty()) {
        close_fd();
        return;
    }
    if (::fsync(fd_) != 0 || ::close(fd_) != 0) {
        int err = errno;
        fd_ = -1;
        fail(err);
    }
    fd_ = -1;
    if (std::rename(partial_.c_str(), target_.c_str()) != 0) {
        int err = errno;
        error_ = "renaming " + partial_ + " to " + target_ + " failed: " + std::strerror(err);
        throw CsvWriteError(error_);
    }
    partial_.clear();
}

void CsvWriter::abandon()
{
    pending_.clear();
    close_fd();
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
        partial_.clear();
    } else if (temporary_) {
        ::unlink(target_.c_str());
        temporary_ = false;
    }
}

}  // namespace f401daq
