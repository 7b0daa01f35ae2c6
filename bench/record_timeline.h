// Turns the board's trace into the life of each record: when its sample became ready
// (DMA2 stream 0 TCIF0), when its first character went into USART2->DR, how long each later
// character waited after the previous frame's transmission-complete event, and when its last
// frame left the line. Fed event by event, in the order the board reports them.
#pragma once

#include "sim/scheduler.h"
#include "sim/trace.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace f401bench {

using f401emu::Cycle;

struct RecordTiming {
    std::optional<Cycle> sample_ready;  // the TCIF0 event the record answers, if one was pending
    Cycle first_write = 0;              // first character written into USART2->DR
    Cycle last_frame_end = 0;           // stop bit of the line feed ended
    unsigned bytes = 0;
    std::vector<Cycle> byte_gaps;      // TC set -> next DR write, one per character after the first
    std::optional<Cycle> next_sample;  // the first TCIF0 event after sample_ready
};

struct TimelineFaults {
    std::uint64_t samples_overwritten = 0;    // a TCIF0 event while an earlier one was still unanswered
    std::uint64_t samples_while_sending = 0;  // a TCIF0 event while a record was still on the line
    std::uint64_t unsolicited_records = 0;    // a record begun with no sample pending
    std::uint64_t frame_mismatches = 0;       // frames on the line differ from characters written
};

class RecordTimeline {
public:
    void on_event(f401emu::TraceEvent ev, Cycle when, std::uint32_t arg);

    // Completed records, in order, with next_sample filled in where a later TCIF0 was seen.
    std::vector<RecordTiming> records() const;
    std::size_t completed() const { return done_.size(); }
    const TimelineFaults& faults() const { return faults_; }
    const std::vector<Cycle>& sample_events() const { return samples_; }
    bool sending() const { return current_.has_value(); }

private:
    struct Current {
        RecordTiming rec;
        unsigned frames = 0;
        bool last_written = false;    // the line feed has gone into DR
        std::optional<Cycle> tc_set;  // waiting for the next character since this TC event
    };
    void on_sample(Cycle when);
    void on_dr_write(Cycle when, std::uint8_t byte);
    void on_frame(Cycle when, std::uint8_t byte);

    std::vector<RecordTiming> done_;
    std::optional<Current> current_;
    std::optional<Cycle> pending_;
    std::vector<Cycle> samples_;
    TimelineFaults faults_;
};

}  // namespace f401bench
