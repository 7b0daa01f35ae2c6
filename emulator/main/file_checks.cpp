#include "file_checks.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace f401emu {

void check_writable(const std::string& path, const std::string& what)
{
    const auto fail = [&](const std::string& why) {
        throw std::runtime_error("cannot write " + what + " '" + path + "': " + why);
    };
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            fail("it is a folder");
        }
        if (::access(path.c_str(), W_OK) != 0) {
            fail(std::strerror(errno));
        }
        if (!S_ISREG(st.st_mode)) {
            return;  // a FIFO or a device is written as it is
        }
    }
    // A new file, or one that replaces a regular file: it is written beside the path first.
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(folder.c_str(), &st) != 0) {
        fail("the folder " + folder + " does not exist");
    }
    if (!S_ISDIR(st.st_mode)) {
        fail(folder + " is not a folder");
    }
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        fail("the folder " + folder + " is not writable (the new file is written beside the old one first)");
    }
}

}  // namespace f401emu
