// The f401emu binary run as a user runs it: the real image on the emulated board, driven
// through the command line, the serial endpoints and the report. Skipped while the binary
// or the image is not built.
#include "subprocess.h"
#include "temp_file.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace f401emu {
namespace {

using namespace std::chrono_literals;

const std::string kBinary = F401EMU_BINARY;
// F401_FIRMWARE_ELF in the environment names another image, as for the system tests.
const std::string kImage = std::getenv("F401_FIRMWARE_ELF") ? std::getenv("F401_FIRMWARE_ELF") : F401_FIRMWARE_ELF;
const std::string kUnclaimedImage = F401_UNCLAIMED_IMAGE;

bool have_binary() { return !kBinary.empty() && std::filesystem::exists(kBinary); }
bool have_image() { return std::filesystem::exists(kImage); }

#define NEED_BINARY()                                                              \
    do {                                                                           \
        if (!have_binary()) {                                                      \
            GTEST_SKIP() << "f401emu is not built (the board library is missing)"; \
        }                                                                          \
    } while (0)
#define NEED_IMAGE()                                           \
    do {                                                       \
        NEED_BINARY();                                         \
        if (!have_image()) {                                   \
            GTEST_FAIL() << "no firmware image at " << kImage; \
        }                                                      \
    } while (0)

std::vector<std::string> cmd(std::initializer_list<std::string> args)
{
    std::vector<std::string> v{kBinary};
    v.insert(v.end(), args);
    return v;
}

nlohmann::json read_json(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << "no report at " << path;
    return nlohmann::json::parse(in);
}

// Splits the stream into lines; `partial_first` drops a first line that may have been cut
// (a peer attached in the middle of a record).
std::vector<std::string> complete_lines(const std::string& stream, bool partial_first = false)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = stream.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(stream.substr(start, nl - start));
    }
    if (partial_first && !lines.empty()) {
        lines.erase(lines.begin());
    }
    return lines;
}

bool is_record(const std::string& line)
{
    static const std::regex form(R"(^[ 0-9]{4}\.[0-9]{4}, -?[0-9]+;$)");
    return std::regex_match(line, form);
}

std::size_t records_in(const std::string& stream, bool partial_first = false)
{
    const auto lines = complete_lines(stream, partial_first);
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), is_record));
}

// The text after `prefix` up to the end of its line in `text`.
std::string after(const std::string& text, const std::string& prefix)
{
    const auto at = text.find(prefix);
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + prefix.size();
    return text.substr(from, text.find_first_of(" \n", from) - from);
}

TEST(CommandLine, UsageErrorsExitWithTwoAndSayWhatIsWrong)
{
    NEED_BINARY();
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {cmd({}), "IMAGE is required"},
        {cmd({"--bogus", "x.elf"}), "--bogus"},
        {cmd({"--serial", "com1", "x.elf"}), "'com1' is not a serial endpoint"},
        {cmd({"--adc", "sine:-1:1:1", "x.elf"}), "HZ must not be negative"},
        {cmd({"--stop-after", "soon", "x.elf"}), "'soon' is not a duration"},
        {cmd({"--speed", "warp", "x.elf"}), "warp"},
    };
    for (const auto& c : cases) {
        const RunResult r = run_to_end(c.args, 10s);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const RunResult help = run_to_end(cmd({"--help"}), 10s);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--stop-after"), std::string::npos);
}

TEST(CommandLine, FileProblemsExitWithOneAndNameTheFile)
{
    NEED_BINARY();
    TempDir dir;
    const std::string text_image = dir.file("notes.elf");
    std::ofstream(text_image) << "this is not an ELF file\n";
    const std::string bad_script = dir.file("bad.script");
    std::ofstream(bad_script) << "0.1 fvz=500\\r\nlater start\\r\n";
    const std::string bad_csv = dir.file("bad.csv");
    std::ofstream(bad_csv) << "0,1.0\n1,high\n";
    const std::string image = have_image() ? kImage : text_image;
    const struct {
        std::vector<std::string> args;
        std::string says;
        std::string file;  // the file the message must name
    } cases[] = {
        {cmd({"--stop-after", "1s", dir.file("missing.elf")}), "cannot read the image", dir.file("missing.elf")},
        {cmd({"--stop-after", "1s", text_image}), "cannot boot the image", text_image},
        {cmd({"--stop-after", "1s", "--script", dir.file("none.txt"), image}), "cannot open the script",
         dir.file("none.txt")},
        {cmd({"--stop-after", "1s", "--script", bad_script, image}), ":2: 'later' is not a time", bad_script},
        {cmd({"--stop-after", "1s", "--adc", "csv:" + bad_csv, image}), ":2: voltage 'high' is not a number", bad_csv},
    };
    for (const auto& c : cases) {
        const RunResult r = run_to_end(c.args, 10s);
        EXPECT_EQ(r.status, 1) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// The acceptance run: 500 records per second from 0.5 s to 60 s of simulated time.
TEST(Records, FiveHundredPerSecondForAMinuteWellFormedAndNoUnclaimedAccess)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string script = dir.file("s.txt");
    std::ofstream(script) << "0.1 fvz=500\\r\n0.5 start\\r\n";
    const std::string report = dir.file("r.json");
    const RunResult r = run_to_end(
        cmd({"--speed", "max", "--stop-after", "60s", "--script", script, "--report", report, kImage}), 240s);
    ASSERT_EQ(r.status, 0) << r.err;

    const auto lines = complete_lines(r.out);
    std::size_t bad = 0;
    for (const auto& line : lines) {
        if (!is_record(line) && bad++ < 5) {
            ADD_FAILURE() << "not a record: '" << line << "'";
        }
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_NEAR(static_cast<double>(lines.size()), 29750.0, 3.0);

    const auto j = read_json(report);
    EXPECT_EQ(j["stop_reason"], "stop-after");
    EXPECT_EQ(j["simulated_cycles"], 60u * 16'000'000u);
    EXPECT_EQ(j["unclaimed_count"], 0);
    EXPECT_TRUE(j["unclaimed"].empty());
    EXPECT_EQ(j["bytes_received"], 14);                           // "fvz=500\r" and "start\r"
    EXPECT_EQ(j["bytes_sent"].get<std::size_t>(), r.out.size());  // standard output drops nothing
    EXPECT_EQ(j["primask"], 0);
    EXPECT_GT(j["instructions"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(j["symbol"].is_string());
    EXPECT_GT(j["simulated_seconds_per_wall_second"].get<double>(), 0.0);
}

TEST(Records, NothingIsSentBeforeACommandLine)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string report = dir.file("r.json");
    const RunResult r = run_to_end(cmd({"--speed", "max", "--stop-after", "3s", "--report", report, kImage}), 60s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_json(report)["bytes_sent"], 0);
}

TEST(Stdio, LinesFromAPipeReachTheBoardAndItRunsOnAfterEndOfInput)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string report = dir.file("r.json");
    Subprocess p(cmd({"--speed", "max", "--stop-after", "4s", "--report", report, "--adc", "const:3.3", kImage}));
    p.write_stdin("fvz=100\nadc\n");  // as a terminal or a pipe sends typed lines: ended by LF
    p.close_stdin();
    ASSERT_EQ(p.finish(60s), 0) << p.err();
    const auto lines = complete_lines(p.out());
    // Up to 100 per second from wherever in the first moments the lines arrived.
    EXPECT_GT(lines.size(), 300u);
    EXPECT_LE(lines.size(), 400u);
    for (const auto& line : lines) {
        ASSERT_TRUE(is_record(line)) << line;
        EXPECT_EQ(line.substr(line.size() - 6), " 4095;") << line;  // 3.3 V is full scale
    }
    const auto j = read_json(report);
    EXPECT_EQ(j["stop_reason"], "stop-after");
    EXPECT_EQ(j["bytes_received"], 12);
}

TEST(Stdio, AReaderThatGoesAwayEndsTheRunWithItsReport)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string script = dir.file("s.txt");
    std::ofstream(script) << "0 fvz=500\\r\n0.01 start\\r\n";
    const std::string report = dir.file("r.json");
    Subprocess p(cmd({"--speed", "max", "--script", script, "--report", report, kImage}));
    ASSERT_TRUE(p.wait_for([](const std::string& out, const std::string&) { return out.size() > 1000; }, 60s));
    p.close_stdout();
    EXPECT_EQ(p.finish(30s), 0) << p.err();
    EXPECT_EQ(read_json(report)["stop_reason"], "output-closed");
}

TEST(Signals, SigintAndSigtermStopCleanlyAndWriteTheReport)
{
    NEED_IMAGE();
    for (const int sig : {SIGINT, SIGTERM}) {
        TempDir dir;
        const std::string script = dir.file("s.txt");
        std::ofstream(script) << "0 fvz=100\\r\n0 start\\r\n";
        const std::string report = dir.file("r.json");
        Subprocess p(cmd({"--script", script, "--report", report, kImage}));  // realtime, no end
        ASSERT_TRUE(p.wait_for([](const std::string& out, const std::string&) { return records_in(out) >= 3; }, 30s))
            << p.err();
        p.signal(sig);
        EXPECT_EQ(p.finish(30s), 0) << p.err();
        const auto j = read_json(report);
        EXPECT_EQ(j["stop_reason"], "signal");
        // Realtime: about as much simulated time passed as wall time.
        EXPECT_GT(j["simulated_seconds"].get<double>(), 0.02);
        EXPECT_LT(j["simulated_seconds"].get<double>(), j["wall_seconds"].get<double>() + 0.5);
    }
}

TEST(Faults, AClockFaultEndsSpinningWithInterruptsMaskedAndNothingSent)
{
    NEED_IMAGE();
    for (const char* fault : {"hsi-not-ready", "clock-switch-fails"}) {
        TempDir dir;
        const std::string script = dir.file("s.txt");
        std::ofstream(script) << "0.5 start\\r\n6.1 adc\\r\n";
        // The clock switch gives up after 5 s; by 6 s either fault has reached the error stop.
        std::string pc;
        for (const char* stop : {"6s", "6.5s"}) {
            const std::string report = dir.file(std::string("r") + stop + ".json");
            const RunResult r = run_to_end(cmd({"--speed", "max", "--stop-after", stop, "--fault", fault, "--script",
                                                script, "--report", report, kImage}),
                                           60s);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "") << fault;
            const auto j = read_json(report);
            EXPECT_EQ(j["primask"], 1) << fault;
            EXPECT_EQ(j["bytes_sent"], 0) << fault;
            EXPECT_EQ(j["stop_reason"], "stop-after");
            if (pc.empty()) {
                pc = j["pc"];
            } else {
                EXPECT_EQ(j["pc"], pc) << fault << ": not spinning in one place";
            }
        }
    }
}

TEST(Strict, AnUnclaimedAccessStopsTheRunNamingAddressAndPc)
{
    NEED_BINARY();
    if (kUnclaimedImage.empty()) {
        GTEST_SKIP() << "no ARM cross compiler for the test image";
    }
    TempDir dir;
    const std::string report = dir.file("r.json");
    const RunResult strict =
        run_to_end(cmd({"--speed", "max", "--stop-after", "1s", "--report", report, kUnclaimedImage}), 30s);
    EXPECT_EQ(strict.status, 1);
    EXPECT_NE(strict.err.find("unclaimed write of 4 bytes at 0x40001000"), std::string::npos) << strict.err;
    EXPECT_NE(strict.err.find("0x0800000e"), std::string::npos) << strict.err;  // the str instruction
    EXPECT_NE(strict.err.find("Reset_Handler"), std::string::npos) << strict.err;
    auto j = read_json(report);
    EXPECT_EQ(j["stop_reason"], "strict-violation");
    ASSERT_EQ(j["unclaimed"].size(), 1u);
    EXPECT_EQ(j["unclaimed"][0]["address"], "0x40001000");
    EXPECT_EQ(j["unclaimed"][0]["pc"], "0x0800000e");
    EXPECT_EQ(j["unclaimed"][0]["access"], "write");
    EXPECT_EQ(j["unclaimed"][0]["value"], "0x00001234");

    const RunResult lenient = run_to_end(
        cmd({"--speed", "max", "--stop-after", "1s", "--no-strict", "--report", report, kUnclaimedImage}), 30s);
    EXPECT_EQ(lenient.status, 0) << lenient.err;
    EXPECT_NE(lenient.err.find("unclaimed read of 4 bytes at 0x40001000"), std::string::npos) << lenient.err;
    j = read_json(report);
    EXPECT_EQ(j["stop_reason"], "stop-after");
    EXPECT_EQ(j["unclaimed_count"], 2);
    EXPECT_EQ(j["symbol"], "spin");
}

// `receive_buffer`: a socket receive buffer size to set before connecting (0 keeps the default).
int connect_to(std::uint16_t port, int receive_buffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

// Reads from fd until `enough` holds for what came, within a wall-clock bound.
std::string read_until(int fd, const std::function<bool(const std::string&)>& enough, int limit_ms = 10000)
{
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (!enough(got) && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) {
                break;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    return got;
}

TEST(Tcp, ClientSendsCommandsReadsRecordsLeavesAndTheNextOneStillGetsRecords)
{
    NEED_IMAGE();
    Subprocess p(cmd({"--serial", "tcp:0", kImage}));
    ASSERT_TRUE(p.wait_for(
        [](const std::string&, const std::string& err) {
            return err.find("serial on tcp 127.0.0.1:") != std::string::npos &&
                   err.find('\n', err.find("tcp 127")) != std::string::npos;
        },
        30s))
        << p.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(after(p.err(), "serial on tcp 127.0.0.1:")));

    int c = connect_to(port);
    const std::string commands = "fvz=100\rstart\r";
    ASSERT_EQ(::write(c, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
    const std::string first = read_until(c, [](const std::string& s) { return records_in(s) >= 5; });
    EXPECT_GE(records_in(first), 5u) << first;
    ::close(c);

    c = connect_to(port);
    const std::string second = read_until(c, [](const std::string& s) { return records_in(s, true) >= 5; });
    EXPECT_GE(records_in(second, true), 5u) << second;
    // Its commands reach the board too: after "stop" the stream ends.
    ASSERT_EQ(::write(c, "stop\r", 5), 5);
    read_until(
        c, [](const std::string&) { return false; }, 300);  // the last record in flight
    EXPECT_EQ(read_until(
                  c, [](const std::string& s) { return !s.empty(); }, 500),
              "");
    ::close(c);

    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(30s), 0) << p.err();
    EXPECT_NE(p.err().find("disconnected"), std::string::npos) << p.err();
}

// USART1 on an endpoint of its own: a TCP client gets the example's echo (its greeting left
// before the client came, and was dropped as on an idle wire), while USART2's line (standard
// output) carries nothing of it.
TEST(Tcp, Usart1OnItsOwnEndpointEchoesToAClient)
{
    const std::string elf = ECHO1_ELF;
    if (!std::filesystem::exists(elf)) {
        GTEST_SKIP() << "the USART1 example is not built (arm-none-eabi-gcc)";
    }
    Subprocess p(cmd({"--usart1", "tcp:0", elf}));
    ASSERT_TRUE(p.wait_for(
        [](const std::string&, const std::string& err) {
            return err.find("USART1 on tcp 127.0.0.1:") != std::string::npos &&
                   err.find('\n', err.find("tcp 127")) != std::string::npos;
        },
        30s))
        << p.err();
    const auto port = static_cast<std::uint16_t>(std::stoi(after(p.err(), "USART1 on tcp 127.0.0.1:")));
    const int c = connect_to(port);
    read_until(
        c, [](const std::string&) { return false; }, 100);  // a slice to see the client
    ASSERT_EQ(::write(c, "echo me", 7), 7);
    EXPECT_EQ(read_until(c, [](const std::string& s) { return s.size() >= 7; }), "ECHO ME");
    ::close(c);
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(30s), 0) << p.err();
    EXPECT_EQ(p.out(), "") << "nothing on USART2";
}

TEST(Pty, PathIsPrintedAndASerialProgramCanAttachTwice)
{
    NEED_IMAGE();
    Subprocess p(cmd({"--serial", "pty", kImage}));
    ASSERT_TRUE(p.wait_for(
        [](const std::string&, const std::string& err) { return err.find("serial on /dev/pts/") != std::string::npos; },
        30s))
        << p.err();
    const std::string path = after(p.err(), "serial on ");
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << p.err();

    for (int attach = 0; attach < 2; ++attach) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << path;
        // Give the emulator a slice to see the peer before the first command goes out.
        read_until(
            fd, [](const std::string&) { return false; }, 100);
        const std::string commands = attach == 0 ? "fvz=100\rstart\r" : "adc\r";
        ASSERT_EQ(::write(fd, commands.data(), commands.size()), static_cast<ssize_t>(commands.size()));
        const std::string got = read_until(fd, [](const std::string& s) { return records_in(s, true) >= 5; });
        EXPECT_GE(records_in(got, true), 5u) << "attach " << attach << ": " << got;
        ::close(fd);
    }
    p.signal(SIGINT);
    EXPECT_EQ(p.finish(30s), 0) << p.err();
}

std::size_t occurrences_of(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Resident memory of a process in KiB, from /proc.
long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::uint16_t tcp_port_of(Subprocess& p)
{
    EXPECT_TRUE(p.wait_for(
        [](const std::string&, const std::string& err) {
            const auto at = err.find("serial on tcp 127.0.0.1:");
            return at != std::string::npos && err.find('\n', at) != std::string::npos;
        },
        30s))
        << p.err();
    return static_cast<std::uint16_t>(std::stoi(after(p.err(), "serial on tcp 127.0.0.1:")));
}

// A client that floods the line is held back by its own socket instead of filling the
// board's memory, and once it leaves, the next client's commands take effect at once.
TEST(Tcp, AFloodIsHeldBackMemoryStaysFlatAndTheNextClientIsHeardAtOnce)
{
    NEED_IMAGE();
    Subprocess p(cmd({"--serial", "tcp:0", kImage}));
    const std::uint16_t port = tcp_port_of(p);
    const long rss_before = resident_kib(p.pid());

    const int flood = connect_to(port);
    ::fcntl(flood, F_SETFL, O_NONBLOCK);
    const std::string junk(64 * 1024, 'x');
    std::size_t accepted = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until && accepted < 32u * 1024 * 1024) {
        const ssize_t n = ::send(flood, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (n > 0) {
            accepted += static_cast<std::size_t>(n);
        } else {
            pollfd w{flood, POLLOUT, 0};
            ::poll(&w, 1, 20);
        }
    }
    const long rss_flooded = resident_kib(p.pid());
    EXPECT_LT(accepted, 16u * 1024 * 1024) << "the board took everything the client sent";
    EXPECT_LT(rss_flooded - rss_before, 16 * 1024)
        << "resident memory grew from " << rss_before << " to " << rss_flooded << " KiB";
    ::close(flood);

    // What the flooder had in flight drains within a few seconds of line time; until then the
    // next client is turned away (one client at a time) and tries again, as f401daq does. The
    // CR ends the flooder's overlong line, which the firmware ignores.
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    while (records_in(got) < 5 && std::chrono::steady_clock::now() - started < 10s) {
        const int next = connect_to(port);
        const std::string commands = "\rfvz=100\rstart\r";
        ::send(next, commands.data(), commands.size(), MSG_NOSIGNAL);
        got = read_until(
            next, [](const std::string& s) { return records_in(s) >= 5; }, 2000);
        ::close(next);
        if (records_in(got) < 5) {
            std::this_thread::sleep_for(500ms);
        }
    }
    EXPECT_GE(records_in(got), 5u) << "the next client's commands were not heard within 10 s: " << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(30s), 0) << p.err();
}

// A client that stops reading holds the board's clock (nothing is dropped); that is said once
// per stall, and again when it reads.
TEST(Tcp, APeerThatStopsReadingIsToldOncePerStallAndNothingIsLost)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string script = dir.file("s.txt");
    std::ofstream(script) << "0.1 fvz=500\\r\n0.2 start\\r\n";
    Subprocess p(cmd({"--speed", "max", "--serial", "tcp:0", "--script", script, kImage}));
    const std::uint16_t port = tcp_port_of(p);
    const int c = connect_to(port, 4096);  // a small buffer: the stall comes sooner

    const auto told = [](const std::string&, const std::string& err) {
        return err.find("is not reading") != std::string::npos;
    };
    EXPECT_TRUE(p.wait_for(told, 60s)) << p.err();
    // Reading again, until the board has said so (the kernel's socket buffers hold a few MB).
    std::string got;
    const auto reads_again = [](const std::string&, const std::string& err) {
        return err.find("reads again after") != std::string::npos;
    };
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!p.wait_for(reads_again, 1ms) && std::chrono::steady_clock::now() < until) {
        got += read_until(
            c, [](const std::string&) { return false; }, 20);
    }
    EXPECT_TRUE(reads_again(p.out(), p.err())) << p.err();
    // Told once for this stall (a slow reader on a loaded machine may cause later ones).
    EXPECT_EQ(occurrences_of(p.err().substr(0, p.err().find("reads again after")), "is not reading"), 1u) << p.err();
    ::close(c);
    p.signal(SIGTERM);
    EXPECT_EQ(p.finish(30s), 0);
    // Every record arrived, one per 2 ms of device time. The board may have been streaming
    // before the client connected, so the first line can be cut.
    const auto lines = complete_lines(got, true);
    ASSERT_GT(lines.size(), 1000u);
    int previous = -1;
    std::size_t steps = 0;
    for (const auto& line : lines) {
        ASSERT_TRUE(is_record(line)) << line;
        const int tenths = std::stoi(line.substr(0, 4)) * 10000 + std::stoi(line.substr(5, 4));
        if (previous >= 0 && tenths - previous > 25) {
            ++steps;
        }
        previous = tenths;
    }
    EXPECT_EQ(steps, 0u) << "records were lost while the client was not reading";
}

TEST(CommandLine, AnUnwritableReportIsToldBeforeTheRunStarts)
{
    NEED_IMAGE();
    TempDir dir;
    for (const std::string& report : {dir.file("missing/r.json"), dir.path().string()}) {
        const auto started = std::chrono::steady_clock::now();
        const RunResult r = run_to_end(cmd({"--stop-after", "20s", "--report", report, kImage}), 10s);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("cannot write the report '" + report + "'"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("stopped ("), std::string::npos) << "the board ran first: " << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST(CommandLine, GarbageQuotedFromABadFileIsEscapedAndCut)
{
    NEED_IMAGE();
    TempDir dir;
    const std::string script = dir.file("bad.script");
    std::ofstream(script) << "\x1b[2J\r" << std::string(300, 'z') << " start\\r\n";
    const std::string csv = dir.file("bad.csv");
    std::ofstream(csv) << "0,1.0\n1,\x1b]0;title\x07" << std::string(300, 'v') << "\n";
    for (const auto& args : {cmd({"--stop-after", "1s", "--script", script, kImage}),
                             cmd({"--stop-after", "1s", "--adc", "csv:" + csv, kImage})}) {
        const RunResult r = run_to_end(args, 10s);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\\x1b"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("..."), std::string::npos) << r.err;
        EXPECT_LT(r.err.size(), 300u) << r.err;
    }
}

// The stop line says where the program stood: a clock that never switches has the
// start-up still waiting for it at 2 s, and in Error_Handler once the 5 s wait has ended.
TEST(Faults, TheStopLineNamesTheFunctionThePcStoppedIn)
{
    NEED_IMAGE();
    const RunResult early =
        run_to_end(cmd({"--speed", "max", "--stop-after", "2s", "--fault", "clock-switch-fails", kImage}), 30s);
    EXPECT_EQ(early.status, 0);
    EXPECT_NE(early.err.find("PC in "), std::string::npos) << early.err;
    EXPECT_EQ(early.err.find("PC in Error_Handler"), std::string::npos) << early.err;
    for (const char* fault : {"hsi-not-ready", "clock-switch-fails"}) {
        const RunResult late = run_to_end(cmd({"--speed", "max", "--stop-after", "7s", "--fault", fault, kImage}), 30s);
        EXPECT_EQ(late.status, 0);
        EXPECT_NE(late.err.find("PC in Error_Handler;"), std::string::npos) << fault << ": " << late.err;
    }
}

// On a terminal, ^C is echoed without a line end; the summary starts on a line of its own.
TEST(Signals, TheSummaryAfterCtrlCStartsOnItsOwnLine)
{
    NEED_IMAGE();
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(kBinary.c_str(), kBinary.c_str(), "--serial", "tcp:0", kImage.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string seen =
        read_until(master, [](const std::string& s) { return s.find("one client") != std::string::npos; });
    ASSERT_NE(seen.find("one client"), std::string::npos) << seen;
    ASSERT_EQ(::write(master, "\x03", 1), 1);  // the terminal's interrupt character
    seen += read_until(master, [](const std::string& s) { return s.find("received") != std::string::npos; });
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_NE(seen.find("stopped (signal)"), std::string::npos) << seen;
    EXPECT_EQ(seen.find("^Cf401emu"), std::string::npos) << seen;
}
}  // namespace
}  // namespace f401emu
