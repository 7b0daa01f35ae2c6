// A VcdSink in memory that can be told to fail after a number of bytes, as a full disk does:
// the write that crosses the limit stores the bytes up to it, then reports the error.
#pragma once

#include "trace/vcd_writer.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

namespace f401trace {

struct MemorySinkState {
    std::string bytes;
    std::size_t limit = std::numeric_limits<std::size_t>::max();
    int writes = 0;
};

class MemorySink final : public f401emu::VcdSink {
public:
    explicit MemorySink(MemorySinkState& s) : s_(s) {}
    bool write(const char* data, std::size_t size, std::string& error) override
    {
        ++s_.writes;
        const std::size_t room = s_.limit > s_.bytes.size() ? s_.limit - s_.bytes.size() : 0;
        s_.bytes.append(data, size < room ? size : room);
        if (size > room) {
            error = "No space left on device";
            return false;
        }
        return true;
    }
    bool truncate(std::uint64_t size, std::string&) override
    {
        s_.bytes.resize(static_cast<std::size_t>(size));
        return true;
    }

private:
    MemorySinkState& s_;
};

inline std::unique_ptr<f401emu::VcdSink> memory_sink(MemorySinkState& s) { return std::make_unique<MemorySink>(s); }

}  // namespace f401trace
