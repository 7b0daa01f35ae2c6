// f401daq view against the tests' fake board, through its HTTP interface: what the board's
// stream does (garbage, a hole, a drop and a reset) shows in the status as it does in a
// capture's summary, and a session ends cleanly on SIGTERM.
#include "fake_board.h"
#include "loopback.h"
#include "tool_runner.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace f401daq::test;
using json = nlohmann::json;

namespace {

json get_status(int port)
{
    HttpReply r = http_request(port, "GET", "/api/status");
    if (r.status != 200) {
        return json();
    }
    return json::parse(r.body, nullptr, false);
}

// Runs f401daq view on `board` and calls `step` with its status every 20 ms until `step`
// returns true; then `before_end` (with the page's port) and SIGTERM. Gives up after 20 s.
ToolResult watch(const std::string& board, const std::vector<std::string>& extra,
                 const std::function<bool(const json&)>& step, int* port_out = nullptr,
                 const std::function<void(int)>& before_end = {})
{
    int port = free_port();
    if (port_out != nullptr) {
        *port_out = port;
    }
    std::vector<std::string> args = {"view", "--port", board, "--listen", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    bool done = false;
    return run_tool(args, std::chrono::seconds(25), {}, [&](pid_t pid) {
        if (done) {
            return;
        }
        json s = get_status(port);
        if (s.is_object() && step(s)) {
            done = true;
            if (before_end) {
                before_end(port);
            }
            ::kill(pid, SIGTERM);
        }
    });
}

}  // namespace

TEST(ViewFake, GarbageAndAHoleAreCountedAsInACapture)
{
    FakeScript s;
    s.inject = {{5, "garbage\n"}, {8, "   1.2345, 99999;\n"}};
    s.skip_from = 20;
    s.skip_to = 25;
    FakeBoard board(s);
    json last;
    auto r = watch(board.port(), {"--rate", "10"}, [&](const json& st) {
        last = st;
        return st["records"].get<int>() >= 40;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(last.is_object()) << r.err;
    EXPECT_EQ(last["state"], "connected");
    EXPECT_EQ(last["mode"], "adc");
    EXPECT_EQ(last["malformed"], 2);
    EXPECT_EQ(last["gaps"], 1);
    EXPECT_EQ(last["missing"], 5);
    EXPECT_NE(r.err.find("1 gaps, 2 malformed"), std::string::npos) << r.err;
    // What it sent: the configuration at start, "stop" at the end.
    auto lines = board.lines_on(1);
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"stop", "fvz=10", "fper=1", "adc"}));
    EXPECT_EQ(lines.back(), "stop");
}

TEST(ViewFake, AStrayRecordIsCountedOutOfOrderAndMovesNoTime)
{
    FakeScript s;
    s.inject = {{5, "3599.9999, 4095;\n"}, {9, "   0.0100, 2048;\n"}};  // one ahead, one behind
    FakeBoard board(s);
    json last;
    auto r = watch(board.port(), {"--rate", "100"}, [&](const json& st) {
        last = st;
        return st["records"].get<int>() >= 40;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(last.is_object()) << r.err;
    EXPECT_EQ(last["out_of_order"], 2);
    EXPECT_EQ(last["gaps"], 0);
    EXPECT_EQ(last["missing"], 0);
    EXPECT_EQ(last["malformed"], 0);
}

TEST(ViewFake, ABoardThatDropsAndComesBackResetIsReconnected)
{
    FakeScript s;
    s.drop_after = 30;
    s.down_for = 1.0;
    s.reset_on_drop = true;
    FakeBoard board(s);
    bool saw_reconnecting = false;
    json last;
    auto r = watch(board.port(), {"--mode", "table", "--rate", "100"}, [&](const json& st) {
        saw_reconnecting = saw_reconnecting || st["state"] == "reconnecting";
        last = st;
        return saw_reconnecting && st["state"] == "connected" && st["reconnects"].get<int>() == 1 &&
               st["records"].get<int>() > 60;
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(saw_reconnecting);
    EXPECT_EQ(last["reconnects"], 1) << last.dump();
    EXPECT_EQ(last["gaps"], 1) << last.dump();  // the outage, once
    EXPECT_NE(r.err.find("records again from"), std::string::npos) << r.err;
    // The same configuration again, without "tim_rst", on the second connection.
    auto again = board.lines_on(2);
    ASSERT_GE(again.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(again.begin(), again.begin() + 4),
              (std::vector<std::string>{"stop", "fvz=100", "fper=1", "start"}));
}

TEST(ViewFake, ABoardThatNeverComesBackIsShownLost)
{
    FakeScript s;
    s.drop_after = 10;
    s.down_for = -1;
    FakeBoard board(s);
    json last;
    auto r = watch(board.port(), {"--rate", "100", "--reconnect-timeout", "1"}, [&](const json& st) {
        last = st;
        return st["state"] == "lost";
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(last["state"], "lost") << last.dump();
    EXPECT_NE(last["detail"].get<std::string>().find("did not come back within 1.0 s"), std::string::npos)
        << last.dump();
}

TEST(ViewFake, APtyThatWentAwayIsLostAndNeverOpenedAgain)
{
    FakeScript s;
    s.pty = true;
    s.speed = 1;
    s.hang_up_after = 20;
    FakeBoard board(s);
    json last;
    int port = 0;
    std::string reconnect_reply;
    int reconnect_status = 0;
    auto r = watch(
        board.pty_path(), {"--rate", "100", "--reconnect-timeout", "5"},
        [&](const json& st) {
            last = st;
            return st["state"] == "lost";
        },
        &port,
        [&](int p) {
            HttpReply res = http_request(p, "POST", "/api/reconnect", "{}", "application/json", 10000);
            reconnect_status = res.status;
            reconnect_reply = res.body;
        });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(last["state"], "lost") << last.dump();
    EXPECT_NE(last["detail"].get<std::string>().find("pseudo-terminal " + board.pty_path() + " went away"),
              std::string::npos)
        << last.dump();
    EXPECT_EQ(reconnect_status, 409) << reconnect_reply;
    EXPECT_NE(reconnect_reply.find("does not come back under the same name"), std::string::npos) << reconnect_reply;
}

TEST(ViewFake, ABrowserThatCannotBeOpenedIsOneLine)
{
    // A launcher that fails as xdg-open does on a machine without a desktop: many lines,
    // then a failing status.
    TempDir dir;
    {
        std::ofstream script(dir / "xdg-open");
        script << "#!/bin/sh\necho 'xdg-open: no method available for opening '\"$1\"\n"
                  "for i in 1 2 3 4 5 6; do echo \"line $i of its complaint\" >&2; done\nexit 3\n";
    }
    ::chmod((dir / "xdg-open").c_str(), 0755);
    FakeScript s;
    s.speed = 1;
    FakeBoard board(s);
    int port = free_port();
    const char* path = std::getenv("PATH");
    bool said = false;
    auto r = run_tool({"view", "--port", board.port(), "--listen", "127.0.0.1:" + std::to_string(port), "--open"},
                      std::chrono::seconds(20), {"env", "PATH=" + dir.path + ":" + (path ? path : "/usr/bin:/bin")},
                      [&](pid_t pid) {
                          // The launcher's word comes once it has failed; then the view goes on.
                          if (!said && http_request(port, "GET", "/api/status").status == 200) {
                              std::this_thread::sleep_for(std::chrono::milliseconds(500));
                              said = true;
                              ::kill(pid, SIGTERM);
                          }
                      });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::size_t lines_about_it = 0;
    for (const std::string& line : split_lines(r.err)) {
        lines_about_it += line.find("xdg-open") != std::string::npos || line.find("complaint") != std::string::npos;
    }
    EXPECT_EQ(lines_about_it, 1u) << r.err;
    EXPECT_NE(r.err.find("f401daq view: no browser could be opened (xdg-open: no method available for opening "
                         "http://127.0.0.1:" +
                         std::to_string(port)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("yourself"), std::string::npos) << r.err;
}
