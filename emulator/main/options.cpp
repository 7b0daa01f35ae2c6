#include "options.h"
#include "core/engine_mode.h"

#include <cstdlib>

#include "duration.h"
#include "periph/rcc.h"
#include "periph/system_memory.h"

#include <CLI/CLI.hpp>

#include "f401_version.h"
#include "unknown_option.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace f401emu {

namespace {

constexpr const char* kDescription =
    "Boots a firmware image for the Nucleo-F401RE on an emulated board: the Cortex-M4 core, "
    "its clocks, timers, ADC, DMA and USART2. The board's serial line goes to this terminal, "
    "a pseudo-terminal or a TCP port on 127.0.0.1; PA0 sees the chosen voltage source.";

constexpr const char* kFooter =
    "Serial endpoints:\n"
    "  stdio     bytes the board sends go to standard output as sent; standard input goes to\n"
    "            the board's receiver (a typed line ends in LF). Diagnostics go to stderr.\n"
    "  pty       a pseudo-terminal; its path is printed on stderr. Attach any serial program.\n"
    "  tcp:PORT  listens on 127.0.0.1:PORT (0 picks a free port), one client at a time;\n"
    "            bytes sent while no client is connected are dropped, as on an idle wire.\n"
    "Analogue sources (volts on PA0 with --adc, on any pin with --pin PIN=SOURCE; the ADC clamps\n"
    "  to 0..3.3 V; a digital input reads 1 from 1.785 V up and 0 from 1.115 V down, keeping its\n"
    "  level in between):\n"
    "  const:V  sine:HZ:AMPLITUDE:OFFSET  square:HZ:LOW:HIGH  noise:MEAN:SD  csv:FILE\n"
    "  (csv lines 'time_s,volts', linear between points, last value held)\n"
    "Script lines: 'SECONDS TEXT', e.g. '0.5 start\\r'; escapes \\r \\n \\t \\\\ \\xHH;\n"
    "  'SECONDS @button press' and 'SECONDS @button release' work the user button B1 (PC13);\n"
    "  'SECONDS @reset' presses the reset button B2 (NRST);\n"
    "  blank lines and lines starting with # are skipped.\n"
    "Trace signals (--vcd-signals; without it the one-bit wires, which every VCD reader opens):\n"
    "  PA2_USART2_TX PA3_USART2_RX PA5 TIM4_OC4REF ADC1_EOC DMA2_S0_TCIF IRQ_USART2\n"
    "  IRQ_SYSTICK CPU_IDLE LD2_PA5 B1_PC13, and the vectors TIM5_CNT (32 bits) and ADC1_DR (12 bits);\n"
    "  on request the buses' lines SPIn_SCK SPIn_MOSI SPIn_MISO SPIn_NSS (n 1..4), I2Cn_SCL\n"
    "  I2Cn_SDA (n 1..3)\n"
    "ITM output (--itm, --itm-text; written when the run ends, whole or not at all): each write\n"
    "  to an enabled stimulus port gives an instrumentation packet (header: port and size, then\n"
    "  the bytes), after a synchronisation packet when ITM_TCR.SYNCENA is set and followed by a\n"
    "  local timestamp packet (core cycles since the last one) when TSENA is set; no periodic\n"
    "  synchronisation, global timestamps, DWT packets or TPIU formatter frames.\n"
    "Recording and replay: --record FILE writes every input of the run (serial bytes with the\n"
    "  cycle the board took them, a debugger's writes) with the image's SHA-256 and the options\n"
    "  that shape the board, flushed at least once a second; --replay FILE [IMAGE] runs it again\n"
    "  with no endpoint (the board's output on stdout): the same bytes and, with --vcd, the same\n"
    "  trace at any --speed. A replay refuses another image or other --adc, --seed, --fault or\n"
    "  --no-strict than recorded.\n"
    "Reverse execution (with --gdb): reverse-stepi/-nexti/-step/-next/-finish/-continue reach any\n"
    "  point back to the reset, by re-running the logged inputs on a second board, which keeps\n"
    "  snapshots of itself as it goes. The history holds the inputs (about 70 bytes per\n"
    "  received chunk or debugger write), that one extra board (about 15 MB) and at most 65\n"
    "  snapshots (about 100 KiB each, so under 7 MB; one per 0.5 s of simulated time at most,\n"
    "  thinned as the run grows, densest near the present) however long the run. A step back\n"
    "  or forward in the past re-runs from the nearest snapshot (a few ms at 500 records/s);\n"
    "  the first move into a stretch no snapshot covers yet and a reverse-continue re-run\n"
    "  from the reset (about 0.4 s per simulated minute). Nothing is sent again on the serial\n"
    "  line; input waits until the board is back in the present.\n"
    "Exit status: 0 after --stop-after or a signal, 1 when the run fails, 2 for a bad command line.\n";

// A value check that reports the parser's own message.
template <class Parse>
CLI::Validator checked_by(Parse parse, std::string name)
{
    return CLI::Validator(
        [parse](std::string& value) -> std::string {
            try {
                parse(value);
            } catch (const std::invalid_argument& e) {
                return e.what();
            }
            return {};
        },
        "", std::move(name));
}

}  // namespace

std::string version_text() { return std::string("f401emu ") + F401_VERSION + "\n" + engine_mode().summary(); }

ParsedCommandLine parse_command_line(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ParsedCommandLine result;
    Options& o = result.options;

    CLI::App app(kDescription, "f401emu");
    app.footer(kFooter);
    app.set_version_flag("--version", [] { return version_text(); });  // the engine is asked only then
    app.get_formatter()->column_width(32);

    std::string serial = "stdio";
    std::string usart1;
    std::string usart6;
    std::string speed = "realtime";
    std::string stop_after;
    std::string fault = "none";

    app.add_option("IMAGE", o.image, "Firmware image (ARM ELF) to boot (with --replay: the recording's own)")
        ->type_name("FILE");
    app.add_option("--serial", serial, "Where USART2 goes: stdio, pty or tcp:PORT")
        ->type_name("ENDPOINT")
        ->check(checked_by(parse_serial_spec, "ENDPOINT"))
        ->capture_default_str();
    app.add_option("--usart1", usart1, "Where USART1 (PA9 TX, PA10 RX) goes: stdio, pty or tcp:PORT")
        ->type_name("ENDPOINT")
        ->check(checked_by(parse_serial_spec, "ENDPOINT"));
    app.add_option("--usart6", usart6, "Where USART6 (PA11 TX, PA12 RX) goes: stdio, pty or tcp:PORT")
        ->type_name("ENDPOINT")
        ->check(checked_by(parse_serial_spec, "ENDPOINT"));
    app.add_option("--device", o.devices,
                   "Devices on the SPI and I2C buses, described in a JSON FILE (repeatable; see docs/emulator.md)")
        ->type_name("FILE")
        ->allow_extra_args(false)
        ->check(CLI::ExistingFile);
    app.add_option("--adc", o.adc, "Voltage on PA0 (see below)")
        ->type_name("SOURCE")
        ->check(checked_by(
            [](const std::string& v) {
                // csv files are read when the run starts, where a file error is a run-time error.
                if (!v.starts_with("csv:")) {
                    parse_analog_source(v);
                }
            },
            "SOURCE"))
        ->capture_default_str();
    app.add_option("--pin", o.pins,
                   "A voltage source on any pin, PIN=SOURCE (PA1=sine:1:1.0:1.65, PC13=const:0); repeatable")
        ->type_name("PIN=SOURCE")
        ->allow_extra_args(false)
        ->check(checked_by([](const std::string& v) { parse_pin_assignment(v); }, "PIN=SOURCE"));
    app.add_option("--seed", o.seed, "Seed of the noise source")->type_name("N")->capture_default_str();
    app.add_option("--speed", speed, "realtime paces simulated time to the wall clock; max runs flat out")
        ->type_name("MODE")
        ->check(CLI::IsMember({"realtime", "max"}))
        ->capture_default_str();
    app.add_option("--stop-after", stop_after,
                   "Stop after this much simulated time (10s, 250ms, 500us, 2m); "
                   "without it, run until SIGINT or SIGTERM")
        ->type_name("DURATION")
        ->check(checked_by(parse_duration, "DURATION"));
    app.add_option("--script", o.script, "Send timed lines to the board's receiver ('SECONDS TEXT' per line)")
        ->type_name("FILE");
    app.add_option("--fault", fault, "Make the clock set-up fail: hsi-not-ready or clock-switch-fails")
        ->type_name("FAULT")
        ->check(CLI::IsMember({"none", "hsi-not-ready", "clock-switch-fails"}))
        ->capture_default_str();
    std::string unique_id;
    app.add_option("--unique-id", unique_id,
                   "The 96-bit unique device ID at 0x1FFF7A10, as 24 hex digits, most significant first")
        ->type_name("HEX")
        ->check(checked_by(parse_unique_id, "HEX"));
    std::string hse;
    app.add_option("--hse", hse,
                   "The clock on OSC_IN: the ST-LINK's 8 MHz (the default, an external clock for HSE bypass), "
                   "another in Hz (or MHz), crystal:HZ for a crystal, 0 for none")
        ->type_name("HZ")
        ->check(checked_by(parse_hse_clock, "HZ"));
    app.add_option("--flash-store", o.flash_store,
                   "Keep what the firmware erases and programs in the flash in FILE across runs "
                   "(the sectors the image occupies come from the image)")
        ->type_name("FILE");
    app.add_option("--report", o.report, "Write a JSON summary to FILE when the run stops")->type_name("FILE");
    std::string vcd_signals;
    app.add_option("--vcd", o.vcd, "Write a signal trace (value change dump) of the run to FILE")->type_name("FILE");
    app.add_option("--vcd-signals", vcd_signals, "Signals in the trace: a comma list of names, or all (see below)")
        ->type_name("LIST")
        ->check(checked_by(parse_signal_list, "LIST"));
    app.add_option("--itm", o.itm,
                   "Write what the firmware sends on the ITM's stimulus ports to FILE, as the SWO stream "
                   "(ITM packets) a debugger shows")
        ->type_name("FILE");
    app.add_option("--itm-text", o.itm_text, "Write the bytes the firmware sends on ITM port 0 to FILE as text")
        ->type_name("FILE");
    app.add_option("--coverage", o.coverage, "Write the image's line and branch coverage (lcov tracefile) to FILE")
        ->type_name("FILE");
    app.add_flag("--coverage-all", o.coverage_all,
                 "With --coverage: the C library's sources too (by the paths of the machine it was built on)");
    app.add_option("--profile", o.profile, "Write a cycle profile of the image (callgrind format) to FILE")
        ->type_name("FILE");
    bool no_strict = false;
    app.add_flag("--no-strict", no_strict, "Report unclaimed accesses on stderr and in the report, but go on");
    app.add_flag("-q,--quiet", o.quiet, "Only errors on stderr");
    auto* gdb =
        app.add_option("--gdb", o.gdb_port, "Serve the GDB remote protocol on 127.0.0.1:PORT (0 picks a free port)")
            ->type_name("PORT");
    app.add_flag("--gdb-wait", o.gdb_wait, "With --gdb: stay halted at the reset vector until a debugger continues")
        ->needs(gdb);

    app.add_option("--record", o.record, "Write the run's inputs to FILE as it goes (see below)")->type_name("FILE");
    app.add_option("--replay", o.replay, "Run the recording FILE again, without a serial endpoint")->type_name("FILE");
    app.add_option("--engine-patches", o.engine_patches,
                   "on: reach into the CPU engine for speed where its version allows (the default); "
                   "off: only its public API (slower, just as exact); as F401EMU_ENGINE_PATCHES")
        ->type_name("on|off")
        ->check(CLI::IsMember({"on", "off"}));

    // --version answers while the options are parsed, before the value of --engine-patches
    // is stored: a valid value takes effect at once, so that it shows the mode asked for.
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string value;
        if (args[i] == "--engine-patches" && i + 1 < args.size()) {
            value = args[i + 1];
        } else if (args[i].starts_with("--engine-patches=")) {
            value = args[i].substr(std::string("--engine-patches=").size());
        }
        if (value == "on" || value == "off") {
            choose_engine_patches(value == "on");
        }
    }

    if (std::string unknown = f401::cli::unknown_option(app, args); !unknown.empty()) {
        err << "f401emu: " << unknown << "\nRun 'f401emu --help' for the options.\n";
        result.exit_code = kExitUsage;
        return result;
    }
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        result.exit_code = kExitOk;
        return result;
    } catch (const CLI::CallForVersion&) {
        out << version_text() << "\n";
        result.exit_code = kExitOk;
        return result;
    } catch (const CLI::ParseError& e) {
        err << "f401emu: " << e.what() << "\nRun 'f401emu --help' for the options.\n";
        result.exit_code = kExitUsage;
        return result;
    }

    const auto usage = [&](const std::string& text) {
        err << "f401emu: " << text << "\nRun 'f401emu --help' for the options.\n";
        result.exit_code = kExitUsage;
        return result;
    };
    if (o.image.empty() && o.replay.empty()) {
        return usage("IMAGE is required");
    }
    if (!o.replay.empty()) {
        for (const char* name : {"--serial", "--script", "--gdb", "--record"}) {
            if (app.count(name) > 0) {
                return usage(std::string("--replay runs without a serial endpoint or other input: leave out ") + name);
            }
        }
        for (const char* name : {"--adc", "--pin", "--seed", "--fault", "--no-strict"}) {
            if (app.count(name) > 0) {
                o.given.emplace_back(name);
            }
        }
    }
    {
        std::vector<PinId> seen;
        for (const std::string& p : o.pins) {
            const PinId pin = parse_pin_assignment(p).first;
            if (pin == PinId{kPortA, 0} && app.count("--adc") > 0) {
                return usage("PA0 is given both by --adc and by --pin " + p + "; give it once");
            }
            if (std::find(seen.begin(), seen.end(), pin) != seen.end()) {
                return usage(pin.name() + " is given twice by --pin; give each pin once");
            }
            seen.push_back(pin);
        }
    }
    o.serial = parse_serial_spec(serial);
    if (!usart1.empty()) {
        o.usart1 = parse_serial_spec(usart1);
    }
    if (!usart6.empty()) {
        o.usart6 = parse_serial_spec(usart6);
    }
    if (!o.devices.empty()) {
        // The devices' contents are not part of the recording or of the history's snapshots.
        for (const char* name : {"--record", "--replay", "--gdb"}) {
            if (app.count(name) > 0) {
                return usage(std::string("--device cannot be used with ") + name +
                             " (the devices' contents are not recorded)");
            }
        }
    }
    if (o.usart1 || o.usart6) {
        // The recording and the debugger's history keep USART2's input alone.
        for (const char* name : {"--record", "--replay", "--gdb"}) {
            if (app.count(name) > 0) {
                return usage(std::string("--usart1 and --usart6 cannot be used with ") + name +
                             " (only USART2's input is recorded)");
            }
        }
        int on_stdio = o.serial.kind == SerialSpec::Kind::Stdio ? 1 : 0;
        for (const auto& u : {o.usart1, o.usart6}) {
            on_stdio += u && u->kind == SerialSpec::Kind::Stdio ? 1 : 0;
        }
        if (on_stdio > 1) {
            return usage("only one serial line can use stdio: give --serial, --usart1 or --usart6 a pty or tcp:PORT");
        }
    }
    o.speed = speed == "max" ? Speed::Max : Speed::Realtime;
    if (!stop_after.empty()) {
        o.stop_after = parse_duration(stop_after);
    }
    static const std::map<std::string, ClockFault> faults{
        {"none", ClockFault::None},
        {"hsi-not-ready", ClockFault::HsiNotReady},
        {"clock-switch-fails", ClockFault::ClockSwitchFails},
    };
    o.fault = faults.at(fault);
    o.strict = !no_strict;
    if (!unique_id.empty()) {
        o.unique_id = parse_unique_id(unique_id);
    }
    if (!hse.empty()) {
        const HseClock clock = parse_hse_clock(hse);
        o.hse_hz = clock.hz;
        o.hse_crystal = clock.crystal;
    }
    if (!vcd_signals.empty()) {
        if (o.vcd.empty()) {
            err << "f401emu: --vcd-signals needs --vcd FILE\nRun 'f401emu --help' for the options.\n";
            result.exit_code = kExitUsage;
            return result;
        }
        o.vcd_signals = parse_signal_list(vcd_signals);
    }
    return result;
}

}  // namespace f401emu
