#include "itm_output.h"
#include "stop_signals.h"
#include "trace/output_file.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace {

void write_whole(const std::string& path, const std::string& what, const std::string& bytes)
{
    const auto fail = [&](const std::string& why, bool earlier) {
        throw std::runtime_error("cannot write " + what + " '" + path + "': " + why +
                                 (earlier ? " (the earlier file is left as it was)" : ""));
    };
    // A FIFO nobody reads is waited for until the run is stopped by a signal.
    OutputFile file(path, what, nullptr, stop_requested);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(file.fd(), data, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const std::string why = n < 0 ? std::strerror(errno) : "the file takes no more bytes";
            file.discard();
            fail(why, file.had_earlier());
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    std::string why;
    if (!file.commit(why)) {
        file.discard();
        fail(why, file.had_earlier());
    }
}

}  // namespace

ItmOutput::ItmOutput(std::string swo_path, std::string text_path)
    : swo_path_(std::move(swo_path)), text_path_(std::move(text_path))
{
}

void ItmOutput::add(const ItmPacket& p)
{
    ++packets_;
    if (!swo_path_.empty()) {
        swo_ += p.swo;
    }
    if (!text_path_.empty() && p.port == 0) {
        for (unsigned i = 0; i < p.size; ++i) {
            text_ += static_cast<char>((p.value >> (8 * i)) & 0xFFu);
        }
    }
}

void ItmOutput::finish() const
{
    if (!swo_path_.empty()) {
        write_whole(swo_path_, "the ITM stream", swo_);
    }
    if (!text_path_.empty()) {
        write_whole(text_path_, "the ITM port 0 text", text_);
    }
}

}  // namespace f401emu
