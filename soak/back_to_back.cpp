#include "back_to_back.h"

#include <algorithm>
#include <cstdio>

namespace soak {

namespace {

std::string describeLine(std::size_t i, const std::string& bytes)
{
    std::string text;
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            break;
        }
        text.push_back(c);
    }
    return "line " + std::to_string(i + 1) + " \"" + text + "\"";
}

}  // namespace

BackToBackResult observeBackToBack(const std::vector<PlannedLine>& plan, std::size_t openingCount,
                                   const StreamChecker& checker, Cycle end)
{
    BackToBackResult result;
    result.planned = plan.size() - openingCount;
    const std::vector<Effect>& effects = checker.effects();
    const std::vector<RecordSeen>& records = checker.recordLog();
    const std::vector<Cycle>& samples = checker.sampleLog();

    auto note = [&result](const std::string& what) {
        if (result.notObserved.size() < 10) {
            result.notObserved.push_back(what);
        }
    };

    for (std::size_t i = 0; i < result.planned; ++i) {
        const PlannedLine& line = plan[openingCount + i];
        const std::size_t k = openingCount + i;
        if (k >= effects.size()) {
            note(describeLine(i, line.bytes) + " was never interpreted");
            continue;
        }
        const Effect& e = effects[k];
        if (e.kind != line.kind) {
            note(describeLine(i, line.bytes) + " was interpreted as \"" + e.line + "\"");
            continue;
        }
        ++result.taken;
        // A line's effect shows until a later line changes the same thing: the value source
        // until the next mode line or "stop", the count until the next "tim_rst" or "stop",
        // the rate until the next "fvz=" or "stop", the silence until acquisition goes on.
        auto endsIt = [&line](Command next) {
            switch (line.kind) {
            case Command::Adc:
            case Command::Start: return next == Command::Adc || next == Command::Start || next == Command::Stop;
            case Command::TimRst: return next == Command::TimRst || next == Command::Stop;
            case Command::Fvz: return next == Command::Fvz || next == Command::Stop;
            case Command::Stop: return next == Command::Adc || next == Command::Start;
            default: return true;
            }
        };
        std::size_t n = k + 1;
        while (n < effects.size() && !endsIt(effects[n].kind)) {
            ++n;
        }
        const Cycle from = e.when + StreamChecker::kLookback;
        const Cycle to = n < effects.size() ? effects[n].when : end;
        auto inWindow = [from, to](Cycle t) { return t > from && t <= to; };
        const auto recordsIn = static_cast<std::size_t>(
            std::count_if(records.begin(), records.end(), [&](const RecordSeen& r) { return inWindow(r.written); }));
        // Sample-ready events that TIM4 triggered after the rate command (the checker holds
        // each to the new schedule), and the records made of them.
        auto afterRestart = [&](Cycle t) { return t > e.when + SampleSchedule::kConversion && t <= to; };
        const auto samplesIn = static_cast<std::size_t>(std::count_if(samples.begin(), samples.end(), afterRestart));
        const auto newRate = static_cast<std::size_t>(
            std::count_if(records.begin(), records.end(), [&](const RecordSeen& r) { return afterRestart(r.sample); }));

        bool shown = false;
        std::string why;
        switch (line.kind) {
        case Command::Adc:
        case Command::Start:
        case Command::TimRst:
            shown = recordsIn >= 1;
            why = "no record followed it";
            break;
        case Command::Fvz:
            // Two records at the new period; or, where a restart just after a record put two
            // events under one sample-ready flag, one record and two events at the new period.
            shown = newRate >= 2 || (newRate >= 1 && samplesIn >= 2);
            why = "fewer than two records or events came at the new rate";
            break;
        case Command::Stop:
            shown = recordsIn == 0 && std::count_if(samples.begin(), samples.end(), inWindow) >= 1;
            why = recordsIn != 0 ? "records went on after it" : "no sample came before the next line";
            break;
        default: why = "it is no command of the plan"; break;
        }
        if (shown) {
            ++result.observed;
        } else {
            char span[64];
            std::snprintf(span, sizeof span, " (%.6f s to %.6f s)", static_cast<double>(from) / f401emu::kHsiHz,
                          static_cast<double>(to) / f401emu::kHsiHz);
            note(describeLine(i, line.bytes) + ": " + why + span);
        }
    }
    return result;
}

}  // namespace soak
