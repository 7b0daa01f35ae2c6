#pragma once
// Reads the board's serial traffic as the host would, with the board's trace beside it, and
// counts everything that breaks a promise of the firmware: lines that are not records, records
// run into each other, values from the wrong source, timestamps that run backwards or off the
// clock, samples without a record, records while stopped, and commands that did not act.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "expectation.h"
#include "record_line.h"
#include "sample_schedule.h"

namespace soak {

struct Figures {
    std::uint64_t records = 0;
    std::uint64_t adcRecords = 0;    // of which carry a conversion of PA0
    std::uint64_t countDrops = 0;    // timestamps back to near 0 after "tim_rst"
    std::uint64_t countWraps = 0;    // timestamps across the 3600 s wrap
    std::uint64_t commandLines = 0;  // non-empty lines the firmware took
    std::uint64_t modeLines = 0;     // of which "adc", "start" and "stop"
    std::uint64_t rateLines = 0;     // of which valid "fvz="
    std::uint64_t bytesReceived = 0;
    std::uint64_t samples = 0;

    // Each must stay 0.
    std::uint64_t malformed = 0;
    std::uint64_t mixed = 0;
    std::uint64_t queuedBytes = 0;  // written to USART2->DR while a frame was on the line
    std::uint64_t outOfRange = 0;
    std::uint64_t whileStopped = 0;
    std::uint64_t backwards = 0;
    std::uint64_t offClock = 0;
    std::uint64_t lostSamples = 0;
    std::uint64_t unsampledRecords = 0;
    std::uint64_t offSchedule = 0;
    std::uint64_t overruns = 0;

    // Not failures: two events that a rate command's restart of TIM4 put closer together than
    // a record takes on the line, which the one sample-ready flag can only carry as one.
    std::uint64_t mergedAfterRestart = 0;

    std::uint64_t failures() const
    {
        return malformed + mixed + queuedBytes + outOfRange + whileStopped + backwards + offClock + lostSamples +
               unsampledRecords + offSchedule + overruns;
    }
};

struct RecordSeen {
    Cycle written = 0;  // its first byte went into USART2->DR
    Cycle sample = 0;   // the sample-ready event it took, or 0
    RecordLine fields;
};

class StreamChecker {
public:
    // How long before its first byte is written a record may have read the state.
    static constexpr Cycle kLookback = 3'200;
    // How long before its first byte is written the main loop may have cleared the
    // sample-ready flag: an event in that span may already count for the next record.
    static constexpr Cycle kClearToWrite = 1'600;

    StreamChecker();

    void received(Cycle when, std::uint8_t byte);
    void sampleReady(Cycle when, std::uint32_t value);
    void dataWritten(Cycle when);
    void frameSent(Cycle when, std::uint8_t byte);
    void overrun(Cycle when);
    void countSet(Cycle when, std::uint32_t count);

    // Keep every command, record and sample time, for the back-to-back check.
    void keepLog() { keepLog_ = true; }
    const std::vector<Effect>& effects() const { return effects_; }
    const std::vector<RecordSeen>& recordLog() const { return recordLog_; }
    const std::vector<Cycle>& sampleLog() const { return sampleLog_; }

    const Figures& figures() const { return figures_; }
    const Expectation& expectation() const { return expect_; }
    // The first few problems, with their times, to start an investigation from.
    const std::vector<std::string>& problems() const { return problems_; }

private:
    void lineEnded(const std::string& text, Cycle written);
    void recordStarted(Cycle when);
    void checkRecord(const RecordLine& r, Cycle written, const std::string& text, Cycle sample);
    bool valueFits(fuzz::Mode mode, int value, Cycle written) const;
    void problem(std::uint64_t& counter, Cycle when, const std::string& what);

    Expectation expect_;
    SampleSchedule schedule_;
    Figures figures_;

    std::deque<Cycle> writes_;  // DR writes whose frames have not left yet
    std::string line_;
    Cycle lineWritten_ = 0;
    bool recordOpen_ = false;  // the loop has started a record that has not ended
    Cycle recordSample_ = 0;   // the sample-ready event the open record took, or 0
    Cycle lastRecordEnd_ = 0;  // the last record's line feed left the line
    Cycle lastSwitchOn_ = 0;   // acquisition last went on
    Cycle lastRestart_ = 0;    // the last "fvz=" that restarted TIM4

    struct Conversion {
        Cycle when;
        std::uint32_t value;
    };
    std::array<Conversion, 4> conversions_{};
    std::size_t conversionCount_ = 0;
    struct Sample {
        Cycle when;
        bool whileOn;
        bool maybeTaken = false;  // may have gone with the record started just after it
    };
    std::deque<Sample> pending_;  // sample-ready events since the flag was last taken

    std::optional<RecordSeen> previous_;
    std::unordered_set<int> sineValues_;

    bool keepLog_ = false;
    std::vector<Effect> effects_;
    std::vector<RecordSeen> recordLog_;
    std::vector<Cycle> sampleLog_;
    std::vector<std::string> problems_;
};

}  // namespace soak
