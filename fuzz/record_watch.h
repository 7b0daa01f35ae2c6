#pragma once
// The transmit line as the host reads it: every record the main loop starts must arrive
// whole, in order and exactly as expected, and nothing else may arrive.
#include <cstdint>
#include <deque>
#include <string>

#include "fuzz_device.h"

namespace fuzz {

class RecordWatch {
public:
    void expect(std::string record) { expected_.push_back(std::move(record)); }

    void frame(std::uint8_t byte)
    {
        if (byte == 0) {
            failRun("a NUL byte goes out on the transmit line");
        }
        line_.push_back(static_cast<char>(byte));
        if (byte == '\n') {
            if (expected_.empty()) {
                failRun("the line carries \"" + line_ + "\", which the main loop never started");
            }
            if (line_ != expected_.front()) {
                failRun("the line carries \"" + line_ + "\" where \"" + expected_.front() + "\" was due");
            }
            expected_.pop_front();
            line_.clear();
        } else if (line_.size() >= 18) {
            failRun("the line carries \"" + line_ + "\", longer than any record");
        }
    }

    bool idle() const { return expected_.empty() && line_.empty(); }
    const std::string& partial() const { return line_; }
    std::size_t pending() const { return expected_.size(); }

private:
    std::deque<std::string> expected_;
    std::string line_;
};

}  // namespace fuzz
