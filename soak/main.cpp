// f401soak: the firmware image on the emulated board under a continuous stream of random
// bytes and command lines, for simulated minutes (the soak) or for a run of command lines
// sent with no gap (--back-to-back N). Prints the figures; exits non-zero on any failure.
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "back_to_back.h"
#include "board/board.h"
#include "image_layout.h"
#include "options.h"
#include "report.h"
#include "sim/time_units.h"
#include "stream_checker.h"
#include "traffic.h"

namespace {

using f401emu::Cycle;
using f401emu::kHsiHz;

constexpr Cycle kStartUp = 10 * soak::kCyclesPerMs;  // the firmware's set-up is long over by then
constexpr Cycle kSlice = 10 * soak::kCyclesPerMs;
constexpr Cycle kFrameCycles = 1'390;
constexpr std::uint32_t kTim5Cnt = 0x40000C24;

// A constant input whose ADC codes (with a count of rounding either way) are no value of the
// sine table, so a record always tells which source it came from.
double distinctVoltage(double vref)
{
    std::unordered_set<int> sine;
    for (std::uint32_t i = 0; i < 1024; ++i) {
        sine.insert(fuzz::sineEntry(i));
    }
    // The search has no upper bound: it ends at the first code from 1241 up that is missing from
    // the table along with both its neighbours.
    for (int code = 1241;; ++code) {
        if (!sine.count(code - 1) && !sine.count(code) && !sine.count(code + 1)) {
            // The added half puts the input in the middle of the code's step, away from its edges:
            // code 2048 at 3.3 V gives 2048.5 / 4096 * 3.3, about 1.6504 V.
            return (code + 0.5) / 4096.0 * vref;
        }
    }
}

// finish() holds the function at the last program counter against these names, because a core that
// loops in a handler can still run to its deadline, which run() takes for success.
bool isTrap(const std::string& function)
{
    return function == "Error_Handler" || function == "HardFault_Handler" || function == "NMI_Handler" ||
           function == "MemManage_Handler" || function == "BusFault_Handler" || function == "UsageFault_Handler" ||
           function == "Default_Handler";
}

class Session {
public:
    explicit Session(const soak::Options& o) : options_(o), board_(boardOptions())
    {
        if (o.backToBack != 0) {
            checker_.keepLog();
        }
        if (!o.traceFile.empty()) {
            trace_.reset(std::fopen(o.traceFile.c_str(), "w"));
            if (!trace_) {
                throw std::runtime_error("cannot write the trace file '" + o.traceFile + "'");
            }
        }
        board_.on_tx([this](std::uint8_t b, Cycle at) {
            const Cycle when = cycles(at);
            note(when, "sent", b);
            checker_.frameSent(when, b);
        });
        board_.set_trace([this](f401emu::TraceEvent ev, Cycle at, std::uint32_t arg) {
            const Cycle when = cycles(at);
            switch (ev) {
            case f401emu::TraceEvent::UsartRxByte:
                note(when, "received", arg);
                checker_.received(when, static_cast<std::uint8_t>(arg));
                break;
            case f401emu::TraceEvent::DmaTcif0Set:
                note(when, "sample", arg);
                checker_.sampleReady(when, arg);
                break;
            case f401emu::TraceEvent::UsartDrWrite:
                note(when, "written", arg);
                checker_.dataWritten(when);
                break;
            case f401emu::TraceEvent::UsartOverrun:
                note(when, "overrun", arg);
                checker_.overrun(when);
                break;
            default: break;
            }
        });
        board_.load_elf(o.elf);
        layout_ = soak::readLayout(board_);
        board_.cpu().watch_stores(layout_.writable());
        const double volts = distinctVoltage(f401emu::BoardOptions{}.vref);
        board_.set_analog_source([volts](Cycle) { return volts; });
    }

    int soak()
    {
        soak::SoakTraffic traffic(options_.seed, options_.rate);
        const Cycle end = kStartUp + static_cast<Cycle>(options_.seconds * kHsiHz);
        // Put the timestamp clock close to its 3600 s wrap, so that the run passes it.
        const Cycle pokeAt = kStartUp + kHsiHz;
        const double wrapAfter = std::min(options_.seconds / 2, 300.0);
        bool poked = false;

        if (!run(kStartUp)) {
            return finish("soak");
        }
        board_.queue_rx(traffic.opening());
        const std::size_t bytesPerSlice = kSlice / kFrameCycles + 1;
        Cycle nextProgress = kStartUp + 10 * kHsiHz;
        while (now() < end) {
            while (board_.rx_pending() < 2 * bytesPerSlice) {
                board_.queue_rx(traffic.next(bytesPerSlice));
            }
            if (!run(std::min(now() + kSlice, end))) {
                break;
            }
            if (!poked && now() >= pokeAt && wrapAfter > 1) {
                const auto count = static_cast<std::uint32_t>(soak::kCountWrap - wrapAfter * 10000);
                board_.cpu().bus().bus_write(kTim5Cnt, 4, count);
                checker_.countSet(now(), count);
                poked = true;
            }
            if (now() >= nextProgress) {
                progress(static_cast<double>(now() - kStartUp) / kHsiHz, options_.seconds);
                nextProgress += 10 * kHsiHz;
            }
        }
        // The record in flight leaves; the line keeps its last queued bytes.
        run(now() + 5 * soak::kCyclesPerMs);
        char title[128];
        std::snprintf(title, sizeof title, "f401soak: soak of %g simulated seconds at \"fvz=%u\", seed %llu",
                      options_.seconds, static_cast<unsigned>(options_.rate),
                      static_cast<unsigned long long>(options_.seed));
        return finish(title);
    }

    int backToBack()
    {
        std::size_t opening = 0;
        plan_ = soak::planBackToBack(options_.backToBack, options_.seed, opening);
        opening_ = opening;
        if (!run(kStartUp)) {
            return finish("back-to-back");
        }
        for (std::size_t i = 0; i < opening; ++i) {
            board_.queue_rx(plan_[i].bytes);
        }
        if (!run(now() + 20 * soak::kCyclesPerMs)) {
            return finish("back-to-back");
        }
        std::string stream;
        for (std::size_t i = opening; i < plan_.size(); ++i) {
            stream += plan_[i].bytes;
        }
        board_.queue_rx(stream);
        const double total = static_cast<double>(stream.size() * kFrameCycles) / kHsiHz;
        const Cycle began = now();
        Cycle nextProgress = began + kHsiHz;
        while (board_.rx_pending() > 0) {
            if (!run(now() + kSlice)) {
                break;
            }
            if (now() >= nextProgress) {
                progress(static_cast<double>(now() - began) / kHsiHz, total);
                nextProgress += kHsiHz;
            }
        }
        // The last line's effect needs its records too.
        run(now() + 20 * soak::kCyclesPerMs);
        return finish("f401soak: " + std::to_string(options_.backToBack) + " command lines back to back, seed " +
                      std::to_string(options_.seed));
    }

private:
    void note(Cycle when, const char* what, std::uint32_t arg)
    {
        if (trace_) {
            std::fprintf(trace_.get(), "%.7f %-8s %u", static_cast<double>(when) / kHsiHz, what, arg);
            // Both "sent" and "sample" begin with 's', so the character is added for the other
            // labels only: a received 65 ends in 'A', a sent 65 does not.
            if (arg >= 0x20 && arg < 0x7F && what[0] != 's') {
                std::fprintf(trace_.get(), " '%c'", static_cast<char>(arg));
            }
            std::fputc('\n', trace_.get());
        }
    }

    static f401emu::BoardOptions boardOptions()
    {
        f401emu::BoardOptions b;
        b.strict = false;  // count every unclaimed access instead of stopping at the first
        return b;
    }

    // The checks count time in 16 MHz cycles, the image's own clock; the board in its units.
    static Cycle cycles(Cycle t) { return f401emu::time_to_cycles(t, kHsiHz); }
    Cycle now() const { return cycles(board_.now()); }

    bool run(Cycle until)
    {
        if (!stopped_.empty()) {
            return false;
        }
        const f401emu::StopReason r = board_.run_until(f401emu::hsi_cycles(until));
        if (r != f401emu::StopReason::Deadline) {
            stopped_ = "the board stopped at " + std::to_string(static_cast<double>(now()) / kHsiHz) +
                       " s: " + board_.failure();
            return false;
        }
        return true;
    }

    void progress(double done, double total) const
    {
        if (options_.quiet) {
            return;
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // Goes to stderr, so that stdout carries just the final figures and problems.
        std::fprintf(stderr, "f401soak: %.0f of %.0f simulated s, %llu records, %llu failures so far, %.0f s wall\n",
                     done, total, static_cast<unsigned long long>(checker_.figures().records),
                     static_cast<unsigned long long>(checker_.figures().failures()), wall);
    }

    int finish(const std::string& title)
    {
        soak::RunFigures f;
        f.stream = checker_.figures();
        f.simulatedSeconds = static_cast<double>(now()) / kHsiHz;
        f.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        f.unclaimed = board_.unclaimed().size();
        f.storesOutside = board_.cpu().stores_outside();
        const std::uint32_t lowest = board_.cpu().stats().msp_lowest;
        f.stackUsed = lowest != 0 && lowest <= layout_.estack ? layout_.estack - lowest : 0;
        f.stackReserve = layout_.stackReserve;
        f.stackBeyondReserve = f.stackUsed > f.stackReserve;
        f.stopped = stopped_;
        if (f.stopped.empty()) {
            const auto where = board_.cpu().symbol_at(board_.cpu().pc());
            if (where && isTrap(where->name)) {
                f.stopped = "the firmware ended in " + where->name;
            }
        }
        std::vector<std::string> lineNotes;
        if (options_.backToBack != 0) {
            const soak::BackToBackResult b = soak::observeBackToBack(plan_, opening_, checker_, now());
            f.linesPlanned = b.planned;
            f.linesNotShown = b.failures();
            lineNotes = b.notObserved;
        }
        printFigures(f, title);
        soak::printProblems(checker_.problems(), "first problems:");
        soak::printProblems(lineNotes, "lines whose effect did not show:");
        for (std::size_t i = 0; i < board_.unclaimed().size() && i < 5; ++i) {
            const f401emu::UnclaimedAccess& u = board_.unclaimed()[i];
            std::printf("  unclaimed %s of %u bytes at 0x%08x from pc 0x%08x\n", u.write ? "write" : "read", u.size,
                        u.addr, u.pc);
        }
        return f.failures() == 0 ? 0 : 1;
    }

    soak::Options options_;
    f401emu::Board board_;
    soak::StreamChecker checker_;
    soak::ImageLayout layout_;
    std::vector<soak::PlannedLine> plan_;
    std::size_t opening_ = 0;
    // Empty as long as the board has met its deadlines; run() and finish() both branch on that.
    std::string stopped_;
    struct CloseFile {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    // Null without --trace, which is how note() knows to write nothing.
    std::unique_ptr<std::FILE, CloseFile> trace_;
    // Set as the Session is built, so the wall time includes loading the image.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace

int main(int argc, char** argv)
{
#ifdef F401_FIRMWARE_ELF
    const std::string defaultElf = F401_FIRMWARE_ELF;
#else
    const std::string defaultElf;
#endif
    int code = 0;
    const auto options = soak::parseOptions(argc, argv, defaultElf, code);
    if (!options) {
        return code;
    }
    if (!std::filesystem::exists(options->elf)) {
        std::fprintf(stderr,
                     "f401soak: firmware image '%s' not found; build it with scripts/build or name one with --elf\n",
                     options->elf.c_str());
        return 2;
    }
    try {
        Session session(*options);
        return options->backToBack != 0 ? session.backToBack() : session.soak();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "f401soak: %s\n", e.what());
        return 2;
    }
}
