#include "capture/plot.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace f401daq;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/f401daq-plot-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

bool have_gnuplot() { return std::system("command -v gnuplot >/dev/null 2>&1") == 0; }

std::string head(const fs::path& p, std::size_t n)
{
    std::ifstream in(p, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    s.resize(static_cast<std::size_t>(in.gcount()));
    return s;
}

void write_sine(const fs::path& p)
{
    std::ofstream out(p);
    out << "device_time_s,value,host_time_s\n";
    for (int i = 0; i < 100; ++i) {
        out << i * 0.01 << "," << (i * 41) % 8191 - 4095 << "," << i * 0.01 << "\n";
    }
}

}  // namespace

TEST(Plot, OutputNamesAreChecked)
{
    TempDir d;
    EXPECT_EQ(check_plot_output((d.path / "a.png").string()), PlotFormat::Png);
    EXPECT_EQ(check_plot_output((d.path / "a.SVG").string()), PlotFormat::Svg);
    EXPECT_THROW(check_plot_output((d.path / "a.jpg").string()), std::invalid_argument);
    EXPECT_THROW(check_plot_output((d.path / "a").string()), std::invalid_argument);
    // A wrong name is a wrong command line; a folder that is not there is the file system's.
    EXPECT_THROW(check_plot_output((d.path / "missing" / "a.png").string()), std::runtime_error);
    fs::create_symlink("/dev/null", d.path / "null.png");
    EXPECT_THROW(check_plot_output((d.path / "null.png").string()), std::runtime_error);
}

TEST(Plot, PngAndSvgFromGnuplot)
{
    if (!have_gnuplot()) {
        GTEST_SKIP() << "gnuplot is not installed (scripts/deps installs gnuplot-nox)";
    }
    TempDir d;
    write_sine(d.path / "t.csv");
    plot_csv((d.path / "t.csv").string(), (d.path / "t.png").string());
    EXPECT_EQ(head(d.path / "t.png", 8), "\x89PNG\r\n\x1a\n");
    plot_csv((d.path / "t.csv").string(), (d.path / "t.svg").string());
    std::string svg = head(d.path / "t.svg", 4096);
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST(Plot, FileNamesAreDataNotCommands)
{
    if (!have_gnuplot()) {
        GTEST_SKIP() << "gnuplot is not installed";
    }
    // gnuplot reads a data file named "<cmd" from a command and writes an output named "|cmd"
    // to one; quotes and backquotes would break out of a string in a script. Such names must
    // reach gnuplot as plain file names: nothing runs, and the plot lands under the odd name.
    TempDir d;
    std::string cwd = fs::current_path().string();
    fs::current_path(d.path);
    write_sine("<touch ran1.csv");
    write_sine("q'x\"`touch ran2`.csv");
    EXPECT_NO_THROW(plot_csv("<touch ran1.csv", "|touch ran3.png"));
    EXPECT_NO_THROW(plot_csv("q'x\"`touch ran2`.csv", "o'`touch ran4`\".svg"));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::exists(d.path / "|touch ran3.png"));
    EXPECT_TRUE(fs::exists(d.path / "o'`touch ran4`\".svg"));
    for (const char* ran : {"ran1.csv", "ran2", "ran3.png", "ran4"}) {
        EXPECT_FALSE(fs::exists(d.path / ran)) << ran << " was created: a file name ran as a command";
    }
}

TEST(Plot, NotACaptureIsAClearError)
{
    TempDir d;
    std::ofstream(d.path / "x.csv") << "hello\n";
    try {
        plot_csv((d.path / "x.csv").string(), (d.path / "x.png").string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("x.csv"), std::string::npos) << e.what();
    }
}
