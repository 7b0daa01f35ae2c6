#include "capture/capture.h"
#include "cli/cli_options.h"
#include "link/port_address.h"
#include "link/port_identity.h"
#include "protocol/firmware_protocol.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>
#include <string>
#include <vector>

using namespace f401daq;

namespace {

struct Parsed {
    int code;
    std::string err;
    Command cmd;
};

Parsed parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "f401daq");
    Parsed p;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    p.code = parse_command_line(static_cast<int>(args.size()), args.data(), p.cmd);
    testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

}  // namespace

TEST(Options, CaptureParsesEveryOption)
{
    auto p = parse({"capture",
                    "--port",
                    "tcp:127.0.0.1:5555",
                    "--mode",
                    "table",
                    "--rate",
                    "100",
                    "--table-hz",
                    "3",
                    "--reset-time",
                    "--seconds",
                    "2.5",
                    "--csv",
                    "t.csv",
                    "--plot",
                    "t.png",
                    "--vref",
                    "3.0",
                    "--reconnect-timeout",
                    "5",
                    "--retry-interval",
                    "0.1"});
    ASSERT_EQ(p.code, -1) << p.err;
    const auto& c = p.cmd.capture;
    EXPECT_EQ(p.cmd.which, Command::Which::Capture);
    EXPECT_EQ(c.port, "tcp:127.0.0.1:5555");
    EXPECT_EQ(c.mode, Mode::Table);
    EXPECT_EQ(c.rate, 100);
    EXPECT_EQ(c.table_hz, 3);
    EXPECT_TRUE(c.reset_time);
    EXPECT_DOUBLE_EQ(c.seconds, 2.5);
    EXPECT_EQ(c.csv, "t.csv");
    EXPECT_EQ(c.plot, "t.png");
    EXPECT_DOUBLE_EQ(c.vref, 3.0);
    EXPECT_DOUBLE_EQ(c.reconnect_timeout, 5);
    EXPECT_DOUBLE_EQ(c.retry_interval, 0.1);
}

TEST(Options, CaptureDefaultsAreTheBoardsResetSettings)
{
    auto p = parse({"capture", "-p", "/dev/ttyACM0", "--records", "10"});
    ASSERT_EQ(p.code, -1) << p.err;
    EXPECT_EQ(p.cmd.capture.mode, Mode::Adc);
    EXPECT_EQ(p.cmd.capture.rate, 10);
    EXPECT_EQ(p.cmd.capture.table_hz, 1);
    EXPECT_FALSE(p.cmd.capture.reset_time);
    EXPECT_DOUBLE_EQ(p.cmd.capture.vref, 3.3);
    EXPECT_EQ(p.cmd.capture.records, 10);
}

TEST(Options, BadValuesNameTheOptionAndTheRange)
{
    struct Case {
        std::vector<const char*> args;
        const char* says;
    };
    const Case cases[] = {
        {{"capture", "-p", "x", "--seconds", "1", "--rate", "0"},
         "--rate: '0' is out of range: the board takes 1 to 500"},
        {{"capture", "-p", "x", "--seconds", "1", "--rate", "501"},
         "--rate: '501' is out of range: the board takes 1 to 500"},
        {{"capture", "-p", "x", "--seconds", "1", "--rate", "ten"}, "--rate: 'ten' is not a whole number"},
        {{"capture", "-p", "x", "--seconds", "1", "--table-hz", "0"},
         "--table-hz: '0' is out of range: the board takes 1 to 10"},
        {{"capture", "-p", "x", "--seconds", "1", "--table-hz", "11"}, "--table-hz: '11' is out of range"},
        {{"capture", "-p", "x", "--seconds", "1", "--mode", "dac"}, "'dac' is not a mode"},
        {{"capture", "-p", "x", "--seconds", "0"}, "--seconds: '0' is out of range"},
        {{"capture", "-p", "x", "--seconds", "-2"}, "--seconds"},
        {{"capture", "-p", "x", "--seconds", "abc"}, "--seconds: 'abc' is not a number"},
        {{"capture", "-p", "x", "--seconds", "1", "--vref", "high"}, "--vref: 'high' is not a number"},
        {{"capture", "-p", "x", "--records", "0"}, "--records: '0' is not a whole number of records of 1 or more"},
        {{"capture", "-p", "x", "--seconds", "1", "--vref", "5"}, "--vref: '5' is out of range: VREF+ is 1.7 to 3.6 V"},
        {{"capture", "-p", "x", "--seconds", "1", "--records", "5"}, "excludes"},
        {{"capture", "-p", "x"}, "give the length, --seconds S (device time) or --records N"},
        {{"capture", "--seconds", "1"}, "--port"},
        {{"capture", "-p", "x", "--seconds", "1", "--csv", "a.png", "--plot", "a.png"}, "the same file"},
        {{"monitor", "-p", "x", "--records", "-1"}, "--records"},
        {{"send", "-p", "x"}, "send: no command lines given; put them after the port"},
        {{"plot", "a.csv"}, "--output"},
        {{"frobnicate"}, "frobnicate"},
        {{}, "subcommand"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p.code, 2) << c.says;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << p.err;
    }
}

TEST(Options, AMistypedOptionOrCommandIsNamedWithTheNearestOne)
{
    struct Case {
        std::vector<const char*> args;
        const char* says;
    };
    const Case cases[] = {
        {{"capture", "--prot", "tcp:5555"}, "f401daq capture: unknown option '--prot'; did you mean '--port'?"},
        {{"capture", "-p", "x", "--second", "1"}, "unknown option '--second'; did you mean '--seconds'?"},
        {{"capture", "-p", "x", "--seconds", "1", "--rate=100", "--cvs", "a.csv"}, "did you mean '--csv'?"},
        {{"view", "--port", "tcp:5555", "--lisen", "127.0.0.1:0"},
         "unknown option '--lisen'; did you mean '--listen'?"},
        {{"check", "--port", "tcp:5555", "--quik"}, "unknown option '--quik'; did you mean '--quick'?"},
        {{"monitor", "--port", "tcp:5555", "--everything"}, "unknown option '--everything'\n"},
        {{"captur", "--port", "tcp:5555"}, "'captur' is not a command; did you mean 'capture'?"},
        {{"--verison"}, "unknown option '--verison'; did you mean '--version'?"},
    };
    for (const auto& c : cases) {
        auto p = parse(c.args);
        EXPECT_EQ(p.code, 2) << c.says;
        EXPECT_NE(p.err.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << p.err;
    }
}

TEST(Options, HelpExitsZero)
{
    for (const char* sub : {"capture", "plot", "send", "monitor", "ports"}) {
        auto p = parse({sub, "--help"});
        EXPECT_EQ(p.code, 0) << sub;
        EXPECT_EQ(p.cmd.which, Command::Which::None) << sub;
    }
}

TEST(FirmwareProtocol, RealRateFollowsTheWholeMillisecondPeriod)
{
    struct Case {
        int n;
        int period_ms;
        double rate;
    };
    const Case cases[] = {{1, 1000, 1.0},       {3, 333, 3.003003}, {10, 100, 10.0}, {101, 9, 111.111111},
                          {150, 6, 166.666667}, {167, 5, 200.0},    {334, 2, 500.0}, {500, 2, 500.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(sample_period_ms(c.n), c.period_ms) << c.n;
        EXPECT_NEAR(real_rate(c.n), c.rate, 1e-5) << c.n;
    }
    EXPECT_EQ(format_rate(real_rate(3)), "3.003");
    EXPECT_EQ(format_rate(real_rate(100)), "100");
}

TEST(FirmwareProtocol, ExpectedRecordsUseTheRealRate)
{
    struct Case {
        int rate;
        double seconds;
        std::int64_t records;
        std::int64_t expected;
    };
    const Case cases[] = {{100, 2, 0, 200}, {10, 1, 0, 10}, {3, 10, 0, 30},     {7, 10, 0, 70},
                          {150, 1, 0, 167}, {1, 0.2, 0, 1}, {500, 0.5, 0, 250}, {100, 0, 42, 42}};
    for (const auto& c : cases) {
        CaptureOptions o;
        o.rate = c.rate;
        o.seconds = c.seconds;
        o.records = c.records;
        EXPECT_EQ(expected_records(o), c.expected) << c.rate << "/s for " << c.seconds << " s";
    }
}

TEST(FirmwareProtocol, LinesTheBoardCannotTakeAreRefused)
{
    EXPECT_EQ(unsendable_reason("fvz=100"), "");
    EXPECT_EQ(unsendable_reason(std::string(62, 'a')), "");
    EXPECT_NE(unsendable_reason(std::string(63, 'a')), "");
    EXPECT_NE(unsendable_reason("adc\rstop"), "");
    EXPECT_NE(unsendable_reason("adc\n"), "");
}

TEST(FirmwareProtocol, LinesTheBoardIgnoresGetAWarning)
{
    struct Case {
        const char* line;
        bool warned;
    };
    const Case cases[] = {{"adc", false},     {"start", false},      {"stopped", false}, {"tim_rst", false},
                          {"fvz=100", false}, {"fvz= +50Hz", false}, {"fper=10", false}, {"ADC", true},
                          {" adc", true},     {"sto", true},         {"fvz=0", true},    {"fvz=501", true},
                          {"fvz=abc", true},  {"fvz=", true},        {"fper=11", true},  {"fvz=99999999999999", true},
                          {"", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(!ignored_reason(c.line).empty(), c.warned) << "'" << c.line << "'";
    }
}

TEST(PortSpec, DevicesAndTcpEndpoints)
{
    auto d = parse_port_spec("/dev/ttyACM0");
    EXPECT_EQ(d.kind, PortSpec::Kind::Device);
    EXPECT_EQ(d.path, "/dev/ttyACM0");
    auto t = parse_port_spec("tcp:127.0.0.1:5555");
    EXPECT_EQ(t.kind, PortSpec::Kind::Tcp);
    EXPECT_EQ(t.host, "127.0.0.1");
    EXPECT_EQ(t.tcp_port, 5555);
    auto s = parse_port_spec("tcp:6000");
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_EQ(s.tcp_port, 6000);
    auto v6 = parse_port_spec("tcp:[::1]:7");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.tcp_port, 7);
    for (const char* bad : {"", "tcp:", "tcp:host:", "tcp:host:0", "tcp:host:65536", "tcp:host:12x", "tcp::5"}) {
        EXPECT_THROW(parse_port_spec(bad), std::invalid_argument) << bad;
    }
}

TEST(PortIdentity, AReconnectGoesOnlyToTheSameDevice)
{
    PortIdentity stlink;
    stlink.device = makedev(166, 0);
    stlink.usb = true;
    stlink.vid = 0x0483;
    stlink.pid = 0x374b;
    stlink.usb_serial = "066BFF";
    stlink.description = "STM32 STLink";
    PortIdentity other_stlink = stlink;
    other_stlink.usb_serial = "0670AA";
    PortIdentity same_board_new_node = stlink;
    same_board_new_node.device = makedev(166, 1);  // replugged: another minor, the same board
    PortIdentity no_serial = stlink;
    no_serial.usb_serial.clear();
    PortIdentity ftdi = no_serial;
    ftdi.vid = 0x0403;
    ftdi.pid = 0x6001;
    PortIdentity uart;
    uart.device = makedev(4, 64);
    PortIdentity uart_other = uart;
    uart_other.device = makedev(4, 65);
    PortIdentity pty;
    pty.pty = true;
    pty.device = makedev(136, 4);
    struct Case {
        const PortIdentity& before;
        const PortIdentity& now;
        bool same;
    };
    const Case cases[] = {
        {stlink, stlink, true},
        {stlink, same_board_new_node, true},
        {stlink, other_stlink, false},  // another board of the same kind
        {stlink, no_serial, false},
        {no_serial, no_serial, true},  // without a serial number: vendor and product
        {no_serial, ftdi, false},
        {uart, uart, true},
        {uart, uart_other, false},
        {uart, pty, false},
        {pty, pty, false},  // a pty is never the board again: its name is handed on
    };
    for (const auto& c : cases) {
        std::string said = different_device(c.before, c.now, "/dev/ttyACM0");
        EXPECT_EQ(said.empty(), c.same) << describe_port(c.before) << " -> " << describe_port(c.now) << ": " << said;
    }
    EXPECT_EQ(different_device(stlink, other_stlink, "/dev/ttyACM0"),
              "/dev/ttyACM0 is now USB 0483:374b serial 0670AA (STM32 STLink), not the board's port "
              "(USB 0483:374b serial 066BFF (STM32 STLink))");
    EXPECT_TRUE(is_pty_device(makedev(136, 4)));
    EXPECT_TRUE(is_pty_device(makedev(143, 0)));
    EXPECT_FALSE(is_pty_device(makedev(166, 0)));
}
