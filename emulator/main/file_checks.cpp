#include "file_checks.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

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

std::string read_text_file(const std::string& path, const std::string& what, std::size_t max_line)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw std::runtime_error(what + " '" + path + "' is a folder, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + what + " '" + path + "': " + std::strerror(errno));
    }
    std::string all;
    char buf[65536];
    std::size_t line_length = 0;
    std::size_t line = 1;
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        const std::size_t got = static_cast<std::size_t>(in.gcount());
        for (std::size_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                line_length = 0;
                ++line;
            } else if (++line_length > max_line) {
                throw std::runtime_error(what + " '" + path + "', line " + std::to_string(line) + ": longer than " +
                                         std::to_string(max_line) + " bytes without a line end (not a text file)");
            }
        }
        all.append(buf, got);
    }
    if (in.bad()) {
        throw std::runtime_error("cannot read " + what + " '" + path + "': " + std::strerror(errno));
    }
    return all;
}

namespace {

// The place a path names: resolved when it exists, else its folder resolved and its name.
std::string place_of(const std::string& path)
{
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string out = real;
        std::free(real);
        return out;
    }
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (char* real = ::realpath(folder.c_str(), nullptr)) {
        std::string out = std::string(real) + "/" + name;
        std::free(real);
        return out;
    }
    return path;
}

bool regular_or_new(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {};
    struct stat sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    return place_of(a) == place_of(b);
}

std::string file_clash(const std::vector<NamedFile>& inputs, const std::vector<NamedFile>& outputs)
{
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const NamedFile& out = outputs[i];
        if (out.path.empty()) {
            continue;
        }
        for (const NamedFile& in : inputs) {
            if (!in.path.empty() && same_file(out.path, in.path)) {
                return out.option + " '" + out.path + "' is the file the run reads as " + in.option +
                       ": it would be destroyed (give the output another name)";
            }
        }
        if (!regular_or_new(out.path)) {
            continue;
        }
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (!outputs[j].path.empty() && same_file(out.path, outputs[j].path)) {
                return out.option + " and " + outputs[j].option + " both name '" + out.path +
                       "': one would replace the other (give each its own file)";
            }
        }
    }
    return {};
}

}  // namespace f401emu
