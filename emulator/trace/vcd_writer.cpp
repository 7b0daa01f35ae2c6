#include "vcd_writer.h"

#include "output_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace f401emu {

namespace {

class FileSink final : public VcdSink {
public:
    explicit FileSink(std::unique_ptr<OutputFile> file) : file_(std::move(file)), fd_(file_->fd()) {}

    bool write(const char* data, std::size_t size, std::string& error) override
    {
        while (size > 0) {
            const ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                error = n < 0 ? std::strerror(errno) : "the file takes no more bytes";
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool truncate(std::uint64_t size, std::string& error) override
    {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0 || ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) < 0) {
            error = std::strerror(errno);
            return false;
        }
        return true;
    }

    bool commit(std::string& error) override { return file_->commit(error); }

    Partial keep_partial() override
    {
        if (file_->direct()) {
            file_->keep_partial();
            return {file_->path(), false};
        }
        if (file_->had_earlier()) {
            file_->keep_partial();  // beside the earlier file, which stays as it was
            return {file_->partial_path(), true};
        }
        // Nothing to keep: what was written takes the path, a valid dump up to its last step.
        std::string error;
        if (file_->commit(error)) {
            return {file_->path(), false};
        }
        return {file_->partial_path(), false};
    }

private:
    std::unique_ptr<OutputFile> file_;
    int fd_;
};

// Identifier codes: printable characters, without '#' and '$' that start timestamps and
// keywords (some readers look at a token's first character only).
std::string code_of(std::size_t index)
{
    static constexpr std::string_view kChars =
        "!\"%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
    std::string code;
    do {
        code.push_back(kChars[index % kChars.size()]);
        index /= kChars.size();
    } while (index > 0);
    return code;
}

}  // namespace

std::unique_ptr<VcdSink> open_vcd_file(const std::string& path, std::ostream* log, std::function<bool()> give_up)
{
    return std::make_unique<FileSink>(std::make_unique<OutputFile>(path, "the trace", log, std::move(give_up)));
}

VcdWriter::VcdWriter(std::unique_ptr<VcdSink> sink, std::string timescale, std::size_t flush_at)
    : sink_(std::move(sink)), timescale_(std::move(timescale)), flush_at_(flush_at)
{
    buf_.reserve(flush_at_ + 4096);
}

VcdWriter::~VcdWriter() = default;

int VcdWriter::add(std::string name, unsigned width, std::uint32_t initial)
{
    if (started_ || width == 0 || width > 32) {
        throw std::logic_error("VcdWriter::add: '" + name + "' after start or with a width outside 1..32");
    }
    const std::uint32_t mask = width == 32 ? ~0u : (1u << width) - 1;
    vars_.push_back({std::move(name), width, code_of(vars_.size()), initial & mask, initial & mask});
    return static_cast<int>(vars_.size() - 1);
}

void VcdWriter::start(std::string_view module, std::string_view comment, std::uint64_t t0)
{
    header_ = "$version f401emu signal trace $end\n";
    if (!comment.empty()) {
        header_ += "$comment ";
        header_ += comment;
        header_ += " $end\n";
    }
    header_ += "$timescale " + timescale_ + " $end\n";
    header_ += "$scope module ";
    header_ += module;
    header_ += " $end\n";
    for (const Var& v : vars_) {
        header_ += "$var wire " + std::to_string(v.width) + " " + v.code + " " + v.name;
        if (v.width > 1) {
            header_ += " [" + std::to_string(v.width - 1) + ":0]";
        }
        header_ += " $end\n";
    }
    header_ += "$upscope $end\n$enddefinitions $end\n";
    started_ = true;
    now_ = t0;
}

void VcdWriter::put_value(const Var& v)
{
    if (v.width == 1) {
        buf_.push_back((v.now & 1u) != 0 ? '1' : '0');
    } else {
        buf_.push_back('b');
        int top = static_cast<int>(v.width) - 1;
        while (top > 0 && ((v.now >> top) & 1u) == 0) {
            --top;
        }
        for (int bit = top; bit >= 0; --bit) {
            buf_.push_back(((v.now >> bit) & 1u) != 0 ? '1' : '0');
        }
        buf_.push_back(' ');
    }
    buf_ += v.code;
    buf_.push_back('\n');
}

void VcdWriter::close_step()
{
    if (!header_out_) {
        buf_ += header_;
        buf_ += "#" + std::to_string(now_) + "\n$dumpvars\n";
        for (Var& v : vars_) {
            put_value(v);
            v.written = v.now;
            v.touched = false;
        }
        buf_ += "$end\n";
        touched_.clear();
        header_out_ = true;
        buffered_until_ = now_;
        return;
    }
    bool stamped = false;
    for (const int i : touched_) {
        Var& v = vars_[static_cast<std::size_t>(i)];
        v.touched = false;
        if (v.now == v.written) {
            continue;
        }
        if (!stamped) {
            buf_.push_back('#');
            buf_ += std::to_string(now_);
            buf_.push_back('\n');
            stamped = true;
        }
        put_value(v);
        v.written = v.now;
    }
    touched_.clear();
    if (stamped) {
        buffered_until_ = now_;
    }
    if (buf_.size() >= flush_at_) {
        flush();
    }
}

bool VcdWriter::flush()
{
    if (failed_) {
        return false;
    }
    if (buf_.empty()) {
        return true;
    }
    std::string why;
    if (!sink_->write(buf_.data(), buf_.size(), why)) {
        fail(why);
        return false;
    }
    committed_ += buf_.size();
    complete_until_ = buffered_until_;
    buf_.clear();
    return true;
}

void VcdWriter::fail(const std::string& what)
{
    failed_ = true;
    error_ = what;
    buf_.clear();
    // The sink may hold part of the steps it was given: cut it back to the last whole one.
    std::string why;
    if (!sink_->truncate(committed_, why)) {
        error_ += " (and it could not be cut back to its last complete time step: " + why + ")";
    }
}

bool VcdWriter::finish(std::uint64_t end)
{
    if (failed_) {
        return false;
    }
    close_step();
    if (end > buffered_until_ && !failed_) {
        buf_ += "#" + std::to_string(end) + "\n";
        now_ = end;
        buffered_until_ = end;
    }
    if (!flush()) {
        return false;
    }
    std::string why;
    if (!sink_->commit(why)) {
        failed_ = true;
        error_ = why;
        return false;
    }
    return true;
}

}  // namespace f401emu
