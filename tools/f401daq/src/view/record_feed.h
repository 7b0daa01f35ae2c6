// The records the view has received, for the pages that watch them: a fixed ring of the
// latest records, each with a sequence number. Every page reads with a cursor of its own; one
// that falls behind by more than the ring skips ahead and is told how many it missed, so a
// page that stops reading never makes the program buffer more.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace f401daq {

struct FeedRecord {
    std::int64_t device_ticks;  // unwrapped device time, 0.1 ms
    std::int32_t value;
    bool table;  // the sine table's value, not the ADC's
    bool gap;    // records are missing before this one
};

class RecordFeed {
public:
    explicit RecordFeed(std::size_t capacity = 65536);

    void push(const FeedRecord& r);
    // Wakes the readers without a record (a status change, the end of the program).
    void notify();

    // The sequence number the next record will get.
    std::uint64_t next_seq() const;

    struct Batch {
        std::uint64_t first_seq = 0;  // of records[0]
        std::uint64_t skipped = 0;    // records the reader had fallen behind by and will not see
        std::vector<FeedRecord> records;
    };
    // Waits until there is a record at or past `cursor`, or `timeout`; returns at most `max`
    // records from there, all of one source (a change of mode ends a batch), and moves the
    // cursor past them.
    Batch read(std::uint64_t& cursor, std::size_t max, std::chrono::milliseconds timeout);

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<FeedRecord> ring_;
    std::uint64_t next_ = 0;
    std::uint64_t wakeups_ = 0;
};

}  // namespace f401daq
