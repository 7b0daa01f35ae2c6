#include "common/output_path.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace f401daq {

namespace fs = std::filesystem;

namespace {

// The kernel gives up after 40 links in a row (ELOOP); so do we.
constexpr int kMaxLinks = 40;

std::string read_link(const std::string& path)
{
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) {
        return "";
    }
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

}  // namespace

OutputTarget resolve_output(const std::string& given, const std::string& option, bool in_place_ok)
{
    OutputTarget t;
    std::string path = given;
    struct stat st {};
    bool exists = false;
    for (int hops = 0;; ++hops) {
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                throw std::runtime_error(option + " " + given + ": " + std::strerror(errno));
            }
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            break;
        }
        if (hops == kMaxLinks) {
            throw std::runtime_error(option + " " + given + ": too many symbolic links in a row (a loop?)");
        }
        std::string target = read_link(path);
        if (target.empty()) {
            throw std::runtime_error(option + " " + given + ": cannot read the link " + path + ": " +
                                     std::strerror(errno));
        }
        fs::path next(target);
        path = next.is_absolute() ? next.string() : (fs::path(path).parent_path() / next).string();
    }
    t.path = path;
    const std::string name = describe_output(given, t);
    if (!exists) {
        fs::path dir = fs::path(path).parent_path();
        std::error_code ec;
        if (!dir.empty() && !fs::is_directory(dir, ec)) {
            throw std::runtime_error(option + " " + name + ": the folder " + dir.string() +
                                     " does not exist; create it or choose another path");
        }
        return t;
    }
    if (S_ISREG(st.st_mode)) {
        return t;
    }
    if (S_ISDIR(st.st_mode)) {
        throw std::runtime_error(option + " " + name + " is a folder; give a file name such as " +
                                 (fs::path(given) / "capture.csv").string());
    }
    if (in_place_ok && S_ISCHR(st.st_mode)) {
        t.kind = OutputTarget::Kind::Device;
        return t;
    }
    if (in_place_ok && S_ISFIFO(st.st_mode)) {
        t.kind = OutputTarget::Kind::Fifo;
        return t;
    }
    const char* what = S_ISCHR(st.st_mode)    ? "a character device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a regular file";
    throw std::runtime_error(option + " " + name + " is " + what + ", not a file; give a file name" +
                             (in_place_ok ? ", a FIFO or a character device such as /dev/null" : ""));
}

std::string describe_output(const std::string& given, const OutputTarget& target)
{
    return target.path == given ? given : given + " (a link to " + target.path + ")";
}

}  // namespace f401daq
