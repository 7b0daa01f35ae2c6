#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace f401emu {

namespace {

std::string resolved(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        return path;
    }
    // A link is followed, so the file it points to is the one replaced and the link stays.
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) == nullptr) {
        return path;  // a dangling link: the new file takes its place
    }
    return buf;
}

}  // namespace

OutputFile::OutputFile(const std::string& path, const std::string& what, std::ostream* log,
                       std::function<bool()> give_up)
    : path_(path), target_(resolved(path))
{
    const auto fail = [&](const std::string& file, int err) {
        throw std::runtime_error("cannot create " + what + " '" + file + "': " + std::strerror(err));
    };
    struct stat st {};
    const bool exists = ::stat(target_.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        throw std::runtime_error("cannot create " + what + " '" + path + "': it is a folder");
    }
    // /dev/stdout and its kind name an open file of this process, which stays open where it
    // is: such a path is written as it stands, whatever it leads to.
    const bool process_file = path.starts_with("/dev/") || path.starts_with("/proc/");
    if (exists && (!S_ISREG(st.st_mode) || process_file)) {
        direct_ = true;
        if (S_ISFIFO(st.st_mode)) {
            // Opening a FIFO for writing blocks until a reader opens it: wait in steps, so
            // the wait is told and can be stopped.
            bool told = false;
            for (;;) {
                fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd_ >= 0 || errno != ENXIO) {
                    break;
                }
                if (!told && log != nullptr) {
                    *log << "f401emu: " << what << " '" << path
                         << "' is a FIFO that nobody reads yet; waiting for a reader (Ctrl-C stops)\n";
                    told = true;
                }
                if (give_up && give_up()) {
                    throw std::runtime_error("cannot write " + what + " '" + path + "': no reader opened the FIFO");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (fd_ >= 0) {
                ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);  // a slow reader holds the run back
            }
        } else {
            fd_ = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        }
        if (fd_ < 0) {
            fail(path, errno);
        }
        return;
    }
    had_earlier_ = exists;
    partial_ = target_ + ".partial";
    for (int attempt = 0;; ++attempt) {
        fd_ = ::open(partial_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            break;
        }
        const int err = errno;
        struct stat old {};
        if (err == EEXIST && attempt == 0 && ::lstat(partial_.c_str(), &old) == 0 && S_ISREG(old.st_mode) &&
            ::unlink(partial_.c_str()) == 0) {
            continue;  // left by an earlier run that did not finish
        }
        if (err == EEXIST) {
            throw std::runtime_error("cannot create " + what + " '" + path + "': '" + partial_ +
                                     "', where it is written first, is in the way");
        }
        fail(path, err);
    }
    if (had_earlier_) {
        ::fchmod(fd_, st.st_mode & 07777);  // the new file keeps the earlier one's permissions
    }
}

OutputFile::~OutputFile()
{
    if (!done_) {
        discard();
    }
}

bool OutputFile::commit(std::string& error)
{
    done_ = true;
    if (fd_ < 0) {
        error = "the file was closed";
        return false;
    }
    if (!direct_ && ::fsync(fd_) != 0) {
        error = std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    const int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 && errno != EINTR) {
        error = std::strerror(errno);
        return false;
    }
    if (!direct_ && ::rename(partial_.c_str(), target_.c_str()) != 0) {
        error = std::string("cannot put it in place: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void OutputFile::discard()
{
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!direct_ && !partial_.empty()) {
        ::unlink(partial_.c_str());
    }
}

void OutputFile::keep_partial()
{
    done_ = true;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace f401emu
