// A value change dump (IEEE 1364 VCD) of one module's wires and vectors, written as the
// changes come. Changes are gathered per time step and only a step's net changes are
// written, so a signal that goes up and down again within one step leaves no trace. Output
// is buffered and handed to the sink in whole time steps: after a write error the sink is cut
// back to the last step it holds completely, so the file stays a valid dump up to there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

// Where the dump goes. Both calls return false and set `error` on failure.
class VcdSink {
public:
    virtual ~VcdSink() = default;
    virtual bool write(const char* data, std::size_t size, std::string& error) = 0;
    // Cuts the output back to its first `size` bytes.
    virtual bool truncate(std::uint64_t size, std::string& error) = 0;
    // The dump is complete: put it in place (a file: over the earlier one).
    virtual bool commit(std::string& error)
    {
        (void)error;
        return true;
    }
    // After a failure: where what was written stays. `earlier_kept`: an earlier file at the
    // path is left as it was and the partial dump lies beside it.
    struct Partial {
        std::string where;
        bool earlier_kept = false;
    };
    virtual Partial keep_partial() { return {}; }
};

// A file. An earlier file at the path is replaced only when the dump is complete (it is
// written to "<path>.partial" first); a FIFO or a device is written directly, and a FIFO
// without a reader is waited for, told on `log`, until `give_up` says to stop. Throws
// std::runtime_error naming the file when it cannot be opened.
std::unique_ptr<VcdSink> open_vcd_file(const std::string& path, std::ostream* log = nullptr,
                                       std::function<bool()> give_up = {});

class VcdWriter {
public:
    // Times are counted in `timescale` units ("1 ns"); the sink gets a time step's changes
    // once the buffer holds `flush_at` bytes or more.
    VcdWriter(std::unique_ptr<VcdSink> sink, std::string timescale, std::size_t flush_at = 64 * 1024);
    ~VcdWriter();
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    // Declares a wire (width 1) or a vector (width 2 to 32) of the module with its value at
    // the start; before start() only. Returns its index for change().
    int add(std::string name, unsigned width, std::uint32_t initial);
    // The header and the start values, at time `t0`, all in the first step.
    void start(std::string_view module, std::string_view comment, std::uint64_t t0);

    // The variable's value from time t on. A time before the current step's counts as the
    // current step's (the dump never goes back in time).
    void change(std::uint64_t t, int var, std::uint32_t value)
    {
        if (failed_) {
            return;
        }
        if (t > now_) {
            close_step();
            now_ = t;
        }
        Var& v = vars_[static_cast<std::size_t>(var)];
        if (!v.touched) {
            v.touched = true;
            touched_.push_back(var);
        }
        v.now = value;
    }

    // Closes the last step, marks the end of the dump at `end` (if later), writes out
    // everything and puts the file in place. Returns false after a write error.
    bool finish(std::uint64_t end);
    // After a failure: where the dump up to complete_until() stays.
    VcdSink::Partial keep_partial() { return sink_->keep_partial(); }
    // Hands the buffered complete steps to the sink now.
    bool flush();

    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // The last time whose step the sink holds completely (also after an error).
    std::uint64_t complete_until() const { return complete_until_; }
    std::uint64_t bytes_written() const { return committed_; }

private:
    struct Var {
        std::string name;
        unsigned width;
        std::string code;
        std::uint32_t now;      // value at the end of the current step so far
        std::uint32_t written;  // value the dump shows
        bool touched = false;
    };
    void close_step();
    void put_value(const Var& v);
    void fail(const std::string& what);

    std::unique_ptr<VcdSink> sink_;
    std::string timescale_;
    std::size_t flush_at_;
    std::vector<Var> vars_;
    std::vector<int> touched_;
    std::string buf_;
    std::string header_;
    bool started_ = false;
    bool header_out_ = false;
    bool failed_ = false;
    std::string error_;
    std::uint64_t now_ = 0;
    std::uint64_t buffered_until_ = 0;  // the last timestamp written into buf_
    std::uint64_t complete_until_ = 0;
    std::uint64_t committed_ = 0;  // bytes the sink holds
};

}  // namespace f401emu
