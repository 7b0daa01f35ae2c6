#include "options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace f401emu {
namespace {

struct Parsed {
    ParsedCommandLine result;
    std::string out;
    std::string err;
};

Parsed parse(std::vector<std::string> args)
{
    std::ostringstream out, err;
    Parsed p{parse_command_line(args, out, err), {}, {}};
    p.out = out.str();
    p.err = err.str();
    return p;
}

TEST(Options, DefaultsWithOnlyAnImage)
{
    const auto p = parse({"fw.elf"});
    ASSERT_FALSE(p.result.exit_code) << p.err;
    const Options& o = p.result.options;
    EXPECT_EQ(o.image, "fw.elf");
    EXPECT_EQ(o.serial.kind, SerialSpec::Kind::Stdio);
    EXPECT_EQ(o.adc, "sine:1:1.0:1.65");
    EXPECT_EQ(o.speed, Speed::Realtime);
    EXPECT_FALSE(o.stop_after);
    EXPECT_TRUE(o.script.empty());
    EXPECT_EQ(o.fault, ClockFault::None);
    EXPECT_TRUE(o.report.empty());
    EXPECT_TRUE(o.strict);
    EXPECT_FALSE(o.quiet);
}

TEST(Options, EveryOptionTakesEffect)
{
    const auto p = parse({"--serial", "tcp:5555", "--adc", "square:2:0:3.3", "--seed", "42", "--speed", "max",
                          "--stop-after", "1.5s", "--script", "s.txt", "--fault", "clock-switch-fails", "--report",
                          "r.json", "--no-strict", "-q", "fw.elf"});
    ASSERT_FALSE(p.result.exit_code) << p.err;
    const Options& o = p.result.options;
    EXPECT_EQ(o.serial.kind, SerialSpec::Kind::Tcp);
    EXPECT_EQ(o.serial.port, 5555);
    EXPECT_EQ(o.adc, "square:2:0:3.3");
    EXPECT_EQ(o.seed, 42u);
    EXPECT_EQ(o.speed, Speed::Max);
    EXPECT_EQ(o.stop_after, Cycle{24'000'000});
    EXPECT_EQ(o.script, "s.txt");
    EXPECT_EQ(o.fault, ClockFault::ClockSwitchFails);
    EXPECT_EQ(o.report, "r.json");
    EXPECT_FALSE(o.strict);
    EXPECT_TRUE(o.quiet);

    EXPECT_EQ(parse({"--serial=pty", "fw.elf"}).result.options.serial.kind, SerialSpec::Kind::Pty);
    EXPECT_EQ(parse({"--fault", "hsi-not-ready", "fw.elf"}).result.options.fault, ClockFault::HsiNotReady);
    const std::array<std::uint32_t, 3> id{0x9ABCDEF0, 0x12345678, 0x00470036};
    EXPECT_EQ(parse({"--unique-id", "0x00470036123456789abcdef0", "fw.elf"}).result.options.unique_id, id);
    // --hse: the clock on OSC_IN, a crystal, or none; --flash-store keeps its file name.
    const Options hse = parse({"--hse", "crystal:25MHz", "--flash-store", "f.bin", "fw.elf"}).result.options;
    EXPECT_EQ(hse.hse_hz, 25'000'000u);
    EXPECT_TRUE(hse.hse_crystal);
    EXPECT_EQ(hse.flash_store, "f.bin");
    EXPECT_EQ(parse({"--hse", "0", "fw.elf"}).result.options.hse_hz, 0u);
    EXPECT_EQ(parse({"fw.elf"}).result.options.hse_hz, 8'000'000u) << "the ST-LINK's MCO by default";
    // A csv source is only read when the run starts, so that a file error is a run-time error.
    EXPECT_FALSE(parse({"--adc", "csv:/missing.csv", "fw.elf"}).result.exit_code);
}

// USART1 and USART6 on endpoints of their own, with the same choices as --serial; one line at
// most on standard I/O; not with the recording or the debugger's history, which keep USART2's
// input alone.
TEST(Options, Usart1AndUsart6TakeTheirOwnEndpoints)
{
    auto p = parse({"--usart1", "tcp:0", "--usart6", "pty", "fw.elf"});
    ASSERT_FALSE(p.result.exit_code) << p.err;
    ASSERT_TRUE(p.result.options.usart1);
    EXPECT_EQ(p.result.options.usart1->kind, SerialSpec::Kind::Tcp);
    ASSERT_TRUE(p.result.options.usart6);
    EXPECT_EQ(p.result.options.usart6->kind, SerialSpec::Kind::Pty);
    EXPECT_FALSE(parse({"fw.elf"}).result.options.usart1);
    p = parse({"--serial", "pty", "--usart1", "stdio", "fw.elf"});
    EXPECT_FALSE(p.result.exit_code) << p.err;
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--usart1", "stdio", "fw.elf"}, "only one serial line can use stdio"},
        {{"--usart6", "tcp:99999", "fw.elf"}, "TCP port"},
        {{"--usart1", "serial0", "fw.elf"}, "not a serial endpoint"},
        {{"--usart1", "pty", "--record", "r.rec", "fw.elf"}, "cannot be used with --record"},
        {{"--usart6", "pty", "--gdb", "0", "fw.elf"}, "cannot be used with --gdb"},
    };
    for (const Case& c : cases) {
        p = parse(c.args);
        EXPECT_EQ(p.result.exit_code, kExitUsage) << c.says;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
    }
}

TEST(Options, PinSourcesAreKeptAsGiven)
{
    const auto p = parse({"--pin", "PC13=const:0", "--pin", "PA1=square:10:0:3.3", "fw.elf"});
    ASSERT_FALSE(p.result.exit_code) << p.err;
    EXPECT_EQ(p.result.options.pins, (std::vector<std::string>{"PC13=const:0", "PA1=square:10:0:3.3"}));
    const auto [pin, spec] = parse_pin_assignment("PH1=sine:1:1:1.65");
    EXPECT_EQ(pin, (PinId{kPortH, 1}));
    EXPECT_EQ(spec, "sine:1:1:1.65");
}

TEST(Options, HelpAndVersionGoToStandardOutput)
{
    const auto help = parse({"--help"});
    EXPECT_EQ(help.result.exit_code, 0);
    for (const char* word : {"--serial", "--adc", "--speed", "--stop-after", "--script", "--fault", "--report",
                             "--no-strict", "tcp:PORT", "csv:FILE", "--hse", "--flash-store"}) {
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    }
    EXPECT_TRUE(help.err.empty());

    const auto version = parse({"--version"});
    EXPECT_EQ(version.result.exit_code, 0);
    EXPECT_EQ(version.out.rfind("f401emu ", 0), 0u) << version.out;
}

TEST(Options, AMistypedOptionIsNamedWithTheNearestOne)
{
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--seriel", "tcp:5557", "fw.elf"}, "unknown option '--seriel'; did you mean '--serial'?"},
        {{"--serial=tcp:5557", "--speeed", "max", "fw.elf"}, "unknown option '--speeed'; did you mean '--speed'?"},
        {{"fw.elf", "--stop-afer", "1s"}, "unknown option '--stop-afer'; did you mean '--stop-after'?"},
        {{"--adc", "const:1", "--reprot=r.json", "fw.elf"}, "unknown option '--reprot'; did you mean '--report'?"},
        {{"--frobnicate", "fw.elf"}, "unknown option '--frobnicate'\n"},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.args);
        EXPECT_EQ(p.result.exit_code, 2) << c.says;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << p.err;
        EXPECT_NE(p.err.find("f401emu --help"), std::string::npos) << p.err;
    }
    // A value that looks like an option is the value of the option before it.
    Parsed p = parse({"--script", "--serial", "fw.elf"});
    EXPECT_EQ(p.err.find("unknown option"), std::string::npos) << p.err;
}

TEST(Options, UsageErrorsSayWhatIsWrongAndExitWithTwo)
{
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{}, "IMAGE is required"},
        {{"--serial", "usb", "fw.elf"}, "'usb' is not a serial endpoint"},
        {{"--serial", "tcp:70000", "fw.elf"}, "port must be a number from 0 to 65535"},
        {{"--serial", "tcp:", "fw.elf"}, "port must be a number"},
        {{"--adc", "sine:-1:1:1", "fw.elf"}, "HZ must not be negative"},
        {{"--adc", "volts", "fw.elf"}, "not an analogue source"},
        {{"--speed", "fast", "fw.elf"}, "fast"},
        {{"--stop-after", "10 parsecs", "fw.elf"}, "is not a duration"},
        {{"--stop-after", "-1s", "fw.elf"}, "is not a duration"},
        {{"--fault", "brownout", "fw.elf"}, "brownout"},
        {{"--seed", "x", "fw.elf"}, "--seed"},
        {{"--unique-id", "1234", "fw.elf"}, "24 hexadecimal digits"},
        {{"--hse", "fast", "fw.elf"}, "'fast' is not a frequency"},
        {{"--hse", "crystal:40MHz", "fw.elf"}, "an HSE crystal must be 4 MHz to 26 MHz, not 40 MHz"},
        {{"--hse", "60MHz", "fw.elf"}, "an external clock on OSC_IN must be 1 MHz to 50 MHz"},
        {{"--frobnicate", "fw.elf"}, "--frobnicate"},
        {{"a.elf", "b.elf"}, "b.elf"},
        {{"--report", "fw.elf"}, "IMAGE is required"},
        {{"--pin", "PF1=const:1", "fw.elf"}, "'PF1' is no pin of the STM32F401"},
        {{"--pin", "PA16=const:1", "fw.elf"}, "'PA16' is no pin"},
        {{"--pin", "PA1", "fw.elf"}, "write PIN=SOURCE"},
        {{"--pin", "PA1=volts", "fw.elf"}, "not an analogue source"},
        {{"--pin", "PA1=const:1", "--pin", "pa1=const:0", "fw.elf"}, "PA1 is given twice"},
        {{"--adc", "const:1", "--pin", "PA0=const:2", "fw.elf"}, "PA0 is given both by --adc and by --pin"},
    };
    for (const auto& c : cases) {
        const auto p = parse(c.args);
        EXPECT_EQ(p.result.exit_code, kExitUsage) << c.says;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
        EXPECT_NE(p.err.find("f401emu --help"), std::string::npos) << p.err;
        EXPECT_TRUE(p.out.empty());
    }
}

}  // namespace
}  // namespace f401emu
