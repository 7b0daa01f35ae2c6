#include "options.h"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace soak {

namespace {

const char kUsage[] =
    "usage: f401soak [--minutes M | --seconds S] [--seed S] [--rate N] [--elf FILE] [--trace FILE] [--quiet]\n"
    "       f401soak --back-to-back N [--seed S] [--elf FILE] [--trace FILE] [--quiet]\n"
    "\n"
    "Boots the firmware image on the emulated board and checks its record stream while the\n"
    "serial line carries random bytes and command lines without a pause.\n"
    "  --minutes M        simulated minutes of soak (default 10; fractions allowed)\n"
    "  --seconds S        simulated seconds of soak, instead of --minutes\n"
    "  --seed S           seed of the random traffic (default 1)\n"
    "  --rate N           the \"fvz=\" rate the stream runs at, 1..500 (default 500)\n"
    "  --back-to-back N   send N command lines with no gap and check that each one acts\n"
    "  --elf FILE         firmware image (default: the one this build made)\n"
    "  --trace FILE       write every byte received and sent and every sample-ready event,\n"
    "                     with its simulated time, to FILE\n"
    "  --quiet            no progress lines on stderr\n"
    "Exit status: 0 when every failure count is 0, 1 when one is not, 2 on a usage error.\n";

template <typename T>
bool number(std::string_view text, T& out)
{
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

std::optional<Options> parseOptions(int argc, char** argv, const std::string& defaultElf, int& exitCode)
{
    Options o;
    o.elf = defaultElf;
    exitCode = 2;
    auto bad = [](const std::string& what) {
        std::fprintf(stderr, "f401soak: %s\n%s", what.c_str(), kUsage);
        return std::nullopt;
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool inlineValue = false;
        if (const std::size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            inlineValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (inlineValue) {
                return true;
            }
            if (i + 1 >= argc) {
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            exitCode = 0;
            return std::nullopt;
        }
        if (arg == "--quiet") {
            o.quiet = true;
            continue;
        }
        if (arg != "--minutes" && arg != "--seconds" && arg != "--seed" && arg != "--rate" && arg != "--back-to-back" &&
            arg != "--elf" && arg != "--trace") {
            return bad("unknown option '" + std::string(argv[i]) + "'");
        }
        if (!takeValue()) {
            return bad("option " + std::string(arg) + " needs a value");
        }
        const std::string v(value);
        if (arg == "--minutes" || arg == "--seconds") {
            double d = 0;
            if (!number(value, d) || !(d > 0) || d > 1e6) {
                return bad("option " + std::string(arg) + " needs a positive number, not '" + v + "'");
            }
            o.seconds = arg == "--minutes" ? d * 60 : d;
        } else if (arg == "--seed") {
            if (!number(value, o.seed)) {
                return bad("option --seed needs a whole number, not '" + v + "'");
            }
        } else if (arg == "--rate") {
            if (!number(value, o.rate) || o.rate < 1 || o.rate > 500) {
                return bad("option --rate needs a rate from 1 to 500, not '" + v + "'");
            }
        } else if (arg == "--back-to-back") {
            if (!number(value, o.backToBack) || o.backToBack < 1 || o.backToBack > 1'000'000) {
                return bad("option --back-to-back needs a number of lines from 1 to 1000000, not '" + v + "'");
            }
        } else if (arg == "--trace") {
            o.traceFile = v;
        } else {
            o.elf = v;
        }
    }
    if (o.elf.empty()) {
        return bad("no firmware image: give one with --elf FILE");
    }
    exitCode = 0;
    return o;
}

}  // namespace soak
