#include "csv_reader.h"
#include "csv_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace f401daq;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/f401daq-csv-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        ::chmod(path.c_str(), 0700);
        fs::remove_all(path);
    }
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(CsvWriter, AdcRowsWithVoltsAndExactDeviceTime) {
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

TEST(CsvWriter, TableRowsHaveNoVolts) {
    TempDir d;
    auto path = (d.path / "t.csv").string();
    CsvWriter w(path, Mode::Table, 3.3);
    w.write(5, -4095, 0);
    w.commit();
    EXPECT_EQ(slurp(path), "device_time_s,value,host_time_s\n0.0005,-4095,0.000000\n");
}

TEST(CsvWriter, RowsReachThePartialFileBeforeTheEnd) {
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

TEST(CsvWriter, AbandonKeepsAnEarlierFile) {
    TempDir d;
    auto path = (d.path / "old.csv").string();
    std::ofstream(path) << "earlier capture\n";
    CsvWriter w(path, Mode::Adc, 3.3);
    w.abandon();
    EXPECT_EQ(slurp(path), "earlier capture\n");
    EXPECT_FALSE(fs::exists(path + ".partial"));
}

TEST(CsvWriter, DestructorKeepsTheRows) {
    TempDir d;
    auto path = (d.path / "kept.csv").string();
    {
        CsvWriter w(path, Mode::Adc, 3.3);
        w.write(1, 2, 3);
    }
    EXPECT_EQ(slurp(path), "device_time_s,value,volts,host_time_s\n0.0001,2,0.00161,3.000000\n");
}

TEST(CsvWriter, UnwritablePathsFailAtOnceWithTheName) {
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

TEST(CsvReader, ShapeOfACapture) {
    TempDir d;
    auto path = (d.path / "a.csv").string();
    std::ofstream(path) << "device_time_s,value,volts,host_time_s\n0.0000,1,0.001,0\n0.1000,2,0.002,0.1\n";
    auto s = read_csv_shape(path);
    EXPECT_EQ(s.rows, 2u);
    EXPECT_EQ(s.time_column, 1);
    EXPECT_EQ(s.value_column, 2);
    EXPECT_EQ(s.volts_column, 3);
}

TEST(CsvReader, RejectsWhatIsNotACapture) {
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
    };
    for (const auto& c : cases) {
        auto path = (d.path / "bad.csv").string();
        std::ofstream(path) << c.content;
        try {
            read_csv_shape(path);
            ADD_FAILURE() << "accepted: " << c.content;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(read_csv_shape((d.path / "absent.csv").string()), std::runtime_error);
}
