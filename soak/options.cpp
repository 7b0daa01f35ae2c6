/*
 * Binds the command line to an Options value with CLI11. Ranges and exclusions are checked inside
 * the parse; the remaining rules are checked after it and throw the same family of error, so that
 * one handler reports them all.
 */
#include "options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <vector>

namespace soak {

std::optional<Options> parseOptions(int argc, char** argv, const std::string& defaultElf, int& exitCode)
{
    Options o;
    // Set ahead of the parse, so that --elf replaces it and its absence leaves it standing.
    o.elf = defaultElf;
    double minutes = 0;
    double seconds = 0;
    CLI::App app{
        "Boots the firmware image on the emulated board and checks its record stream while the serial "
        "line carries random bytes and command lines without a pause.\n"
        "Exit status: 0 when every failure count is 0, 1 when one is not, 2 on a usage error.",
        "f401soak"};
    auto* minutesOpt = app.add_option("--minutes", minutes, "simulated minutes of soak (default 10; fractions allowed)")
                           ->check(CLI::Range(0.0, 1e6 / 60));
    auto* secondsOpt = app.add_option("--seconds", seconds, "simulated seconds of soak, instead of --minutes")
                           ->check(CLI::Range(0.0, 1e6));
    minutesOpt->excludes(secondsOpt);
    app.add_option("--seed", o.seed, "seed of the random traffic (default 1)")->check(CLI::NonNegativeNumber);
    app.add_option("--rate", o.rate, "the \"fvz=\" rate the stream runs at, 1..500 (default 500)")
        ->check(CLI::Range(1u, 500u));
    auto* backToBack =
        app.add_option("--back-to-back", o.backToBack, "send N command lines with no gap and check that each one acts")
            ->type_name("N")
            ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
    backToBack->excludes(minutesOpt)->excludes(secondsOpt);
    app.add_option("--elf", o.elf, "firmware image (default: the one this build made)")->type_name("FILE");
    app.add_option("--trace", o.traceFile,
                   "write every byte received and sent and every sample-ready event, with its simulated time, to FILE")
        ->type_name("FILE");
    app.add_flag("--quiet", o.quiet, "no progress lines on stderr");

    // Preset for the error paths; only help and a full success change it to 0.
    exitCode = 2;
    try {
        app.parse(argc, argv);
        // With neither option given, the 600 s from Options stay. A --minutes of 1.5 becomes 90 s.
        if (minutesOpt->count() > 0) {
            o.seconds = minutes * 60;
        } else if (secondsOpt->count() > 0) {
            o.seconds = seconds;
        }
        // The ranges let 0 through, so a zero length is refused here; the negated comparison would
        // refuse a NaN too.
        if ((minutesOpt->count() > 0 || secondsOpt->count() > 0) && !(o.seconds > 0)) {
            throw CLI::ValidationError("--minutes/--seconds", "the soak needs a length above 0");
        }
        if (o.elf.empty()) {
            throw CLI::ValidationError("--elf", "no firmware image: give one with --elf FILE");
        }
    } catch (const CLI::CallForHelp&) {
        // CallForHelp is itself a ParseError, so its handler must stand first, or --help would end
        // with status 2.
        std::fputs(app.help().c_str(), stdout);
        exitCode = 0;
        return std::nullopt;
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "f401soak: %s\nRun 'f401soak --help' for the options.\n", e.what());
        return std::nullopt;
    }
    exitCode = 0;
    return o;
}

}  // namespace soak
