#include "view/record_feed.h"

#include <algorithm>

namespace f401daq {

RecordFeed::RecordFeed(std::size_t capacity) : ring_(capacity) {}

void RecordFeed::push(const FeedRecord& r)
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        ring_[next_ % ring_.size()] = r;
        ++next_;
    }
    cv_.notify_all();
}

void RecordFeed::notify()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        ++wakeups_;
    }
    cv_.notify_all();
}

std::uint64_t RecordFeed::next_seq() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
}

RecordFeed::Batch RecordFeed::read(std::uint64_t& cursor, std::size_t max, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mu_);
    std::uint64_t wakeups = wakeups_;
    cv_.wait_for(lock, timeout, [&] { return next_ > cursor || wakeups_ != wakeups; });
    Batch b;
    std::uint64_t oldest = next_ > ring_.size() ? next_ - ring_.size() : 0;
    if (cursor < oldest) {
        b.skipped = oldest - cursor;
        cursor = oldest;
    }
    if (cursor > next_) {
        cursor = next_;  // a cursor from before a restart of the feed
    }
    b.first_seq = cursor;
    std::uint64_t end = std::min<std::uint64_t>(next_, cursor + max);
    for (std::uint64_t s = cursor; s < end; ++s) {
        const FeedRecord& r = ring_[s % ring_.size()];
        if (!b.records.empty() && r.table != b.records.front().table) {
            break;
        }
        b.records.push_back(r);
    }
    cursor += b.records.size();
    return b;
}

}  // namespace f401daq
