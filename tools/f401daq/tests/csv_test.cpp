#include "capture/csv_reader.h"
#include "capture/csv_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

using namespace f401daq;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/f401daq-csv-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir()
    {
        ::chmod(path.c_str(), 0700);
        fs::remove_all(path);
    }
};

std::string slurp(const fs::path& p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CsvWriter, AdcRowsWithVoltsAndExactDeviceTime)
{
    TempDir d;
    auto path = (d.path / "a.csv").string();
    {
        CsvWriter w(path, Mode::Adc, 3.3);
        w.write(123456, 4095, 0.5);
        w.write(kWrapTicks + 1, 0, 1.25);
        w.commit();
    }
    EXPECT_EQ(slurp(path),
              "device_time_s,value,volts,host_time_s\n"
              "12.3456,4095,3.30000,0.500000\n"
              "3600.0001,0,0.00000,1.250000\n");
    EXPECT_FALSE(fs::exists(path + ".partial"));
}

TEST(CsvWriter, TableRowsHaveNoVolts)
{
    TempDir d;
    auto path = (d.path / "t.csv").string();
    CsvWriter w(path, Mode::Table, 3.3);
    w.write(5, -4095, 0);
    w.commit();
    EXPECT_EQ(slurp(path), "device_time_s,value,host_time_s\n0.0005,-4095,0.000000\n");
}

TEST(CsvWriter, RowsReachThePartialFileBeforeTheEnd)
{
    TempDir d;
    auto path = (d.path / "p.csv").string();
    CsvWriter w(path, Mode::Table, 3.3);
    w.write(100, 1, 0);
    w.flush();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(slurp(path + ".partial"), "device_time_s,value,host_time_s\n0.0100,1,0.000000\n");
    w.commit();
    EXPECT_TRUE(fs::exists(path));
}

TEST(CsvWriter, AbandonKeepsAnEarlierFile)
{
    TempDir d;
    auto path = (d.path / "old.csv").string();
    std::ofstream(path) << "earlier capture\n";
    CsvWriter w(path, Mode::Adc, 3.3);
    w.abandon();
    EXPECT_EQ(slurp(path), "earlier capture\n");
    EXPECT_FALSE(fs::exists(path + ".partial"));
}

TEST(CsvWriter, WithoutCommitTheRowsStayInThePartialFile)
{
    // A capture that never finished (an error nobody caught) must not pass for a whole one.
    TempDir d;
    auto path = (d.path / "kept.csv").string();
    std::ofstream(path) << "earlier capture\n";
    {
        CsvWriter w(path, Mode::Adc, 3.3);
        w.write(1, 2, 3);
    }
    EXPECT_EQ(slurp(path + ".partial"), "device_time_s,value,volts,host_time_s\n0.0001,2,0.00161,3.000000\n");
    EXPECT_EQ(slurp(path), "earlier capture\n");
}

TEST(CsvWriter, UnwritablePathsFailAtOnceWithTheName)
{
    TempDir d;
    const std::string missing = (d.path / "no-such-folder" / "x.csv").string();
    try {
        CsvWriter w(missing, Mode::Adc, 3.3);
        FAIL() << "no error for " << missing;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
    }
    try {
        CsvWriter w(d.path.string(), Mode::Adc, 3.3);
        FAIL() << "no error for a folder";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is a folder"), std::string::npos) << e.what();
    }
    if (::geteuid() != 0) {  // root writes anywhere
        fs::path ro = d.path / "ro";
        fs::create_directory(ro);
        ::chmod(ro.c_str(), 0500);
        EXPECT_THROW(CsvWriter((ro / "x.csv").string(), Mode::Adc, 3.3), std::runtime_error);
    }
}

TEST(CsvReader, ShapeOfACapture)
{
    TempDir d;
    auto path = (d.path / "a.csv").string();
    // As written here, and as a Windows program would save it (CR LF).
    for (const char* eol : {"\n", "\r\n"}) {
        std::ofstream(path) << "device_time_s,value,volts,host_time_s" << eol << "0.0000,1,0.001,0" << eol
                            << "0.1000,2,0.002,0.1" << eol;
        auto s = read_csv_shape(path);
        EXPECT_EQ(s.rows, 2u);
        EXPECT_EQ(s.time_column, 1);
        EXPECT_EQ(s.value_column, 2);
        EXPECT_EQ(s.volts_column, 3);
    }
}

TEST(CsvReader, RejectsWhatIsNotACapture)
{
    TempDir d;
    struct Case {
        const char* content;
        const char* says;
    };
    const Case cases[] = {
        {"", "empty"},
        {"a,b\n1,2\n", "no device_time_s"},
        {"device_time_s,value,host_time_s\n", "no records"},
        {"device_time_s,value,host_time_s\n0.1,2\n", "line 2"},
        {"device_time_s,value,host_time_s\n0.1,x,0\n", "'x' is not a number"},
        // gnuplot would leave a non-finite point out, or draw nothing at all.
        {"device_time_s,value,host_time_s\n0.1,1,0\n0.2,nan,0\n", "line 3: 'nan' is not a finite number"},
        {"device_time_s,value,host_time_s\n0.1,inf,0\n", "line 2: 'inf' is not a finite number"},
        {"device_time_s,value,host_time_s\n0.1,-1e999,0\n", "line 2: '-1e999' is not a finite number"},
        {"device_time_s,value,host_time_s\n0.1,0x10,0\n", "line 2: '0x10' is not a number"},
        // A stray CR inside a line is quoted escaped, never sent to the terminal as it is.
        {"device_time_s,value,host_time_s\n0.1,1\r2,0\n", "line 2: '1\\x0d2' is not a number"},
    };
    for (const auto& c : cases) {
        auto path = (d.path / "bad.csv").string();
        std::ofstream(path) << c.content;
        try {
            read_csv_shape(path);
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find('\r'), std::string::npos);
        }
    }
    EXPECT_THROW(read_csv_shape((d.path / "absent.csv").string()), std::runtime_error);
}

namespace {

// Runs `body` in a child process whose files may grow to `limit` bytes, as on a disk that
// fills up; returns what the child reported (the error text, or "no error").
std::string with_file_size_limit(rlim_t limit, const std::function<void()>& body)
{
    int pipefd[2];
    if (::pipe(pipefd) != 0) {
        return "pipe failed";
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipefd[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string said = "no error";
        try {
            body();
        } catch (const CsvWriteError& e) {
            said = e.what();
        } catch (const std::exception& e) {
            said = std::string("other error: ") + e.what();
        }
        (void)!::write(pipefd[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::string said;
    char buf[512];
    long n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) {
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said;
}

}  // namespace

TEST(CsvWriter, AFullDiskLeavesWholeRowsAndTheEarlierFile)
{
    TempDir d;
    auto path = (d.path / "full.csv").string();
    std::ofstream(path) << "earlier capture\n";
    std::string said = with_file_size_limit(1000, [&] {
        CsvWriter w(path, Mode::Adc, 3.3);
        for (int i = 0; i < 200; ++i) {
            w.write(i * 100, i, i * 0.01);
        }
        w.commit();
    });
    EXPECT_NE(said.find("writing " + path + ".partial failed: File too large"), std::string::npos) << said;
    EXPECT_EQ(slurp(path), "earlier capture\n");
    std::string partial = slurp(path + ".partial");
    ASSERT_FALSE(partial.empty());
    EXPECT_LE(partial.size(), 1000u);
    EXPECT_EQ(partial.back(), '\n') << "a row cut short";
    std::istringstream rows(partial);
    std::string line;
    std::getline(rows, line);
    EXPECT_EQ(line, "device_time_s,value,volts,host_time_s");
    while (std::getline(rows, line)) {
        EXPECT_EQ(std::count(line.begin(), line.end(), ','), 3) << line;
    }
}

// /dev/null (minor 3) or /dev/full (minor 7); as root a node of the test's own, so that a
// writer that wrongly renamed a file over it could not replace the machine's.
std::string test_device(const TempDir& d, const char* name, unsigned minor)
{
    if (::geteuid() != 0) {
        return std::string("/dev/") + name;
    }
    std::string path = (d.path / name).string();
    EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)), 0) << path;
    return path;
}

TEST(CsvWriter, AWriteErrorIsKeptAndNothingMoreIsTaken)
{
    // A full device: a character device, written in place, where every write fails with ENOSPC.
    TempDir d;
    std::string full = test_device(d, "full", 7);
    CsvWriter w(full, Mode::Table, 3.3);
    EXPECT_FALSE(w.rereadable());
    w.write(1, 1, 0);
    EXPECT_THROW(w.flush(), CsvWriteError);
    EXPECT_TRUE(w.failed());
    EXPECT_NE(w.error().find("writing " + full + " failed: No space left on device"), std::string::npos) << w.error();
    EXPECT_EQ(w.rows_written(), 0);
    EXPECT_THROW(w.write(2, 2, 0), CsvWriteError);
    EXPECT_THROW(w.commit(), CsvWriteError);
}

TEST(CsvWriter, OutputsThatAreNotFiles)
{
    TempDir d;
    // A link is followed: the target gets the rows, the link stays a link.
    fs::create_directory(d.path / "data");
    fs::create_symlink("data/real.csv", d.path / "link.csv");
    {
        CsvWriter w((d.path / "link.csv").string(), Mode::Table, 3.3);
        w.write(1, 1, 0);
        w.commit();
    }
    EXPECT_TRUE(fs::is_symlink(d.path / "link.csv"));
    EXPECT_EQ(slurp(d.path / "data" / "real.csv"), "device_time_s,value,host_time_s\n0.0001,1,0.000000\n");
    EXPECT_FALSE(fs::exists(d.path / "data" / "real.csv.partial"));

    // A character device is written in place: no .partial beside it, no file renamed over it.
    std::string null = test_device(d, "null", 3);
    {
        CsvWriter w(null, Mode::Table, 3.3);
        w.write(1, 1, 0);
        w.commit();
    }
    EXPECT_TRUE(fs::is_character_file(null));
    EXPECT_FALSE(fs::exists(null + ".partial"));

    // A FIFO is written in place for the program that reads it.
    auto fifo = d.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    int reader_fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);  // a reader, so that the open does not wait
    ASSERT_GE(reader_fd, 0);
    {
        CsvWriter w(fifo.string(), Mode::Table, 3.3);
        w.write(2, -3, 0);
        w.commit();
    }
    char buf[256];
    long n = ::read(reader_fd, buf, sizeof buf);
    got.assign(buf, static_cast<std::size_t>(std::max(0L, n)));
    ::close(reader_fd);
    EXPECT_EQ(got, "device_time_s,value,host_time_s\n0.0002,-3,0.000000\n");
    EXPECT_TRUE(fs::is_fifo(fifo));

    // Anything else is refused before a byte is written.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = (d.path / "sock").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    fs::create_symlink("loop2", d.path / "loop1");
    fs::create_symlink("loop1", d.path / "loop2");
    struct Case {
        std::string path;
        const char* says;
    };
    const Case refused[] = {
        {sock_path, "is a socket, not a file"},
        {(d.path / "loop1").string(), "too many symbolic links"},
        {(d.path / "data").string(), "is a folder"},
    };
    for (const auto& c : refused) {
        try {
            CsvWriter w(c.path, Mode::Adc, 3.3);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    ::close(sock);
}

TEST(CsvReader, ExcerptsAreEscapedAndShort)
{
    EXPECT_EQ(excerpt("plain"), "plain");
    EXPECT_EQ(excerpt(std::string("a\rb\x1b[2J\\") + '\0'), "a\\x0db\\x1b[2J\\\\\\x00");
    EXPECT_EQ(excerpt(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
}
