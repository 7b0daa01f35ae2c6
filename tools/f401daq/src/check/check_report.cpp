#include "check/check_report.h"

#include "f401_version.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace f401daq::check {

namespace {

bool all_passed(const std::vector<CheckRow>& rows)
{
    for (const auto& r : rows) {
        if (r.verdict == Verdict::Fail) {
            return false;
        }
    }
    return !rows.empty();
}

std::string folder_of(const std::string& path)
{
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string report_json(const RunInfo& info, const std::vector<CheckRow>& rows)
{
    using json = nlohmann::ordered_json;
    json j;
    j["tool"] = "f401daq check";
    j["tool_version"] = F401_VERSION;
    j["port"] = info.port;
    j["run"] = info.quick ? "quick" : "full";
    j["host_time_utc"] = info.started_utc;
    j["host_time_local"] = info.started_local;
    // The firmware sends records only; it has no command that reports its build.
    j["firmware_build"] = nullptr;
    j["firmware_build_note"] =
        "the firmware offers no build identification over its serial line; add the commit or the image's checksum by "
        "hand";
    if (info.adc_volts) {
        j["adc_expect"] = {{"volts", *info.adc_volts}, {"tolerance_volts", *info.adc_tolerance}};
    } else {
        j["adc_expect"] = nullptr;
    }
    j["result"] = info.error.empty() && all_passed(rows) ? "pass" : "fail";
    if (!info.error.empty()) {
        j["error"] = info.error;
    }
    j["board_time_s"] = std::round(info.board_seconds * 1e4) / 1e4;
    j["board_time_limit_s"] = info.board_limit_seconds;
    j["board_streamed_s"] = std::round(info.streamed_seconds * 1e4) / 1e4;
    j["host_duration_s"] = std::round(info.host_seconds * 1e3) / 1e3;
    json checks = json::array();
    for (const auto& r : rows) {
        json c;
        c["id"] = r.id;
        c["name"] = r.name;
        c["result"] = verdict_json(r.verdict);
        c["measured"] = r.measured;
        c["expected"] = r.expected;
        if (!r.note.empty()) {
            c["note"] = r.note;
        }
        json f = json::object();
        for (const auto& [k, v] : r.figures) {
            f[k] = std::isfinite(v) ? json(v) : json(nullptr);
        }
        c["figures"] = f;
        checks.push_back(c);
    }
    j["checks"] = checks;
    return j.dump(2) + "\n";
}

std::string report_path_problem(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return path + " is a folder; give a file name such as " + path + "/check.json";
    }
    std::string folder = folder_of(path);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return "the folder " + folder + " does not exist; create it or choose another path";
    }
    return "";
}

// Written beside the report and renamed over it only when whole, so that an earlier report
// stays as it was when this one cannot be written; a partial file that failed is removed.
void write_report(const std::string& path, const std::string& text)
{
    const std::string partial = path + ".partial";
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::runtime_error("cannot write " + partial + ": " + std::strerror(errno));
    }
    auto fail = [&](const std::string& what, int err) {
        ::close(fd);
        ::unlink(partial.c_str());
        throw std::runtime_error(what + ": " + std::strerror(err) + "; the report was not written" +
                                 (::access(path.c_str(), F_OK) == 0 ? " (the earlier " + path + " is untouched)" : ""));
    };
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("cannot write " + partial, n < 0 ? errno : ENOSPC);
        }
        done += static_cast<std::size_t>(n);
    }
    // A full disk may only show when the data goes out.
    if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        fail("cannot write " + partial, errno);
    }
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(partial.c_str());
        throw std::runtime_error("cannot write " + partial + ": " + std::strerror(err) +
                                 "; the report was not written");
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(partial.c_str());
        throw std::runtime_error("cannot rename " + partial + " to " + path + ": " + std::strerror(err));
    }
}

}  // namespace f401daq::check
