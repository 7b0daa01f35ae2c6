#include "report.h"

#include <cinttypes>
#include <cstdio>

namespace soak {

namespace {

void row(const char* name, std::uint64_t value, bool mustBeZero)
{
    std::printf("  %-50s %12" PRIu64 "%s\n", name, value, mustBeZero && value != 0 ? "   FAIL" : "");
}

}  // namespace

void printFigures(const RunFigures& f, const std::string& title)
{
    const Figures& s = f.stream;
    std::printf("%s\n", title.c_str());
    std::printf("  %-50s %12.1f\n", "simulated seconds", f.simulatedSeconds);
    std::printf("  %-50s %12.1f\n", "wall seconds", f.wallSeconds);
    row("bytes received by the board", s.bytesReceived, false);
    row("command lines interpreted (non-empty)", s.commandLines, false);
    row("  of which mode lines (adc, start, stop)", s.modeLines, false);
    row("  of which valid rate lines (fvz=)", s.rateLines, false);
    row("sample-ready events", s.samples, false);
    row("records seen", s.records, false);
    row("  of which ADC records", s.adcRecords, false);
    row("  of which table records", s.records - s.adcRecords, false);
    row("timestamp drops after tim_rst", s.countDrops, false);
    row("timestamp wraps at 3600 s", s.countWraps, false);
    if (f.linesPlanned != 0) {
        row("back-to-back lines sent", f.linesPlanned, false);
        row("back-to-back lines whose effect did not show", f.linesNotShown, true);
    }
    row("malformed lines", s.malformed, true);
    row("mixed records", s.mixed, true);
    row("bytes queued behind a frame on the line", s.queuedBytes, true);
    row("values out of range for their source", s.outOfRange, true);
    row("records while acquisition is off", s.whileStopped, true);
    row("timestamps backwards (not after tim_rst or wrap)", s.backwards, true);
    row("timestamps off the clock", s.offClock, true);
    row("samples that never became a record", s.lostSamples, true);
    row("records without a sample", s.unsampledRecords, true);
    row("sample-ready events off the rate's schedule", s.offSchedule, true);
    row("events merged by a rate restart (not a fault)", s.mergedAfterRestart, false);
    row("receiver overruns (USART_SR_ORE)", s.overruns, true);
    row("unclaimed accesses", f.unclaimed, true);
    row("stores outside .data, .bss, heap and stack", f.storesOutside, true);
    std::printf("  %-50s %6" PRIu32 " of %5" PRIu32 "%s\n", "stack high-water mark (bytes of the reserve)", f.stackUsed,
                f.stackReserve, f.stackBeyondReserve ? "   FAIL" : "");
    if (!f.stopped.empty()) {
        std::printf("  run ended early: %s   FAIL\n", f.stopped.c_str());
    }
    std::printf("  %-50s %12" PRIu64 "\n", "failures", f.failures());
    std::printf("result: %s\n", f.failures() == 0 ? "PASS" : "FAIL");
}

void printProblems(const std::vector<std::string>& problems, const char* heading)
{
    if (problems.empty()) {
        return;
    }
    std::printf("%s\n", heading);
    for (const std::string& p : problems) {
        std::printf("  %s\n", p.c_str());
    }
}

}  // namespace soak
