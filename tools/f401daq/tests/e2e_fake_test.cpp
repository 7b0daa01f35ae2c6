// The f401daq program end to end against the fake board: the paths a user takes, the faults
// a link brings, and every error with its message and exit code.
#include "capture_check.h"
#include "fake_board.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

using namespace f401daq::test;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// Connections count from 1, so the default is the first one and 2 is the one made after a drop.
// Tests that want to know whether anything at all arrived use board.lines() instead.
std::vector<std::string> commands(const FakeBoard& b, int connection = 1) { return b.lines_on(connection); }

}  // namespace

TEST(CaptureFake, TableCaptureGivesCsvAndPlot)
{
    FakeBoard board({});
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "2",
                       "--reset-time", "--csv", d / "t.csv", "--plot", d / "t.png"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(commands(board), (std::vector<std::string>{"stop", "fvz=100", "fper=1", "tim_rst", "start", "stop"}));
    auto csv = read_csv(d / "t.csv");
    EXPECT_EQ(csv.header, "device_time_s,value,host_time_s");
    EXPECT_TRUE(csv.well_formed) << csv.problem;
    EXPECT_EQ(csv.rows.size(), 200u);
    EXPECT_TRUE(device_time_monotonic(csv));
    ASSERT_FALSE(csv.rows.empty());
    EXPECT_NEAR(csv.rows.back()[0] - csv.rows.front()[0], 1.99, 0.002);
    for (const auto& row : csv.rows) {
        ASSERT_GE(row[1], -4095);
        ASSERT_LE(row[1], 4095);
    }
    auto s = parse_summary(r.err);
    EXPECT_EQ(s.records, 200);
    EXPECT_EQ(s.expected, 200);
    EXPECT_EQ(s.gaps, 0);
    EXPECT_EQ(s.malformed, 0);
    EXPECT_TRUE(is_png(d / "t.png"));
    EXPECT_FALSE(fs::exists(d / "t.csv.partial"));
    EXPECT_EQ(r.out, "");  // the summary is on standard error
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "a progress line on a pipe";
}

TEST(CaptureFake, ProgressLineOnATerminal)
{
    FakeScript s;
    s.speed = 2;  // a second and a half: several redraws
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool_on_terminal({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds",
                                   "3", "--csv", d / "p.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Redrawn in place: CR, the figures, erase to the end of the line.
    std::regex redraw(R"(\r\d+/300 records  (\d+\.\d/s|--/s)  \d+\.\d s  gaps 0  malformed 0\x1b\[K)");
    auto n = std::distance(std::sregex_iterator(r.err.begin(), r.err.end(), redraw), std::sregex_iterator());
    EXPECT_GE(n, 3) << r.err;
    EXPECT_NE(r.err.find("capture summary"), std::string::npos);
}

TEST(CaptureFake, AdcCaptureOverAPtyHasVolts)
{
    FakeScript s;
    s.pty = true;
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool(
        {"capture", "--port", board.port(), "--rate", "50", "--records", "40", "--vref", "3.0", "--csv", d / "a.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cmds = commands(board);
    EXPECT_EQ(cmds, (std::vector<std::string>{"stop", "fvz=50", "fper=1", "adc", "stop"}));
    auto csv = read_csv(d / "a.csv");
    EXPECT_EQ(csv.header, "device_time_s,value,volts,host_time_s");
    EXPECT_TRUE(csv.well_formed) << csv.problem;
    ASSERT_EQ(csv.rows.size(), 40u);
    for (const auto& row : csv.rows) {
        EXPECT_NEAR(row[2], row[1] * 3.0 / 4095, 1e-5);
    }
    EXPECT_EQ(parse_summary(r.err).expected, 40);
}

TEST(CaptureFake, CsvToStandardOutputWithoutCsvOption)
{
    FakeBoard board({});
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--records", "5"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 6u) << r.out;
    EXPECT_EQ(lines[0], "device_time_s,value,host_time_s");
}

TEST(CaptureFake, MalformedLinesAndGapsAreCounted)
{
    FakeScript s;
    s.greeting = "  3.1234, 17;\n";  // the tail of a record: joined mid-stream
    s.inject = {{5, "garbage\n"},
                {6, "  12.3456, 2048;\r\n"},
                {7, std::string(300, '#') + "\n"},
                {8, "  1.0"},  // cut short: runs into the next record
                {9, std::string("\0\0", 2) + "\n"}};
    s.skip_from = 20;
    s.skip_to = 30;
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "60",
                       "--csv", d / "f.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sum = parse_summary(r.err);
    EXPECT_EQ(sum.records, 60);
    // The greeting arrives before "stop" and is dropped with the old stream; then five bad
    // lines. The cut-short one swallows record 9, which makes a gap of its own.
    EXPECT_EQ(sum.malformed, 5);
    EXPECT_EQ(sum.gaps, 2);
    EXPECT_EQ(sum.missing, 11);
    auto csv = read_csv(d / "f.csv");
    EXPECT_TRUE(csv.well_formed) << csv.problem;
    ASSERT_EQ(csv.rows.size(), 60u);
    EXPECT_TRUE(device_time_monotonic(csv));
    // The missing stretch shows in the device time: 11 periods between two rows.
    bool found = false;
    for (std::size_t i = 1; i < csv.rows.size(); ++i) {
        found = found || std::abs(csv.rows[i][0] - csv.rows[i - 1][0] - 0.11) < 0.0005;
    }
    EXPECT_TRUE(found);
}

TEST(CaptureFake, DeviceTimeIsUnwrappedAcrossTheHour)
{
    FakeScript s;
    s.start_count = 35990000;  // 3599 s
    s.speed = 50;
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "2", "--csv",
                       d / "w.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "w.csv");
    ASSERT_EQ(csv.rows.size(), 200u);
    EXPECT_TRUE(device_time_monotonic(csv));
    EXPECT_LT(csv.rows.front()[0], 3600.0);
    EXPECT_GT(csv.rows.back()[0], 3600.0);
    EXPECT_EQ(parse_summary(r.err).gaps, 0);
}

TEST(CaptureFake, AnOutOfOrderRecordIsCountedAndNeverEndsTheCapture)
{
    // One record that looks valid but is not the next one: the capture goes on for its whole
    // duration, device time never jumps, and the summary tells the record set aside.
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"a stray record at the end of the hour", "3599.9999, 4095;\n"},
        {"a step back", "   0.4000, 100;\n"},
        {"a jump forward", "  90.0000, 100;\n"},
    };
    for (const auto& c : cases) {
        FakeScript s;
        s.inject = {{50, c.line}};
        FakeBoard board(s);
        TempDir d;
        auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "3",
                           "--csv", d / "o.csv"});
        EXPECT_EQ(r.exit_code, 0) << c.what << "\n" << r.err;
        auto sum = parse_summary(r.err);
        EXPECT_EQ(sum.records, 300) << c.what << "\n" << r.err;
        EXPECT_EQ(sum.gaps, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(sum.missing, 0) << c.what;
        EXPECT_NE(r.err.find("disorder   1 records out of order set aside"), std::string::npos) << c.what << "\n"
                                                                                                << r.err;
        auto csv = read_csv(d / "o.csv");
        EXPECT_TRUE(csv.well_formed) << csv.problem;
        ASSERT_EQ(csv.rows.size(), 300u) << c.what;
        EXPECT_TRUE(device_time_monotonic(csv)) << c.what;
        EXPECT_LT(csv.rows.back()[0], 3.1) << c.what << ": device time shifted";
    }
}

TEST(CaptureFake, ReconnectsWhenTheConnectionDrops)
{
    FakeScript s;
    s.drop_after = 50;
    s.down_for = 0.4;  // refused for 0.4 s, then back
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--reset-time",
                       "--seconds", "20", "--retry-interval", "0.05", "--csv", d / "r.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("lost " + board.port()), std::string::npos) << r.err;
    EXPECT_GE(board.connections(), 2);
    // The second time the board is configured again, but device time is not reset.
    EXPECT_EQ(commands(board, 2), (std::vector<std::string>{"stop", "fvz=100", "fper=1", "start", "stop"}));
    auto sum = parse_summary(r.err);
    EXPECT_EQ(sum.reconnects, 1);
    EXPECT_EQ(sum.gaps, 1);
    EXPECT_GT(sum.missing, 0);
    auto csv = read_csv(d / "r.csv");
    EXPECT_TRUE(device_time_monotonic(csv));
    EXPECT_EQ(static_cast<std::int64_t>(csv.rows.size()), sum.records);
    // The board kept counting while the link was down (8 s or more of its time at this speed):
    // the capture ends on device time, so the outage is part of the 20 s, and what is missing
    // is what the gap accounts for.
    EXPECT_NEAR(csv.rows.back()[0] - csv.rows.front()[0], 19.99, 0.01);
    EXPECT_GT(sum.missing, 600);
    EXPECT_NEAR(sum.records + sum.missing, sum.expected, 1);
}

TEST(CaptureFake, ReconnectsToAResetBoardWithTimeStillMonotonic)
{
    FakeScript s;
    s.drop_after = 30;
    s.down_for = 0.2;
    s.reset_on_drop = true;
    s.start_count = 20000000;  // 2000 s on its clock before the reset
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "80",
                       "--retry-interval", "0.05", "--csv", d / "z.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto csv = read_csv(d / "z.csv");
    ASSERT_EQ(csv.rows.size(), 80u);
    EXPECT_TRUE(device_time_monotonic(csv));
    EXPECT_GT(csv.rows.front()[0], 1999.0);
    auto sum = parse_summary(r.err);
    EXPECT_EQ(sum.gaps, 1);
    EXPECT_EQ(sum.reconnects, 1);
}

TEST(CaptureFake, PortThatNeverComesBackKeepsTheRows)
{
    FakeScript s;
    s.drop_after = 19;
    s.down_for = -1;
    FakeBoard board(s);
    TempDir d;
    auto start = std::chrono::steady_clock::now();
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "100",
                       "--reconnect-timeout", "1", "--csv", d / "k.csv"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("did not come back within 1.0 s (--reconnect-timeout)"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(5));
    auto csv = read_csv(d / "k.csv");
    EXPECT_EQ(csv.rows.size(), 20u);
    EXPECT_EQ(parse_summary(r.err).records, 20);
}

TEST(CaptureFake, SilentBoardIsNoRecordsError)
{
    FakeScript s;
    s.silent = true;
    FakeBoard board(s);
    TempDir d;
    auto start = std::chrono::steady_clock::now();
    auto r = run_tool({"capture", "--port", board.port(), "--rate", "100", "--seconds", "1", "--csv", d / "n.csv"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no records from " + board.port()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("is the firmware running, is it the right port?"), std::string::npos) << r.err;
    // Two periods (20 ms) and a second, plus the configuration's own pauses.
    EXPECT_GT(took, 1.0);
    EXPECT_LT(took, 4.0);
    EXPECT_FALSE(fs::exists(d / "n.csv"));
    EXPECT_FALSE(fs::exists(d / "n.csv.partial"));
}

TEST(CaptureFake, InterruptStopsTheBoardAndKeepsTheRows)
{
    FakeScript s;
    s.speed = 1;  // real time: the capture would take 100 s
    FakeBoard board(s);
    TempDir d;
    std::string partial = d / "i.csv.partial";
    bool sent = false;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "100",
                       "--csv", d / "i.csv"},
                      std::chrono::seconds(30), {}, [&](pid_t pid) {
                          if (!sent && split_lines(read_file(partial)).size() > 20) {
                              ::kill(pid, SIGINT);
                              sent = true;
                          }
                      });
    EXPECT_TRUE(sent);
    EXPECT_EQ(r.exit_code, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    auto csv = read_csv(d / "i.csv");
    EXPECT_GE(csv.rows.size(), 20u);
    EXPECT_EQ(static_cast<std::int64_t>(csv.rows.size()), parse_summary(r.err).records);
    EXPECT_EQ(commands(board).back(), "stop");
}

TEST(CaptureErrors, EachErrorSaysWhatToDo)
{
    TempDir d;
    std::ofstream(d / "notaport") << "a plain file\n";
    FakeBoard board({});
    int free_port = 0;
    {
        FakeBoard gone({});  // a port that was just free
        free_port = std::stoi(gone.port().substr(gone.port().rfind(':') + 1));
    }
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--port", "/dev/ttyNoSuchBoard", "--seconds", "1"}, 1, "/dev/ttyNoSuchBoard does not exist"},
        {{"--port", "/dev/ttyNoSuchBoard", "--seconds", "1"}, 1, "f401daq ports"},
        {{"--port", "tcp:127.0.0.1:" + std::to_string(free_port), "--seconds", "1"},
         1,
         "connection refused by 127.0.0.1:" + std::to_string(free_port) + ": is f401emu running with --serial tcp:"},
        {{"--port", board.port(), "--seconds", "1", "--rate", "1000"},
         2,
         "--rate: '1000' is out of range: the board takes 1 to 500"},
        {{"--port", board.port(), "--seconds", "1", "--table-hz", "20"},
         2,
         "--table-hz: '20' is out of range: the board takes 1 to 10"},
        {{"--port", board.port(), "--seconds", "1", "--csv", d / "missing/x.csv"}, 1, "does not exist"},
        {{"--port", board.port(), "--seconds", "1", "--csv", d.path}, 1, "is a folder"},
        {{"--port", board.port(), "--seconds", "1", "--plot", d / "x.jpg"}, 2, "must end in .png or .svg"},
        {{"--port", d / "notaport", "--seconds", "1"}, 1, "is not a serial port"},
        {{"--port", "tcp:host", "--seconds", "1"}, 2, "is not a TCP port number"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"capture"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = run_tool(args);
        EXPECT_EQ(r.exit_code, c.code) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << r.err;
    }
    // None of the option or file errors reached the board.
    EXPECT_TRUE(board.lines().empty());
}

TEST(CaptureErrors, PermissionDeniedGivesTheDialoutHint)
{
    // A pty of our own with every permission taken away stands for a port of the dialout group.
    // Root opens anything, so as root the tool runs as nobody.
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "running as root without setpriv: cannot take the permission away";
        }
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    }
    int master = -1;
    int slave = -1;
    char name[128];
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    std::string port = name;
    ASSERT_EQ(::chmod(name, 0), 0);
    auto r = run_tool({"capture", "--port", port, "--seconds", "1", "--csv", "-"}, std::chrono::seconds(30), prefix);
    ::close(master);
    ::close(slave);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("permission denied on " + port), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("sudo usermod -aG dialout $USER"), std::string::npos) << r.err;
}

TEST(SendFake, AnEndpointThatTurnsTheClientAwayIsNoSuccess)
{
    // An endpoint held by another client: it says so at once, or only after the client has
    // written (it looked late), or closes without a word. Nothing reached the board: no success.
    struct Case {
        const char* what;
        int delay_ms;   // before the endpoint answers the new client
        bool say_busy;  // the busy line, or a bare close
    };
    const Case cases[] = {{"told at once", 0, true},
                          {"told after the lines went out", 400, true},
                          {"closed at once without a word", 0, false}};
    for (const auto& c : cases) {
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        std::thread endpoint([&] {
            int fd = ::accept(listener, nullptr, nullptr);
            std::this_thread::sleep_for(milliseconds(c.delay_ms));
            if (c.say_busy) {
                std::string busy =
                    "f401emu: busy: 127.0.0.1:1 is connected to the board's serial line (one client at a time)\r\n";
                ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
            }
            ::shutdown(fd, SHUT_WR);
            char sink[256];
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 100) > 0 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
            }
            ::close(fd);
        });
        std::string port = "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        auto r = run_tool({"send", "--port", port, "fvz=100", "adc"});
        endpoint.join();
        ::close(listener);
        EXPECT_EQ(r.exit_code, 1) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(port + " is in use"), std::string::npos) << c.what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.delay_ms > 0 ? "nothing reached the board" : "one client at a time"), std::string::npos)
            << c.what << "\n"
            << r.err;
    }
}

TEST(CaptureErrors, ReadOnlyCsvFolderFailsBeforeTheBoardIsTouched)
{
    FakeBoard board({});
    TempDir d;
    std::string folder = d / "ro";
    fs::create_directory(folder);
    std::vector<std::string> prefix;
    if (::geteuid() == 0) {
        // Root writes anywhere; nobody cannot write into root's folder.
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            GTEST_SKIP() << "running as root without setpriv: cannot take the permission away";
        }
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
        ::chmod(folder.c_str(), 0755);
    } else {
        ::chmod(folder.c_str(), 0500);
    }
    auto r = run_tool({"capture", "--port", board.port(), "--seconds", "1", "--csv", folder + "/x.csv"},
                      std::chrono::seconds(30), prefix);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("--csv " + folder + "/x.csv cannot be written"), std::string::npos) << r.err;
    EXPECT_TRUE(board.lines().empty());
}

TEST(SendFake, LinesArriveAsGiven)
{
    FakeBoard board({});
    auto r = run_tool({"send", "--port", board.port(), "fvz=250", "fper=4", "start", "stop"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The connection's close waits for the board to have read everything.
    EXPECT_EQ(commands(board), (std::vector<std::string>{"fvz=250", "fper=4", "start", "stop"}));
}

TEST(SendFake, IgnoredLinesWarnAndUnsendableLinesAreRefused)
{
    FakeBoard board({});
    auto r = run_tool({"send", "--port", board.port(), "ADC", "fvz=0"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("warning: 'ADC' does not start with a command the board knows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("warning: 'fvz=0' has no number from 1 to 500"), std::string::npos) << r.err;
    EXPECT_EQ(commands(board), (std::vector<std::string>{"ADC", "fvz=0"}));

    auto r2 = run_tool({"send", "--port", board.port(), "stop", std::string(63, 'x')});
    EXPECT_EQ(r2.exit_code, 2);
    EXPECT_NE(r2.err.find("the board takes at most 62"), std::string::npos) << r2.err;
    auto r3 = run_tool({"send", "--port", board.port(), "adc\rstop"});
    EXPECT_EQ(r3.exit_code, 2);
    EXPECT_NE(r3.err.find("control character"), std::string::npos) << r3.err;
    EXPECT_EQ(board.lines().size(), 2u);  // nothing of the refused calls was sent
}

TEST(MonitorFake, RecordsToStandardOutputAndFiguresAtTheEnd)
{
    FakeScript s;
    s.stream_on_connect = "start";
    s.greeting = "9.9999, 12;\n";  // joining mid-stream
    FakeBoard board(s);
    auto r = run_tool({"monitor", "--port", board.port(), "--records", "25"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 25u);
    for (const auto& l : lines) {
        EXPECT_EQ(l.size() >= 13 && l[4] == '.' && l.back() == ';', true) << l;
    }
    EXPECT_NE(r.err.find("rate 10.0/s"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("malformed 1"), std::string::npos) << r.err;
    EXPECT_TRUE(board.lines().empty());  // the monitor only listens
}

TEST(MonitorFake, LostPortIsAnError)
{
    FakeScript s;
    s.stream_on_connect = "start";
    s.drop_after = 5;
    FakeBoard board(s);
    auto r = run_tool({"monitor", "--port", board.port()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("lost " + board.port()), std::string::npos) << r.err;
    EXPECT_GE(split_lines(r.out).size(), 5u);
}

TEST(PlotCommand, FromACaptureAndOnBadInput)
{
    FakeBoard board({});
    TempDir d;
    auto cap = run_tool({"capture", "--port", board.port(), "--mode", "adc", "--records", "30", "--csv", d / "c.csv"});
    ASSERT_EQ(cap.exit_code, 0) << cap.err;
    auto r = run_tool({"plot", d / "c.csv", "-o", d / "c.png"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(is_png(d / "c.png"));
    auto svg = run_tool({"plot", d / "c.csv", "--output", d / "c.svg"});
    EXPECT_EQ(svg.exit_code, 0) << svg.err;
    EXPECT_NE(read_file(d / "c.svg").find("<svg"), std::string::npos);

    auto bad_ext = run_tool({"plot", d / "c.csv", "-o", d / "c.gif"});
    EXPECT_EQ(bad_ext.exit_code, 2);
    EXPECT_NE(bad_ext.err.find("must end in .png or .svg"), std::string::npos) << bad_ext.err;
    auto missing = run_tool({"plot", d / "none.csv", "-o", d / "n.png"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.err.find("none.csv"), std::string::npos) << missing.err;
}

TEST(PortsCommand, ListsOrSaysThereAreNone)
{
    auto r = run_tool({"ports"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(r.out.empty());
    if (r.out.rfind("no serial ports found", 0) != 0) {
        EXPECT_EQ(r.out.rfind("/dev/", 0), 0u) << r.out;
    }
}
