// The f401daq program against the emulated board running the real firmware image, over the
// emulator's TCP endpoint and its pseudo-terminal.
#include "capture_check.h"
#include "emulator_process.h"
#include "loopback.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <thread>

using namespace f401daq::test;

namespace {

#define REQUIRE_EMULATOR(setup)                                            \
    auto setup = emulator_setup();                                         \
    if (!setup.missing.empty()) {                                          \
        GTEST_FAIL() << "emulated board not available: " << setup.missing; \
    }

std::pair<double, double> value_range(const CsvData& csv)
{
    double lo = 1e9;
    double hi = -1e9;
    for (const auto& row : csv.rows) {
        lo = std::min(lo, row[1]);
        hi = std::max(hi, row[1]);
    }
    return {lo, hi};
}

}  // namespace

TEST(BusyEndpoint, EverySubcommandSaysTheEndpointIsInUse)
{
    // Another client (a terminal, the view) holds the board's TCP endpoint: nothing reaches
    // the board, so no subcommand may report success or blame the board.
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "tcp:0", {"--quiet"});
    int holder = connect_loopback(emu.tcp_port());
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::send(holder, "fvz=1\r", 6, MSG_NOSIGNAL), 6);  // the holder is the one attached
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    TempDir d;
    const std::vector<std::vector<std::string>> runs = {
        {"send", "--port", emu.port(), "adc"},
        {"monitor", "--port", emu.port(), "--records", "5"},
        {"capture", "--port", emu.port(), "--seconds", "1", "--csv", d / "c.csv"},
        {"check", "--port", emu.port(), "--quick"},
        {"view", "--port", emu.port(), "--listen", "127.0.0.1:0"},
    };
    for (const auto& args : runs) {
        auto r = run_tool(args, std::chrono::seconds(20));
        EXPECT_NE(r.exit_code, 0) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(emu.port() + " is in use"), std::string::npos) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("one client at a time"), std::string::npos) << args[0] << "\n" << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(d / "c.csv"));
    // The holder kept the line throughout, and once it lets go the next client gets it.
    pollfd p{holder, POLLIN | POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the holder lost the line";
    ::close(holder);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto r = run_tool({"send", "--port", emu.port(), "stop"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(CaptureEmulator, TableCaptureOverTcpGivesTheSine)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "tcp:0", {"--speed", "max", "--quiet"});
    TempDir d;
    auto r = run_tool({"capture", "--port", emu.port(), "--mode", "table", "--rate", "100", "--seconds", "2", "--csv",
                       d / "t.csv", "--plot", d / "t.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "t.csv");
    EXPECT_EQ(csv.header, "device_time_s,value,host_time_s");
    EXPECT_TRUE(csv.well_formed) << csv.problem;
    EXPECT_NEAR(static_cast<double>(csv.rows.size()), 200, 2);
    EXPECT_TRUE(device_time_monotonic(csv));
    // Two seconds of the 1 Hz table sine sweep its whole range.
    auto [lo, hi] = value_range(csv);
    EXPECT_LT(lo, -4000);
    EXPECT_GT(hi, 4000);
    auto s = parse_summary(r.err);
    EXPECT_EQ(s.expected, 200);
    EXPECT_EQ(s.gaps, 0);
    EXPECT_EQ(s.malformed, 0);
    EXPECT_TRUE(is_png(d / "t.png"));
}

TEST(CaptureEmulator, AdcCaptureOverPtyInRealTime)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "pty", {"--adc", "const:1.65", "--quiet"});
    TempDir d;
    auto r = run_tool(
        {"capture", "--port", emu.port(), "--mode", "adc", "--rate", "50", "--seconds", "1", "--csv", d / "a.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "a.csv");
    EXPECT_EQ(csv.header, "device_time_s,value,volts,host_time_s");
    EXPECT_TRUE(csv.well_formed) << csv.problem;
    EXPECT_NEAR(static_cast<double>(csv.rows.size()), 50, 2);
    for (const auto& row : csv.rows) {
        EXPECT_NEAR(row[1], 2048, 8);  // half of VREF+
        EXPECT_NEAR(row[2], 1.65, 0.01);
    }
    EXPECT_EQ(parse_summary(r.err).gaps, 0);
}

TEST(CaptureEmulator, RecordsComeAtTheRateTheBoardReallyMakes)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "tcp:0", {"--speed", "max", "--quiet"});
    TempDir d;
    // fvz=3 is a 333 ms period: 3.003 records per second.
    auto r = run_tool({"capture", "--port", emu.port(), "--mode", "table", "--rate", "3", "--reset-time", "--seconds",
                       "10", "--csv", d / "r.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "r.csv");
    EXPECT_NEAR(static_cast<double>(csv.rows.size()), 30, 1);
    // The first record comes at once, from the sample that was ready while acquisition was
    // off; the trigger's own cadence follows.
    ASSERT_GE(csv.rows.size(), 3u);
    EXPECT_LT(csv.rows[1][0] - csv.rows[0][0], 0.334);
    for (std::size_t i = 2; i < csv.rows.size(); ++i) {
        EXPECT_NEAR(csv.rows[i][0] - csv.rows[i - 1][0], 0.333, 0.0006) << "row " << i;
    }
    EXPECT_LT(csv.rows.front()[0], 0.34);  // tim_rst: device time from 0
}

TEST(CaptureEmulator, BoardRestartedMidCaptureIsReconnected)
{
    REQUIRE_EMULATOR(setup);
    auto emu = std::make_unique<EmulatorProcess>(setup, "tcp:0", std::vector<std::string>{"--quiet"});
    int port = emu->tcp_port();
    TempDir d;
    std::string partial = d / "b.csv.partial";
    bool restarted = false;
    auto r = run_tool({"capture", "--port", emu->port(), "--mode", "table", "--rate", "100", "--seconds", "1.5",
                       "--reconnect-timeout", "10", "--retry-interval", "0.05", "--csv", d / "b.csv"},
                      std::chrono::seconds(30), {}, [&](pid_t) {
                          if (!restarted && split_lines(read_file(partial)).size() > 50) {
                              // A reset board on the same endpoint: a new emulator, booted afresh.
                              emu.reset();
                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                              emu = std::make_unique<EmulatorProcess>(setup, "tcp:" + std::to_string(port),
                                                                      std::vector<std::string>{"--quiet"});
                              restarted = true;
                          }
                      });
    ASSERT_TRUE(restarted);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "b.csv");
    EXPECT_TRUE(device_time_monotonic(csv));
    auto s = parse_summary(r.err);
    EXPECT_EQ(s.reconnects, 1);
    EXPECT_GE(s.gaps, 1);
    EXPECT_EQ(static_cast<std::int64_t>(csv.rows.size()), s.records);
}

// The board runs ahead of real time: the rate monitor shows is the records' own, by device time.
TEST(MonitorEmulator, ShowsTheStreamThatSendStarted)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "tcp:0", {"--speed", "max", "--quiet"});
    auto sent = run_tool({"send", "--port", emu.port(), "fvz=100", "start"});
    ASSERT_EQ(sent.exit_code, 0) << sent.err;
    auto r = run_tool({"monitor", "--port", emu.port(), "--records", "120"}, std::chrono::seconds(20));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 120u);  // over a second: the rate is shown
    EXPECT_NE(r.err.find("rate 100.0/s"), std::string::npos) << r.err;
    run_tool({"send", "--port", emu.port(), "stop"});
}
