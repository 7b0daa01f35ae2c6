#include "view/view_recording.h"

#include <ctime>
#include <filesystem>
#include <stdexcept>

namespace f401daq {

namespace fs = std::filesystem;

void Recording::start(Mode mode)
{
    if (writer_) {
        return;
    }
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::error_code ec;
    fs::path dir = fs::absolute(dir_, ec);
    std::string path;
    for (int n = 1; n < 1000; ++n) {
        std::string name = std::string("f401daq-") + stamp + (n == 1 ? "" : "-" + std::to_string(n)) + ".csv";
        path = (dir / name).string();
        if (!fs::exists(path, ec) && !fs::exists(path + ".partial", ec)) {
            break;
        }
    }
    writer_ = std::make_unique<CsvWriter>(path, mode, vref_);
    mode_ = mode;
    path_ = path;
    error_.clear();
    t0_ = std::chrono::steady_clock::now();
}

void Recording::write(std::int64_t device_ticks, int value)
{
    if (!writer_) {
        return;
    }
    double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    writer_->write(device_ticks, value, host);
}

void Recording::flush()
{
    if (writer_) {
        writer_->flush();
    }
}

void Recording::stop()
{
    if (!writer_) {
        return;
    }
    std::unique_ptr<CsvWriter> w = std::move(writer_);
    std::int64_t rows = w->rows();
    if (rows == 0) {
        w->abandon();
        error_ = "nothing was recorded: no records came while recording";
        return;
    }
    w->commit();  // throws with the name of the file that keeps the rows
    finished_ = path_;
    finished_rows_ = rows;
}

void Recording::fail(const std::string& why)
{
    error_ = why + "; the rows written so far are in " + path_ + ".partial";
    writer_.reset();  // the writer's own rule for a failed file applies, as in a capture
}

}  // namespace f401daq
