// The board's link under the faults a shared machine brings: a pty that goes away and whose
// name another program gets, a second program on the same port, a short drop, a terminal that
// shows the records and the live line together; and the messages around them.
#include "capture_check.h"
#include "fake_board.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

using namespace f401daq::test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Another program that asks for a pty once the board's is gone, as a terminal window would,
// until it gets the board's old name; then it records what reaches it.
class PtyTaker {
public:
    PtyTaker(const FakeBoard& board, std::string name) : name_(std::move(name))
    {
        thread_ = std::thread([this, &board] { run(board); });
    }
    ~PtyTaker()
    {
        quit_ = true;
        thread_.join();
        for (int fd : held_) {
            ::close(fd);
        }
    }
    bool got_the_name() const { return got_; }
    std::string received() const
    {
        std::lock_guard<std::mutex> lock(mu_);
        return received_;
    }
    bool still_cooked() const { return cooked_; }

private:
    void run(const FakeBoard& board)
    {
        auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!board.hung_up() && !quit_ && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(1));
        }
        int master = -1;
        int slave = -1;
        deadline = Clock::now() + std::chrono::seconds(3);
        while (!quit_ && Clock::now() < deadline) {
            char got[128];
            if (::openpty(&master, &slave, got, nullptr, nullptr) != 0) {
                break;
            }
            ::fcntl(master, F_SETFD, FD_CLOEXEC);
            ::fcntl(slave, F_SETFD, FD_CLOEXEC);
            if (name_ == got) {
                got_ = true;
                break;
            }
            // A lower free number goes first: keep it and ask again; a higher one means the
            // board's is not free yet.
            bool lower = number(got) < number(name_);
            if (lower) {
                held_.push_back(master);
                held_.push_back(slave);
            } else {
                ::close(master);
                ::close(slave);
                std::this_thread::sleep_for(milliseconds(2));
            }
            master = slave = -1;
        }
        if (!got_) {
            return;
        }
        held_.push_back(master);
        held_.push_back(slave);
        char buf[512];
        while (!quit_) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                long n = ::read(master, buf, sizeof buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> lock(mu_);
                    received_.append(buf, static_cast<std::size_t>(n));
                }
            }
            termios t{};
            if (::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) == 0) {
                cooked_ = false;  // someone switched the terminal to raw mode
            }
        }
    }

    static int number(const std::string& pty) { return std::atoi(pty.c_str() + pty.rfind('/') + 1); }

    std::string name_;
    std::thread thread_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> got_{false};
    std::atomic<bool> cooked_{true};
    std::vector<int> held_;
    mutable std::mutex mu_;
    std::string received_;
};

const std::regex kRecordLine(R"( *\d+\.\d{4}, -?\d+;)");
const std::regex kCsvRow(R"(\d+\.\d{4},-?\d+,\d+\.\d{6})");

// True when no line on the screen has a record and something else on it.
bool records_on_lines_of_their_own(const std::vector<std::string>& screen, const std::regex& record, std::string& bad)
{
    for (const auto& line : screen) {
        std::smatch m;
        if (std::regex_search(line, m, record) && !std::regex_match(line, record)) {
            bad = line;
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(LinkFaults, APtyThatWentAwayIsNotReopened)
{
    FakeScript s;
    s.pty = true;
    s.speed = 1;  // the tool reads the records before the hang-up, which drops what is unread
    s.hang_up_after = 30;
    FakeBoard board(s);
    std::string name = board.pty_path();
    PtyTaker taker(board, name);
    TempDir d;
    auto start = Clock::now();
    auto r = run_tool({"capture", "--port", name, "--mode", "table", "--rate", "100", "--records", "200",
                       "--reconnect-timeout", "5", "--csv", d / "p.csv"});
    auto took = Clock::now() - start;
    std::this_thread::sleep_for(milliseconds(100));  // anything late would reach the taker now
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("the board's pseudo-terminal " + name + " went away"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("does not wait for it"), std::string::npos) << r.err;
    EXPECT_LT(took, std::chrono::seconds(4)) << "it waited for the pty to come back";
    auto csv = read_csv(d / "p.csv");
    EXPECT_GE(csv.rows.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(csv.rows.size()), parse_summary(r.err).records);
    if (taker.got_the_name()) {
        EXPECT_EQ(taker.received(), "") << "the configuration went into another program's terminal";
        EXPECT_TRUE(taker.still_cooked()) << "another program's terminal was switched to raw mode";
    } else {
        std::printf("note: no other pty got the name %s in time; checked the exit only\n", name.c_str());
    }
}

TEST(LinkFaults, ASecondProgramOnThePortIsTurnedAway)
{
    FakeScript s;
    s.pty = true;
    s.speed = 1;
    FakeBoard board(s);
    ToolResult first;
    std::thread capture([&] {
        first = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "3"});
    });
    auto deadline = Clock::now() + std::chrono::seconds(5);
    while (board.lines().empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    auto second = run_tool({"monitor", "--port", board.port(), "--records", "5"}, std::chrono::seconds(10));
    auto third = run_tool({"send", "--port", board.port(), "stop"}, std::chrono::seconds(10));
    capture.join();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    for (const auto* r : {&second, &third}) {
        EXPECT_EQ(r->exit_code, 1) << r->err;
        EXPECT_NE(r->err.find(board.port() + " is in use by another program"), std::string::npos) << r->err;
    }
    // Once the capture is over the port is free again.
    auto after = run_tool({"send", "--port", board.port(), "stop"});
    EXPECT_EQ(after.exit_code, 0) << after.err;
}

TEST(LinkFaults, AShortDropIsAGapByHostTime)
{
    // The board's clock holds from the drop on (as when the "stop" of the new configuration
    // halts it): its timestamps show no gap, yet records were missed.
    FakeScript s;
    s.speed = 1;
    s.drop_after = 30;
    s.down_for = 0.3;
    s.hold_clock_on_drop = true;
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "80",
                       "--retry-interval", "0.05", "--csv", d / "g.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sum = parse_summary(r.err);
    EXPECT_EQ(sum.reconnects, 1);
    EXPECT_EQ(sum.gaps, 1);
    EXPECT_GE(sum.missing, 10);  // 0.3 s or more at 100 per second
    auto csv = read_csv(d / "g.csv");
    ASSERT_EQ(csv.rows.size(), 80u);
    double widest = 0;
    for (std::size_t i = 1; i < csv.rows.size(); ++i) {
        widest = std::max(widest, csv.rows[i][0] - csv.rows[i - 1][0]);
    }
    EXPECT_LT(widest, 0.015) << "the fake's clock did not hold: device time shows the gap by itself";
}

TEST(LinkFaults, ACaptureShorterThanOneSampleStillBringsOne)
{
    FakeBoard board({});
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--rate", "10", "--seconds", "0.04", "--csv", d / "s.csv"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_csv(d / "s.csv").rows.size(), 1u);
    auto sum = parse_summary(r.err);
    EXPECT_EQ(sum.records, 1);
    EXPECT_EQ(sum.expected, 1);
}

TEST(Terminal, TheLiveLineStepsAsideForRecords)
{
    FakeScript s;
    s.speed = 1;
    s.stream_on_connect = "start";
    FakeBoard monitored(s);
    auto m = run_tool_on_terminal({"monitor", "--port", monitored.port(), "--records", "15"}, std::chrono::seconds(20),
                                  true);
    ASSERT_EQ(m.exit_code, 0) << m.err;
    EXPECT_GE(std::count(m.err.begin(), m.err.end(), '\r'), 3) << "no live line drawn";
    std::string bad;
    auto screen = render_terminal(m.err);
    EXPECT_TRUE(records_on_lines_of_their_own(screen, kRecordLine, bad)) << "mixed line: " << bad;
    EXPECT_EQ(std::count_if(screen.begin(), screen.end(),
                            [](const std::string& l) { return std::regex_match(l, kRecordLine); }),
              15);

    FakeScript c;
    c.speed = 1;
    FakeBoard captured(c);
    auto r = run_tool_on_terminal(
        {"capture", "--port", captured.port(), "--mode", "table", "--rate", "20", "--records", "30"},
        std::chrono::seconds(20), true);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    screen = render_terminal(r.err);
    EXPECT_TRUE(records_on_lines_of_their_own(screen, kCsvRow, bad)) << "mixed line: " << bad;
    EXPECT_EQ(
        std::count_if(screen.begin(), screen.end(), [](const std::string& l) { return std::regex_match(l, kCsvRow); }),
        30);
}

TEST(Messages, MonitorSaysWhatItWaitsFor)
{
    FakeBoard quiet({});  // takes commands, streams nothing until "adc" or "start"
    auto live = run_tool_on_terminal({"monitor", "--port", quiet.port()}, milliseconds(1200));
    EXPECT_NE(live.err.find("waiting for records from " + quiet.port() +
                            ": the board streams only after \"adc\" or \"start\""),
              std::string::npos)
        << live.err;
    EXPECT_EQ(live.err.find("min 0"), std::string::npos) << live.err;

    bool sent = false;
    auto ended = run_tool({"monitor", "--port", quiet.port()}, std::chrono::seconds(10), {}, [&](pid_t pid) {
        if (!sent) {
            std::this_thread::sleep_for(milliseconds(300));
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_NE(ended.err.find("no records from " + quiet.port()), std::string::npos) << ended.err;
    EXPECT_EQ(ended.err.find("min 0"), std::string::npos) << ended.err;

    // Under a second of records (5 at 10 per second) is too little for a rate.
    FakeScript s;
    s.stream_on_connect = "start";
    FakeBoard streaming(s);
    auto few = run_tool({"monitor", "--port", streaming.port(), "--records", "5"});
    EXPECT_EQ(few.exit_code, 0) << few.err;
    EXPECT_NE(few.err.find("rate --/s"), std::string::npos) << few.err;
}

TEST(Messages, TheSameKindOfErrorHasTheSameExitCode)
{
    FakeBoard board({});
    TempDir d;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says;
    };
    const std::vector<Case> cases = {
        // A file or folder the system refuses: 1, for the CSV and the plot alike.
        {{"capture", "--port", board.port(), "--records", "5", "--csv", d / "missing/x.csv"}, 1, "does not exist"},
        {{"capture", "--port", board.port(), "--records", "5", "--plot", d / "missing/x.png"}, 1, "does not exist"},
        {{"plot", d / "none.csv", "-o", d / "missing/x.png"}, 1, "does not exist"},
        // A wrong command line: 2.
        {{"capture", "--port", board.port(), "--records", "5", "--plot", d / "x.jpg"}, 2, "must end in .png or .svg"},
        {{"capture", "--port", board.port(), "--seconds", "abc"}, 2, "--seconds: 'abc' is not a number"},
        {{"send", "--port", board.port()}, 2, "send: no command lines given"},
        // The board's TCP endpoint is IPv4 only.
        {{"capture", "--port", "tcp:[::1]:" + board.port().substr(board.port().rfind(':') + 1), "--records", "5"},
         1,
         "listens on 127.0.0.1 only"},
    };
    for (const auto& c : cases) {
        auto r = run_tool(c.args);
        EXPECT_EQ(r.exit_code, c.code) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << "expected '" << c.says << "' in: " << r.err;
    }
    EXPECT_TRUE(board.lines().empty());
}
