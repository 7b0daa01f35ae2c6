#include "cli/cli_options.h"

#include "common/exit_codes.h"
#include "f401_version.h"
#include "unknown_option.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace f401daq {

namespace {

// Validators see the text as typed, so a word where a number belongs gets the same clear
// message as a number out of range.
CLI::Validator int_range(long lo, long hi, const std::string& unit)
{
    return CLI::Validator(
        [lo, hi, unit](std::string& s) -> std::string {
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(s.c_str(), &end, 10);
            bool number = !s.empty() && end == s.c_str() + s.size() && errno == 0;
            if (!number) {
                return "'" + s + "' is not a whole number; the board takes " + std::to_string(lo) + " to " +
                       std::to_string(hi) + " " + unit;
            }
            if (v < lo || v > hi) {
                return "'" + s + "' is out of range: the board takes " + std::to_string(lo) + " to " +
                       std::to_string(hi) + " " + unit;
            }
            return "";
        },
        std::to_string(lo) + ".." + std::to_string(hi));
}

CLI::Validator positive_count(const std::string& unit)
{
    return CLI::Validator(
        [unit](std::string& s) -> std::string {
            char* end = nullptr;
            errno = 0;
            long long v = std::strtoll(s.c_str(), &end, 10);
            if (s.empty() || end != s.c_str() + s.size() || errno != 0 || v < 1) {
                return "'" + s + "' is not a whole number of " + unit + " of 1 or more";
            }
            return "";
        },
        "N>=1");
}

CLI::Validator real_range(double lo, double hi, bool lo_open, const std::string& what, const std::string& name)
{
    return CLI::Validator(
        [=](std::string& s) -> std::string {
            char* end = nullptr;
            double v = std::strtod(s.c_str(), &end);
            bool number = !s.empty() && end == s.c_str() + s.size() && std::isfinite(v);
            if (!number) {
                return "'" + s + "' is not a number: " + what;
            }
            if (v > hi || v < lo || (lo_open && v == lo)) {
                return "'" + s + "' is out of range: " + what;
            }
            return "";
        },
        name);
}

CLI::Validator mode_name()
{
    return CLI::Validator(
        [](std::string& s) -> std::string {
            return s == "adc" || s == "table" ? ""
                                              : "'" + s + "' is not a mode: use adc (PA0) or table (the built-in sine)";
        },
        "adc|table");
}

void add_check_subcommand(CLI::App& app, Command& out)
{
    auto* chk =
        app.add_subcommand("check", "Acceptance run: check the board (real or emulated) through its serial line");
    chk->add_option("-p,--port", out.check.port, "Serial device or tcp:HOST:PORT")->required();
    chk->add_flag("--quick", out.check.quick, "Rates 3, 100 and 500 only, shorter windows: at most 15 s of board time");
    chk->add_option("--report", out.check.report, "Also write every check's figures to FILE.json")->type_name("FILE");
    chk->add_option("--adc-expect", out.check.adc_expect_text,
                    "The voltage on A0 in volts, to check the ADC's mean against (TOL default 0.1 V)")
        ->type_name("V[:TOL]")
        ->check(CLI::Validator(
            [](std::string& s) -> std::string {
                try {
                    check::parse_adc_expect(s);
                    return "";
                } catch (const std::invalid_argument& e) {
                    return e.what();
                }
            },
            ""));
    chk->callback([&out] {
        out.which = Command::Which::Check;
        if (!out.check.adc_expect_text.empty()) {
            out.check.adc_expect = check::parse_adc_expect(out.check.adc_expect_text);
        }
    });
}

}  // namespace

void setup_cli(CLI::App& app, Command& out)
{
    app.description(
        "Configure the F401 board (real or emulated) over its serial line, capture its records to CSV, plot them.\n"
        "PORT is a device (/dev/ttyACM0, a pty such as /dev/pts/3) or tcp:HOST:PORT for f401emu --serial tcp:PORT.");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("f401daq ") + F401_VERSION);

    auto* ports = app.add_subcommand("ports", "List the serial ports with their USB descriptions");
    ports->callback([&out] { out.which = Command::Which::Ports; });

    auto* cap = app.add_subcommand("capture", "Configure the board, capture records to CSV, plot them");
    CaptureOptions& c = out.capture;
    cap->add_option("-p,--port", c.port, "Serial device or tcp:HOST:PORT")->required();
    cap->add_option("--mode", out.mode_text, "adc: PA0 through the ADC; table: the built-in sine")
        ->check(mode_name())
        ->default_val("adc");
    cap->add_option("--rate", c.rate, "Samples per second asked for (fvz=N); the board makes 1000/(1000/N)")
        ->check(int_range(kRateMin, kRateMax, "samples per second"))
        ->default_val(kRateAfterReset);
    cap->add_option("--table-hz", c.table_hz, "Table sine frequency in Hz (fper=N)")
        ->check(int_range(kTableHzMin, kTableHzMax, "Hz for the table sine"))
        ->default_val(kTableHzAfterReset);
    cap->add_flag("--reset-time", c.reset_time, "Send tim_rst so that device time starts at 0");
    auto* secs = cap->add_option("--seconds", c.seconds, "Capture this much device time (seconds)")
                     ->check(real_range(0, 1e7, true, "give the device time to capture in seconds, above 0", "S>0"));
    auto* recs = cap->add_option("--records", c.records, "Capture this many records")->check(positive_count("records"));
    secs->excludes(recs);
    cap->add_option("--csv", c.csv, "CSV file to write (default: standard output)");
    cap->add_option("--plot", c.plot, "Also plot the capture to FILE.png or FILE.svg");
    cap->add_option("--vref", c.vref, "VREF+ in volts, for the volts column in ADC mode")
        ->check(real_range(1.7, 3.6, false, "VREF+ is 1.7 to 3.6 V on this chip", "1.7..3.6"))
        ->default_val(3.3);
    cap->add_option("--reconnect-timeout", c.reconnect_timeout,
                    "Seconds to wait for a lost port to come back (0: give up at once)")
        ->check(real_range(0, 86400, false, "give 0 to 86400 seconds", "S>=0"))
        ->default_val(30);
    cap->add_option("--retry-interval", c.retry_interval, "Seconds between tries to reopen a lost port")
        ->check(real_range(0.01, 60, false, "give 0.01 to 60 seconds", "S>=0.01"))
        ->default_val(0.5);
    cap->callback([&out] {
        out.which = Command::Which::Capture;
        out.capture.mode = out.mode_text == "table" ? Mode::Table : Mode::Adc;
    });

    auto* plot = app.add_subcommand("plot", "Plot a capture's CSV to PNG or SVG with gnuplot");
    plot->add_option("csv", out.plot.csv, "CSV file written by f401daq capture")->required();
    plot->add_option("-o,--output", out.plot.output, "Output FILE.png or FILE.svg")->required();
    plot->callback([&out] { out.which = Command::Which::Plot; });

    auto* send =
        app.add_subcommand("send", "Send command lines to the board (adc, start, stop, tim_rst, fvz=N, fper=N)");
    send->add_option("-p,--port", out.send.port, "Serial device or tcp:HOST:PORT")->required();
    send->add_option("lines", out.send.lines, "Command lines, one argument each");
    send->callback([&out] { out.which = Command::Which::Send; });

    auto* mon = app.add_subcommand("monitor", "Print records as they come, with a live rate/min/max/mean line");
    mon->add_option("-p,--port", out.monitor.port, "Serial device or tcp:HOST:PORT")->required();
    mon->add_option("--records", out.monitor.records, "Stop after this many records")->check(positive_count("records"));
    mon->callback([&out] { out.which = Command::Which::Monitor; });

    auto* view =
        app.add_subcommand("view", "Serve a live page of the records (chart, controls, recording) on loopback");
    ViewOptions& v = out.view;
    view->add_option("-p,--port", v.port, "Serial device or tcp:HOST:PORT")->required();
    view->add_option("--listen", v.listen, "Address of the page: HOST:PORT with a numeric HOST (0: a free port)")
        ->default_val("127.0.0.1:8080");
    view->add_flag("--open", v.open, "Open the page in the desktop's browser (xdg-open)");
    view->add_option("--mode", v.start_mode, "What the board streams at first: adc, table, or off (stopped)")
        ->check(CLI::IsMember({"adc", "table", "off"}))
        ->default_val("adc");
    view->add_option("--rate", v.rate, "Samples per second at first (fvz=N)")
        ->check(int_range(kRateMin, kRateMax, "samples per second"))
        ->default_val(kRateAfterReset);
    view->add_option("--table-hz", v.table_hz, "Table sine frequency at first (fper=N)")
        ->check(int_range(kTableHzMin, kTableHzMax, "Hz for the table sine"))
        ->default_val(kTableHzAfterReset);
    view->add_option("--record-dir", v.record_dir, "Folder for the recordings the page starts")->default_val(".");
    view->add_option("--vref", v.vref, "VREF+ in volts, for the volts of ADC values")
        ->check(real_range(1.7, 3.6, false, "VREF+ is 1.7 to 3.6 V on this chip", "1.7..3.6"))
        ->default_val(3.3);
    view->add_option("--reconnect-timeout", v.reconnect_timeout,
                     "Seconds to wait for a lost port to come back before showing it as lost")
        ->check(real_range(0, 86400, false, "give 0 to 86400 seconds", "S>=0"))
        ->default_val(30);
    view->callback([&out] { out.which = Command::Which::View; });

    add_check_subcommand(app, out);
}

std::string check_command(const Command& c)
{
    if (c.which == Command::Which::Send && c.send.lines.empty()) {
        return "send: no command lines given; put them after the port, one argument each, e.g. f401daq send --port " +
               (c.send.port.empty() ? std::string("PORT") : c.send.port) + " fvz=100 start";
    }
    if (c.which == Command::Which::Capture) {
        if (c.capture.seconds <= 0 && c.capture.records <= 0) {
            return "capture: give the length, --seconds S (device time) or --records N";
        }
        if (!c.capture.csv.empty() && !c.capture.plot.empty() && c.capture.csv == c.capture.plot) {
            return "capture: --csv and --plot name the same file " + c.capture.csv;
        }
    }
    return "";
}

int parse_command_line(int argc, const char* const* argv, Command& out)
{
    CLI::App app("f401daq", "f401daq");
    setup_cli(app, out);
    bool known = false;
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
        known = known || (argc > 1 && sub->get_name() == argv[1]);
    }
    if (argc > 1 && argv[1][0] != '-' && !known) {
        std::vector<std::string> commands;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
            commands.push_back(sub->get_name());
        }
        std::string near = f401::cli::nearest(argv[1], commands);
        std::fprintf(stderr,
                     "f401daq: '%s' is not a command%s; use ports, capture, plot, send, monitor, check or view "
                     "(f401daq --help)\n",
                     argv[1], near.empty() ? "" : ("; did you mean '" + near + "'?").c_str());
        return kExitUsage;
    }
    std::vector<std::string> args(argv + 1, argv + argc);
    if (std::string unknown = f401::cli::unknown_option(app, args); !unknown.empty()) {
        std::string sub = argc > 1 && argv[1][0] != '-' ? std::string(" ") + argv[1] : "";
        std::fprintf(stderr, "f401daq%s: %s\nRun f401daq%s --help for the options.\n", sub.c_str(), unknown.c_str(),
                     sub.c_str());
        out.which = Command::Which::None;
        return kExitUsage;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        out.which = Command::Which::None;
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        out.which = Command::Which::None;
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "f401daq: %s\nRun f401daq --help, or f401daq COMMAND --help, for the options.\n",
                     e.what());
        out.which = Command::Which::None;
        return kExitUsage;
    }
    std::string problem = check_command(out);
    if (!problem.empty()) {
        std::fprintf(stderr, "f401daq %s\n", problem.c_str());
        out.which = Command::Which::None;
        return kExitUsage;
    }
    return -1;
}

}  // namespace f401daq
