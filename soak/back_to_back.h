#pragma once
// Whether every line of a back-to-back run acted, read from the records and sample-ready
// events between its effect and the next line that changes the same thing: a mode line and
// "tim_rst" need a record (the checker has already held its value source and timestamp
// against the line), "fvz=" needs two records of samples triggered after it (the checker
// holds their spacing to the new period), "stop" needs a sample-ready event that yields no
// record.
#include <cstdint>
#include <string>
#include <vector>

#include "stream_checker.h"
#include "traffic.h"

namespace soak {

struct BackToBackResult {
    std::size_t planned = 0;
    std::size_t taken = 0;                 // lines the firmware interpreted as planned
    std::size_t observed = 0;              // of those, lines whose effect the stream shows
    std::vector<std::string> notObserved;  // the first few, with the reason

    std::size_t failures() const { return planned - observed; }
};

BackToBackResult observeBackToBack(const std::vector<PlannedLine>& plan, std::size_t openingCount,
                                   const StreamChecker& checker, Cycle end);

}  // namespace soak
