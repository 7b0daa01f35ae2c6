// f401daq check against the emulated board: the real image must pass every check, over TCP
// flat out and over a pty in real time, and each broken image (the real sources with one
// fault, see broken_images/) must fail the check that watches for its fault and no other.
#include "emulator_process.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <set>

using namespace f401daq::test;
using nlohmann::json;

namespace {

// The acceptance run is what these tests are for: a missing emulator or image fails them
// rather than letting them pass unseen as skipped.
#define REQUIRE_EMULATOR(setup)    \
    auto setup = emulator_setup(); \
    ASSERT_TRUE(setup.missing.empty()) << "emulated board not available: " << setup.missing;

const std::set<std::string> kFullRun{"grammar",      "tim_rst",    "stop.silence", "stop.hold", "rate.1",   "rate.3",
                                     "rate.10",      "rate.100",   "rate.500",     "table.1",   "table.10", "adc",
                                     "back_to_back", "robustness", "wrap",         "clock"};

json read_report(const std::string& path)
{
    std::string text = read_file(path);
    if (text.empty()) {
        ADD_FAILURE() << "no report at " << path;
        return json::object();
    }
    return json::parse(text);
}

std::set<std::string> ids_with(const json& report, const std::string& result)
{
    std::set<std::string> ids;
    for (const auto& c : report["checks"]) {
        if (c["result"] == result) {
            ids.insert(c["id"].get<std::string>());
        }
    }
    return ids;
}

std::set<std::string> all_ids(const json& report)
{
    std::set<std::string> ids;
    for (const auto& c : report["checks"]) {
        ids.insert(c["id"].get<std::string>());
    }
    return ids;
}

// Bytes that come from the TCP endpoint within `ms`: the board left stopped sends none.
int bytes_from_tcp(int port, int ms)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The emulator takes the next client once it has noticed that the last one left.
    int tries = 0;
    while (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && tries++ < 50) {
        ::usleep(20000);
    }
    int total = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            long n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            total += static_cast<int>(n);
        }
    }
    ::close(fd);
    return total;
}

}  // namespace

// What the "done" asks: every check passes against the emulated board at full speed.
TEST(CheckEmulator, FullRunOverTcpAtMaxSpeedPasses)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "tcp:0", {"--speed", "max", "--quiet", "--adc", "const:1.65"});
    TempDir d;
    auto r = run_tool({"check", "--port", emu.port(), "--report", d / "r.json", "--adc-expect", "1.65:0.05"},
                      std::chrono::seconds(120));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("result: all 14 checks passed"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("timestamp wrap at 3600 s"), std::string::npos);
    EXPECT_NE(r.out.find("not checked: the wrap comes after an hour"), std::string::npos);

    auto j = read_report(d / "r.json");
    EXPECT_EQ(j["result"], "pass");
    EXPECT_EQ(j["run"], "full");
    EXPECT_EQ(j["port"], emu.port());
    EXPECT_TRUE(j["firmware_build"].is_null());
    EXPECT_FALSE(j["host_time_utc"].get<std::string>().empty());
    EXPECT_EQ(all_ids(j), kFullRun);
    EXPECT_TRUE(ids_with(j, "fail").empty());
    EXPECT_EQ(ids_with(j, "not checked"), std::set<std::string>{"wrap"});
    EXPECT_LE(j["board_time_s"].get<double>(), 60.0);
    for (const auto& c : j["checks"]) {
        if (c["id"] == "rate.100") {
            EXPECT_EQ(c["figures"]["period_ms_min"], 10.0);
            EXPECT_EQ(c["figures"]["period_ms_max"], 10.0);
            EXPECT_EQ(c["figures"]["records_in_window"], 150.0);
        }
    }
    // Left stopped: nothing on the line afterwards.
    EXPECT_EQ(bytes_from_tcp(emu.tcp_port(), 300), 0);
}

// A real board runs in real time: the quick run must stay within its 15 s of board time.
TEST(CheckEmulator, QuickRunOverPtyInRealTimePasses)
{
    REQUIRE_EMULATOR(setup);
    EmulatorProcess emu(setup, "pty", {"--quiet", "--adc", "const:2.0"});
    TempDir d;
    auto r = run_tool({"check", "--port", emu.port(), "--quick", "--report", d / "r.json", "--adc-expect", "2.0"},
                      std::chrono::seconds(90));
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto j = read_report(d / "r.json");
    EXPECT_EQ(j["run"], "quick");
    EXPECT_TRUE(ids_with(j, "fail").empty()) << r.out;
    EXPECT_EQ(all_ids(j).count("rate.1"), 0u) << "--quick leaves out the slow rates";
    EXPECT_EQ(all_ids(j).count("rate.500"), 1u);
    // In real time what the board streamed is what the run took of it.
    EXPECT_LE(j["board_streamed_s"].get<double>(), 15.0);
    // Progress while it ran: one line per step when standard error is not a terminal.
    EXPECT_NE(r.err.find("f401daq check: [1/"), std::string::npos) << r.err;
}

struct BrokenCase {
    const char* image;
    std::set<std::string> fails;  // in the quick run
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.image; }

class CheckBrokenImage : public testing::TestWithParam<BrokenCase> {};

TEST_P(CheckBrokenImage, FailsItsCheckAndNoOther)
{
    REQUIRE_EMULATOR(setup);
    const auto& c = GetParam();
    std::string folder = F401_BROKEN_IMAGES_DIR;
    EmulatorSetup broken{setup.emulator, folder + "/" + c.image + ".elf", ""};
    ASSERT_EQ(::access(broken.image.c_str(), R_OK), 0)
        << "no broken image at " << broken.image << ": scripts/build builds them with the firmware";
    EmulatorProcess emu(broken, "tcp:0", {"--speed", "max", "--quiet", "--adc", "const:1.65"});
    TempDir d;
    auto r = run_tool({"check", "--port", emu.port(), "--quick", "--report", d / "r.json"}, std::chrono::seconds(90));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    auto j = read_report(d / "r.json");
    EXPECT_EQ(j["result"], "fail");
    EXPECT_EQ(ids_with(j, "fail"), c.fails) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckBrokenImage,
                         testing::Values(BrokenCase{"rate_period", {"rate.3", "rate.100", "rate.500"}},
                                         BrokenCase{"record_format", {"grammar"}},
                                         BrokenCase{"stop_keeps_counting", {"stop.hold"}},
                                         BrokenCase{"tim_rst_ignored", {"tim_rst"}},
                                         BrokenCase{"table_frequency", {"table.1", "table.10"}},
                                         BrokenCase{"fper_range", {"robustness"}}),
                         [](const testing::TestParamInfo<BrokenCase>& i) { return std::string(i.param.image); });

TEST(CheckCommandLine, ErrorsBeforeTheBoard)
{
    TempDir d;
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"check"}, 2, "--port"},
        {{"check", "--port", "tcp:1", "--adc-expect", "5"}, 2, "0 to 3.3 V"},
        {{"check", "--port", "tcp:1", "--adc-expect", "1.2:x"}, 2, "tolerance"},
        {{"check", "--port", "tcp:1", "--report", "/nonexistent-folder/r.json"}, 1, "does not exist"},
        {{"check", "--port", "tcp:1", "--report", d.path}, 1, "is a folder"},
        {{"check", "--port", "tcp:notaport"}, 2, "notaport"},
        {{"check", "--port", "/dev/ttyACM97"}, 1, "does not exist"},
    };
    for (const auto& c : cases) {
        auto r = run_tool(c.args, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

TEST(CheckCommandLine, NobodyOnTheTcpPort)
{
    // A port nobody listens on: bind one, close it, and use its number.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(fd);
    auto r = run_tool({"check", "--port", "tcp:127.0.0.1:" + std::to_string(port)}, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("connection refused"), std::string::npos) << r.err;
}

TEST(CheckEmulator, ABoardThatSendsNothingIsNamed)
{
    REQUIRE_EMULATOR(setup);
    // The clock set-up fails: the firmware stops in Error_Handler and never streams.
    EmulatorProcess emu(setup, "tcp:0", {"--speed", "max", "--quiet", "--fault", "hsi-not-ready"});
    TempDir d;
    auto r = run_tool({"check", "--port", emu.port(), "--quick", "--report", d / "r.json"}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("is the firmware running, is it the right port?"), std::string::npos) << r.out;
    auto j = read_report(d / "r.json");
    EXPECT_EQ(j["result"], "fail");
    EXPECT_NE(j["error"].get<std::string>().find("no records"), std::string::npos);
}

TEST(CheckEmulator, APortLostMidRunEndsItWithWhatItHas)
{
    REQUIRE_EMULATOR(setup);
    auto emu = std::make_unique<EmulatorProcess>(setup, "tcp:0", std::vector<std::string>{"--quiet"});
    TempDir d;
    auto started = std::chrono::steady_clock::now();
    auto r = run_tool({"check", "--port", emu->port(), "--quick", "--report", d / "r.json"}, std::chrono::seconds(60),
                      {}, [&](pid_t) {
                          if (emu && std::chrono::steady_clock::now() - started > std::chrono::seconds(4)) {
                              emu.reset();  // the board goes away during the rate checks
                          }
                      });
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("result: the run stopped early: lost"), std::string::npos) << r.out;
    auto j = read_report(d / "r.json");
    EXPECT_EQ(j["result"], "fail");
    EXPECT_FALSE(j["checks"].empty()) << "the checks done before are kept";
}
