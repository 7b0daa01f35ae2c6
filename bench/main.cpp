// f401bench: the timing and size budget of the firmware image, measured on the emulated board.
#include "core/engine_mode.h"
#include "image_size.h"
#include "options.h"
#include "report.h"
#include "session.h"
#include "speed_run.h"
#include "timing_run.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>

using namespace f401bench;

namespace {

// Collects what could not be measured, so that one failed run does not stop the others. A
// non-empty list turns the exit status into kExitNotMeasured at the end.
struct Failures {
    std::vector<std::string> messages;
    void add(const std::string& what, const std::exception& e) { add(what, std::string(e.what())); }
    void add(const std::string& what, const std::string& why) { messages.push_back(what + ": " + why); }
};

}  // namespace

int main(int argc, char** argv)
{
    const ParsedOptions parsed = parse_options({argv + 1, argv + argc}, std::cout, std::cerr);
    if (parsed.exit_code) {
        return *parsed.exit_code;
    }
    const Options& opt = parsed.options;
    Progress progress(opt.progress);
    Failures failures;
    std::vector<Block> blocks;

    std::cout << "f401bench " << opt.image << ": " << opt.records << " records per mode and rate, " << opt.speed_seconds
              << " s per speed run\n"
              << "Times in 16 MHz core cycles (cy) and microseconds. Instruction counts are exact; cycles\n"
              << "are the emulator's estimate from its cycles-per-instruction model, peripheral events are\n"
              << "timed on the same clock.\n"
              << "CPU engine: " << f401emu::engine_mode().summary()
              << (f401emu::engine_mode().mode() == "patched"
                      ? " (F401EMU_ENGINE_PATCHES=off measures the other mode)\n\n"
                      : "\n\n");
    if (opt.records < 1000) {
        std::cout << "note: fewer than 1000 records per run; the figures are indicative only.\n\n";
    }

    std::uint32_t stack_top = 0;
    std::uint32_t stack_size = 0;
    try {
        const ImageSize size = measure_image(f401emu::read_elf(opt.image), opt.image);
        stack_top = size.stack_top;
        stack_size = size.stack_size;
        blocks.push_back(size_block(size));
        print_block(std::cout, blocks.back());
    } catch (const std::exception& e) {
        // Without a readable image no run can start either.
        std::cout << "NOT MEASURED\n  " << e.what() << '\n';
        std::cerr << "f401bench: " << e.what() << '\n';
        return kExitNotMeasured;
    }

    std::uint32_t msp_lowest = 0;
    auto note_stack = [&](std::uint32_t msp) {
        if (msp != 0) {
            msp_lowest = msp_lowest == 0 ? msp : std::min(msp_lowest, msp);
        }
    };

    std::vector<TimingRun> timing;
    for (Mode mode : {Mode::Adc, Mode::Table}) {
        for (unsigned rate : {10u, 500u}) {
            try {
                timing.push_back(run_timing(opt.image, mode, rate, opt.records, progress));
                note_stack(timing.back().msp_lowest);
                blocks.push_back(timing_block(timing.back()));
                print_block(std::cout, blocks.back());
            } catch (const std::exception& e) {
                failures.add(std::string(mode_name(mode)) + " at " + std::to_string(rate) + " records/s", e);
            }
        }
    }
    for (const auto& run : timing) {
        if (run.rate == 500) {
            blocks.push_back(profile_block(run, opt.top));
            print_block(std::cout, blocks.back());
        }
    }

    std::vector<SpeedCase> cases;
    std::vector<std::string> labels;
    for (const bool debug : {false, true}) {
        if (debug && opt.debug_image.empty()) {
            continue;
        }
        for (unsigned rate : {0u, 500u}) {
            cases.push_back({debug ? opt.debug_image : opt.image, rate, false, debug});
            labels.push_back(std::string(rate == 0 ? "emulator speed, idle" : "emulator speed, 500 records/s") +
                             (debug ? ", -O0 image" : ""));
        }
    }
    cases.push_back({opt.image, 500, true, false});
    labels.push_back("emulator speed, 500 records/s, debugger attached");
    std::vector<SpeedRun> speed;
    const std::vector<SpeedOutcome> outcomes = run_speed_cases(cases, opt.speed_seconds, progress, opt.speed_repeats);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].measured) {
            failures.add(labels[i], outcomes[i].error);
            continue;
        }
        speed.push_back(outcomes[i].best);
        if (!cases[i].debugger && !cases[i].debug_image) {
            note_stack(outcomes[i].best.msp_lowest);
        }
    }
    // The public-API figure beside the patched one: f401emu, the program beside this one.
    if (f401emu::engine_mode().mode() == "patched") {
        std::error_code ec;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
        const std::string emu = (self.parent_path() / "f401emu").string();
        const std::string label = "emulator speed, 500 records/s, engine patches off";
        if (ec || !std::filesystem::exists(emu)) {
            failures.add(label, std::string("no f401emu beside f401bench to run it"));
        } else {
            const SpeedOutcome o = run_public_api_stream(emu, opt.image, 500, opt.speed_seconds, opt.speed_repeats);
            if (o.measured) {
                speed.push_back(o.best);
            } else {
                failures.add(label, o.error);
            }
        }
    }
    if (!speed.empty()) {
        blocks.push_back(speed_block(speed));
        print_block(std::cout, blocks.back());
    }

    if (stack_top == 0) {
        failures.messages.push_back("stack high-water: the image defines no _estack");
    } else if (msp_lowest == 0) {
        failures.messages.push_back("stack high-water: the core reported no main stack pointer");
    } else {
        blocks.push_back(stack_block(stack_top, stack_size, msp_lowest));
        print_block(std::cout, blocks.back());
    }

    print_verdicts(std::cout, blocks);

    if (!opt.json.empty()) {
        const f401emu::EngineMode engine = f401emu::engine_mode();
        nlohmann::json doc = {{"image", opt.image},
                              {"engine",
                               {{"version", engine.engine_version},
                                {"mode", engine.mode()},
                                {"why_not", engine.in_use && !engine.layout_refused ? "" : engine.why_not}}},
                              {"records", opt.records},
                              {"speed_seconds", opt.speed_seconds},
                              {"blocks", to_json(blocks)},
                              {"not_measured", failures.messages}};
        std::ofstream out(opt.json);
        out << doc.dump(2) << '\n';
        if (!out) {
            failures.messages.push_back("cannot write the JSON file " + opt.json);
        }
    }

    if (!failures.messages.empty()) {
        std::cout << "\nNOT MEASURED\n";
        for (const auto& m : failures.messages) {
            std::cout << "  " << m << '\n';
            std::cerr << "f401bench: " << m << '\n';
        }
        return kExitNotMeasured;
    }
    return kExitOk;
}
