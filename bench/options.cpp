#include "options.h"

#include <CLI/CLI.hpp>

#include <algorithm>

namespace f401bench {

ParsedOptions parse_options(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ParsedOptions p;
    Options& o = p.options;
    CLI::App app{
        "Timing and size benchmark: boots IMAGE.elf on the emulated board, streams records in ADC and "
        "table mode at 10 and 500 records per second, and prints every figure beside its target.\n"
        "Exit status: 0 when every figure was measured (targets missed or not), 1 when a run could not "
        "be measured, 2 on a usage error.",
        "f401bench"};
    app.add_option("IMAGE.elf", o.image, "firmware image to benchmark")->required()->check(CLI::ExistingFile);
    app.add_option("--records", o.records, "records measured per mode and rate (at least 1000 for the budget)")
        ->check(CLI::Range(1u, 10'000'000u));
    app.add_option("--speed-seconds", o.speed_seconds, "simulated seconds of each emulator-speed run")
        ->check(CLI::Range(0.001, 3600.0));
    app.add_option("--json", o.json, "also write the figures as JSON to FILE")->type_name("FILE");
    app.add_option("--top", o.top, "functions listed in each profile")->check(CLI::Range(1u, 1000u));
    app.add_flag("--no-progress{false}", o.progress, "no progress lines on standard error");
    app.add_option("--debug-image", o.debug_image,
                   "the same firmware built for debugging (-O0): its emulator speed is measured too")
        ->check(CLI::ExistingFile)
        ->type_name("FILE");
    app.add_option("--speed-repeats", o.speed_repeats, "each emulator-speed figure is the best of N runs")
        ->check(CLI::Range(1u, 100u));

    std::vector<std::string> rev(args.rbegin(), args.rend());
    try {
        app.parse(rev);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        p.exit_code = kExitOk;
    } catch (const CLI::ParseError& e) {
        err << "f401bench: " << e.what() << "\n"
            << "Run 'f401bench --help' for the options.\n";
        p.exit_code = kExitUsage;
    }
    return p;
}

}  // namespace f401bench
