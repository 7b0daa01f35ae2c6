// Where the rows and the plot go when the place is not an ordinary file, or stops taking
// data: a full disk, a file-size limit, a device, a FIFO, a closed or full standard output.
#include "capture_check.h"
#include "fake_board.h"
#include "tool_runner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace f401daq::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> commands_of(const FakeBoard& b) { return b.lines_on(1); }

bool whole_rows(const std::string& text, std::size_t fields)
{
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    for (const auto& line : split_lines(text)) {
        if (static_cast<std::size_t>(std::count(line.begin(), line.end(), ',')) + 1 != fields) {
            return false;
        }
    }
    return true;
}

// A 16 KiB tmpfs of its own: a disk that fills up after a few hundred rows. Root only.
struct SmallDisk {
    std::string path;
    bool mounted = false;
    explicit SmallDisk(const std::string& where) : path(where)
    {
        fs::create_directory(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16k") == 0;
    }
    ~SmallDisk()
    {
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
};

}  // namespace

TEST(CaptureOutputs, AFullDiskKeepsTheEarlierFileAndWholeRows)
{
    // Two ways for the disk to fill: a real small file system (as root), and a file-size limit
    // (ulimit -f), which any user can set and which fails the write the same way.
    struct Injection {
        const char* name;
        bool small_disk;
        std::vector<std::string> prefix;
        const char* error;
    };
    const Injection injections[] = {
        {"full tmpfs", true, {}, "No space left on device"},
        {"file-size limit", false, {"/usr/bin/prlimit", "--fsize=12000", "--"}, "File too large"},
    };
    for (const auto& inj : injections) {
        SCOPED_TRACE(inj.name);
        TempDir d;
        std::string folder = d / "out";
        SmallDisk disk(folder);
        if (inj.small_disk && !disk.mounted) {
            std::printf("skipped the %s: cannot mount one here (not root?)\n", inj.name);
            continue;
        }
        if (!inj.small_disk && ::access(inj.prefix[0].c_str(), X_OK) != 0) {
            std::printf("skipped the %s: no %s\n", inj.name, inj.prefix[0].c_str());
            continue;
        }
        std::string csv = folder + "/c.csv";
        std::ofstream(csv) << "device_time_s,value,host_time_s\n0.0000,1,0.000000\n";
        FakeScript s;
        s.speed = 200;  // 2000 records in about a second
        FakeBoard board(s);
        auto r = run_tool(
            {"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "2000", "--csv", csv},
            std::chrono::seconds(30), inj.prefix);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        // The earlier capture is untouched; the rows that fitted are whole, under .partial.
        EXPECT_EQ(read_file(csv), "device_time_s,value,host_time_s\n0.0000,1,0.000000\n");
        std::string partial = read_file(csv + ".partial");
        EXPECT_GT(partial.size(), 1000u);
        EXPECT_TRUE(whole_rows(partial, 3))
            << "last bytes: " << partial.substr(partial.size() - std::min<std::size_t>(40, partial.size()));
        EXPECT_NE(r.err.find(std::string("writing ") + csv + ".partial failed: " + inj.error), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("whole rows written are in " + csv + ".partial"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("csv        " + csv + ".partial: INCOMPLETE"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("capture summary"), std::string::npos);
        ASSERT_FALSE(commands_of(board).empty());
        EXPECT_EQ(commands_of(board).back(), "stop") << "the board was left streaming";
    }
}

TEST(CaptureOutputs, StandardOutputFullOrClosed)
{
    struct Case {
        const char* name;
        std::vector<std::string> prefix;  // a shell that sets up standard output, then runs the tool
        const char* says;
    };
    const Case cases[] = {
        {"> /dev/full",
         {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"},
         "writing standard output failed: No space left"},
        {"| a reader that left",
         {"/bin/bash", "-c", "\"$@\" | true; exit ${PIPESTATUS[0]}", "sh"},
         "writing standard output failed: Broken pipe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeScript s;
        s.speed = 5;
        FakeBoard board(s);
        auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--seconds", "20"},
                          std::chrono::seconds(30), c.prefix);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("capture summary"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("csv        standard output: INCOMPLETE"), std::string::npos) << r.err;
        ASSERT_FALSE(commands_of(board).empty());
        EXPECT_EQ(commands_of(board).back(), "stop");
    }
    // The monitor, which only listens, stops and says why.
    FakeScript m;
    m.stream_on_connect = "start";
    FakeBoard streaming(m);
    auto mon = run_tool({"monitor", "--port", streaming.port(), "--records", "50"}, std::chrono::seconds(30),
                        {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"});
    EXPECT_EQ(mon.exit_code, 1) << mon.err;
    EXPECT_NE(mon.err.find("writing standard output failed: No space left on device; stopped"), std::string::npos)
        << mon.err;

    // Closed outright: found before anything is sent.
    FakeBoard board({});
    auto r = run_tool({"capture", "--port", board.port(), "--records", "5"}, std::chrono::seconds(30),
                      {"/bin/sh", "-c", "exec \"$@\" >&-", "sh"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("standard output is closed; give --csv FILE"), std::string::npos) << r.err;
    EXPECT_TRUE(board.lines().empty());
}

TEST(CaptureOutputs, DevicesAndFifosAreWrittenInPlace)
{
    FakeBoard board({});
    TempDir d;
    // A null device stays the device it is (as root, a rename over it would replace it).
    std::string null = test_device(d.path, "null", 3);
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--records", "5", "--csv", null});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_FALSE(fs::exists(null + ".partial"));

    // A FIFO gets the rows for its reader; the plot is drawn from a copy of them.
    std::string fifo = d / "rows";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = read_fifo(fifo, std::chrono::seconds(20)); });
    auto f = run_tool({"capture", "--port", board.port(), "--mode", "table", "--records", "20", "--csv", fifo, "--plot",
                       d / "rows.png"});
    reader.join();
    EXPECT_EQ(f.exit_code, 0) << f.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(split_lines(got).size(), 21u) << got;
    EXPECT_TRUE(is_png(d / "rows.png"));

    // A link is followed: the file it names is written, the link stays.
    fs::create_directory(d / "data");
    fs::create_symlink(d / "data/t.csv", d / "latest.csv");
    auto l =
        run_tool({"capture", "--port", board.port(), "--mode", "table", "--records", "5", "--csv", d / "latest.csv"});
    EXPECT_EQ(l.exit_code, 0) << l.err;
    EXPECT_TRUE(fs::is_symlink(d / "latest.csv"));
    EXPECT_EQ(split_lines(read_file(d / "data/t.csv")).size(), 6u);

    // Anything else is refused before the board hears a word.
    std::size_t before = board.lines().size();
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = d / "sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto s = run_tool({"capture", "--port", board.port(), "--records", "5", "--csv", sock_path});
    ::close(sock);
    EXPECT_EQ(s.exit_code, 1) << s.err;
    EXPECT_NE(s.err.find("--csv " + sock_path + " is a socket, not a file"), std::string::npos) << s.err;
    EXPECT_EQ(board.lines().size(), before);
}

TEST(PlotOutputs, AFailedPlotLeavesTheEarlierOne)
{
    TempDir d;
    std::ofstream(d / "good.csv") << "device_time_s,value,host_time_s\n0.0,1,0\n0.1,2,0.1\n0.2,3,0.2\n";
    auto first = run_tool({"plot", d / "good.csv", "-o", d / "p.png"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    std::string good = read_file(d / "p.png");
    ASSERT_TRUE(is_png(d / "p.png"));

    std::ofstream(d / "nan.csv") << "device_time_s,value,host_time_s\n0.0,nan,0\n0.1,nan,0.1\n";
    auto r = run_tool({"plot", d / "nan.csv", "-o", d / "p.png"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("nan.csv line 2: 'nan' is not a finite number"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(d / "p.png"), good);
    // Nothing of the attempt is left in the folder.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(d.path)) {
        files += e.path().extension() == ".png" || e.path().filename().string()[0] == '.' ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);

    // A file from Windows, CR LF line ends: plotted, and no raw CR in any message.
    std::ofstream(d / "dos.csv") << "device_time_s,value,host_time_s\r\n0.0,1,0\r\n0.1,2,0.1\r\n";
    auto dos = run_tool({"plot", d / "dos.csv", "-o", d / "dos.svg"});
    EXPECT_EQ(dos.exit_code, 0) << dos.err;
    EXPECT_NE(read_file(d / "dos.svg").find("<svg"), std::string::npos);
    std::ofstream(d / "bad.csv") << "device_time_s,value,host_time_s\r\n0.0,x\r,0\r\n";
    auto bad = run_tool({"plot", d / "bad.csv", "-o", d / "bad.svg"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("line 2: 'x\\x0d' is not a number"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.err.find('\r'), std::string::npos);
}

TEST(CaptureOutputs, APlotCopyThatCannotBeWrittenCostsOnlyThePlot)
{
    // The rows go to standard output (a pipe, which no file-size limit binds); the copy that
    // gnuplot would read is a file, which fills up.
    if (::access("/usr/bin/prlimit", X_OK) != 0) {
        GTEST_SKIP() << "no /usr/bin/prlimit";
    }
    FakeScript s;
    s.speed = 200;
    FakeBoard board(s);
    TempDir d;
    auto r = run_tool({"capture", "--port", board.port(), "--mode", "table", "--rate", "100", "--records", "1000",
                       "--plot", d / "p.png"},
                      std::chrono::seconds(30), {"/usr/bin/prlimit", "--fsize=4000", "--"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(split_lines(r.out).size(), 1001u) << "the capture stopped for the plot's sake";
    EXPECT_NE(r.err.find("no plot: its copy of the rows could not be written"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(d / "p.png"));
}
