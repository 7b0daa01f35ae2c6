// f401emu --vcd as a user runs it, and the dump read by sigrok-cli's own UART decoder.
#include "subprocess.h"
#include "temp_file.h"
#include "vcd_reader.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>

namespace f401trace {
namespace {

using namespace std::chrono_literals;
using f401emu::run_to_end;
using f401emu::TempDir;

const std::string kBinary = F401EMU_BINARY;
// The environment variable wins over the path built in at compile time. It is tested first because
// constructing a std::string from the null pointer that getenv returns for an unset variable is
// undefined.
const std::string kImage = std::getenv("F401_FIRMWARE_ELF") ? std::getenv("F401_FIRMWARE_ELF") : F401_FIRMWARE_ELF;
// The line's real rate: 16 MHz / 139.
const std::string kBaud = "115108";
const std::string kSigrok = SIGROK_CLI;

class VcdRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (kBinary.empty() || !std::filesystem::exists(kBinary)) {
            GTEST_SKIP() << "f401emu is not built";
        }
        if (!std::filesystem::exists(kImage)) {
            GTEST_FAIL() << "no firmware image at " << kImage << " (F401_FIRMWARE_ELF; scripts/build makes it)";
        }
    }
    std::string script(const std::string& text)
    {
        const std::string path = dir_.file("script.txt");
        std::ofstream(path) << text;
        return path;
    }
    std::string file(const std::string& name) { return dir_.file(name); }

private:
    TempDir dir_;
};

// A file that cannot be opened gives an empty string, which parse_vcd then rejects for having no
// $enddefinitions.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The bytes sigrok-cli's UART decoder finds on one line of the dump, as its "uart-1: 4A" lines
// give them. Fails the test when sigrok-cli is not installed (scripts/deps installs it).
// downsample: the VCD reader's own option, samples at 1 GHz / N. The reader turns the dump into
// samples at its 1 ns timescale, so a 2 s dump read in full is 2e9 samples (half a minute);
// at N = 100 (10 MHz) a bit of the line is still 87 samples and the decoder finds the same
// bytes.
std::string sigrok_decode(const std::string& vcd, const std::string& options, const std::string& annotation,
                          unsigned downsample = 1)
{
    if (kSigrok.empty()) {
        ADD_FAILURE() << "sigrok-cli was not found when the build was configured (Debian package sigrok-cli; "
                         "scripts/deps installs it)";
        return {};
    }
    const auto r = run_to_end(
        {kSigrok, "-I", downsample == 1 ? std::string("vcd") : "vcd:downsample=" + std::to_string(downsample), "-i",
         vcd, "-P", "uart:" + options + ":baudrate=" + kBaud, "-A", "uart=" + annotation},
        600s);
    EXPECT_EQ(r.status, 0) << "sigrok-cli (Debian package sigrok-cli, scripts/deps installs it): " << r.err;
    std::string bytes;
    std::istringstream lines(r.out);
    std::string line;
    const std::regex data("uart-1: ([0-9A-F]{2})");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, data)) {
            bytes.push_back(static_cast<char>(std::stoi(m[1].str(), nullptr, 16)));
        } else {
            ADD_FAILURE() << "unexpected sigrok-cli output: " << line;
        }
    }
    return bytes;
}

TEST_F(VcdRun, TwoSecondsAtFiveHundredPerSecondDecodeToExactlyThePrintedRecords)
{
    const std::string vcd = file("t.vcd");
    const auto r = run_to_end({kBinary, "--speed", "max", "--stop-after", "2s", "--script",
                               script("0.1 fvz=500\\r\n0.5 start\\r\n"), "--vcd", vcd, kImage},
                              120s);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_GT(r.out.size(), 700u * 14);  // about 750 records in 1.5 s
    const VcdDump d = parse_vcd(slurp(vcd));
    EXPECT_EQ(d.timescale, "1 ns");
    EXPECT_EQ(d.end, 2'000'000'000u);
    const std::string decoded = sigrok_decode(vcd, "rx=PA2_USART2_TX", "rx-data", 100);
    const auto diff = std::mismatch(decoded.begin(), decoded.end(), r.out.begin(), r.out.end());
    EXPECT_TRUE(decoded == r.out) << "decoded " << decoded.size() << " bytes, printed " << r.out.size()
                                  << "; first difference at byte " << (diff.first - decoded.begin());
}

// Read at the dump's full 1 GHz, as a user's sigrok-cli does without options.
TEST_F(VcdRun, TheReceiveLineDecodesToTheBytesSentToTheBoard)
{
    const std::string vcd = file("rx.vcd");
    const auto r = run_to_end({kBinary, "--speed", "max", "--stop-after", "150ms", "--script",
                               script("0.02 fvz=250\\r\n0.05 adc\\r\\nstop\\n\n"), "--vcd", vcd, "--vcd-signals",
                               "PA3_USART2_RX,PA2_USART2_TX", kImage},
                              60s);
    ASSERT_EQ(r.status, 0) << r.err;
    // The script's times and real line ends are not sent; its escapes arrive as single bytes.
    // "adc\\r\\nstop\\n" therefore becomes one send with three control characters.
    EXPECT_EQ(sigrok_decode(vcd, "rx=PA3_USART2_RX", "rx-data"), "fvz=250\radc\r\nstop\n");
}

// The vectors change when the value read by the bus changes: each record's timestamp is one
// read of TIM5->CNT, and in ADC mode each value one DMA read of ADC1->DR.
TEST_F(VcdRun, VectorsFollowTheRegisterReadsOfEachRecord)
{
    const std::string vcd = file("all.vcd");
    const auto r =
        run_to_end({kBinary, "--speed", "max", "--stop-after", "400ms", "--adc", "sine:7:1.5:1.65", "--script",
                    script("0.05 fvz=100\\r\n0.1 adc\\r\n"), "--vcd", vcd, "--vcd-signals", "all", kImage},
                   60s);
    ASSERT_EQ(r.status, 0) << r.err;
    const VcdDump d = parse_vcd(slurp(vcd));
    EXPECT_EQ(d.widths.at("TIM5_CNT"), 32u);
    EXPECT_EQ(d.widths.at("ADC1_DR"), 12u);
    EXPECT_EQ(d.order.size(), 35u);  // the buses' 22 lines too
    std::vector<std::uint32_t> stamps, values;
    std::istringstream lines(r.out);
    std::string line;
    const std::regex record(" *([0-9]+)\\.([0-9]{4}), (-?[0-9]+);");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, record)) {
            stamps.push_back(static_cast<std::uint32_t>(std::stoul(m[1].str()) * 10000 + std::stoul(m[2].str())));
            values.push_back(static_cast<std::uint32_t>(std::stoul(m[3].str())));
        }
    }
    ASSERT_GT(stamps.size(), 25u);
    std::vector<std::uint32_t> cnt;
    for (const VcdChange& c : d.changes.at("TIM5_CNT")) {
        cnt.push_back(c.value);
    }
    // The first record reads 0, the start value; every later one a new count.
    std::vector<std::uint32_t> want(stamps.begin() + (stamps.front() == 0 ? 1 : 0), stamps.end());
    EXPECT_EQ(std::vector<std::uint32_t>(cnt.begin(), cnt.begin() + std::min(cnt.size(), want.size())), want);
    std::vector<std::uint32_t> dr;
    for (const VcdChange& c : d.changes.at("ADC1_DR")) {
        dr.push_back(c.value);
    }
    for (std::uint32_t v : values) {
        EXPECT_NE(std::find(dr.begin(), dr.end(), v), dr.end()) << "record value " << v << " never read from ADC1->DR";
    }
}

TEST_F(VcdRun, SignalListErrorsNameTheKnownSignals)
{
    // Status 2 stands for a bad command line, as here and in the next run; a trace file that
    // cannot be created gives 1.
    const auto bad = run_to_end({kBinary, "--vcd", file("x.vcd"), "--vcd-signals", "PA2_USART2_TX,PA6", kImage}, 30s);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("unknown signal 'PA6'"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("IRQ_SYSTICK"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("TIM5_CNT"), std::string::npos) << bad.err;
    const auto alone = run_to_end({kBinary, "--vcd-signals", "PA5", kImage}, 30s);
    EXPECT_EQ(alone.status, 2);
    EXPECT_NE(alone.err.find("--vcd-signals needs --vcd"), std::string::npos) << alone.err;
    const auto nowhere = run_to_end({kBinary, "--stop-after", "1ms", "--vcd", "/nonexistent-dir/t.vcd", kImage}, 30s);
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot create the trace '/nonexistent-dir/t.vcd'"), std::string::npos) << nowhere.err;
}

// A disk that fills up: the file size limit (as `ulimit -f` sets it) makes writes fail with
// EFBIG once the file reaches it. The trace stops with a message, the run ends with status 1,
// and the file is a valid dump up to its last complete time step.
TEST_F(VcdRun, AFullDiskStopsTheTraceAndTheRunAndLeavesAValidDump)
{
    const std::string vcd = file("full.vcd");
    const std::string report = file("report.json");
    // Ignoring XFSZ, which exec passes on to the emulator, makes a write over the limit fail with
    // EFBIG instead of killing the process. bash counts the limit in units of 1024 bytes, so 200
    // means 204,800. The first argument after the command string becomes $0, here the emulator's
    // path, and exec makes its exit status the one seen by the test.
    const std::string sh = "trap '' XFSZ; ulimit -f 200; exec \"$0\" \"$@\"";
    const auto r = run_to_end(
        {"/bin/bash", "-c", sh, kBinary, "--speed", "max", "--stop-after", "60s", "--script",
         script("0.1 fvz=500\\r\n0.2 start\\r\n"), "--vcd", vcd, "--vcd-signals", "all", "--report", report, kImage},
        120s);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write the trace '" + vcd + "': File too large"), std::string::npos) << r.err;
    const std::string text = slurp(vcd);
    EXPECT_LE(text.size(), 200u * 1024);
    // The lower bound shows that the limit was really approached, and that cutting back to a
    // complete step did not throw away most of the dump.
    EXPECT_GT(text.size(), 100u * 1024);
    const VcdDump d = parse_vcd(text);
    EXPECT_GT(d.end, 0u);
    // The message tells how far the file goes.
    char upto[64];
    // Nine decimals show whole nanoseconds, so an end of 1234567890 must appear in the message as
    // "1.234567890 s".
    std::snprintf(upto, sizeof upto, "%.9f s", static_cast<double>(d.end) * 1e-9);
    EXPECT_NE(r.err.find(std::string("every change up to ") + upto), std::string::npos) << r.err;
    std::ifstream in(report);
    const auto j = nlohmann::json::parse(in);
    EXPECT_EQ(j["stop_reason"], "trace-failed");
    EXPECT_LT(j["simulated_seconds"].get<double>(), 60.0);
}

// An earlier trace and report at the paths: a run that fails on a full disk leaves both as
// they were, the partial trace beside them (a valid dump up to where the message says) and no
// partial report; a run that completes replaces both, with the earlier file's permissions.
TEST_F(VcdRun, EarlierFilesStayUntilTheNewOnesAreComplete)
{
    namespace fs = std::filesystem;
    const std::string vcd = file("earlier.vcd");
    const std::string report = file("earlier.json");
    const std::string earlier_vcd = "$comment the earlier trace $end\n";
    const std::string earlier_report = "{\"stop_reason\": \"earlier\"}\n";
    std::ofstream(vcd) << earlier_vcd;
    std::ofstream(report) << earlier_report;
    fs::permissions(vcd, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    // A 200 KiB file size limit: the trace does not fit.
    const std::string sh = "trap '' XFSZ; ulimit -f $F401_LIMIT; exec \"$0\" \"$@\"";
    const auto limited = [&](const char* kib, std::vector<std::string> args) {
        ::setenv("F401_LIMIT", kib, 1);
        args.insert(args.begin(), {"/bin/bash", "-c", sh, kBinary, "--speed", "max"});
        args.push_back(kImage);
        return run_to_end(args, 60s);
    };
    const auto r = limited("200", {"--stop-after", "60s", "--script", script("0.1 fvz=500\\r\n0.2 start\\r\n"), "--vcd",
                                   vcd, "--vcd-signals", "all"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(slurp(vcd), earlier_vcd);
    EXPECT_NE(r.err.find("the earlier '" + vcd + "' is left as it was; '" + vcd + ".partial' holds every change up to"),
              std::string::npos)
        << r.err;
    const VcdDump d = parse_vcd(slurp(vcd + ".partial"));
    EXPECT_GT(d.end, 0u);
    char upto[64];
    std::snprintf(upto, sizeof upto, "%.9f s", static_cast<double>(d.end) * 1e-9);
    EXPECT_NE(r.err.find(std::string("every change up to ") + upto), std::string::npos) << r.err;

    // No room at all: the report cannot be written.
    const auto rr = limited("0", {"--stop-after", "10ms", "--report", report});
    EXPECT_EQ(rr.status, 1) << rr.err;
    EXPECT_EQ(slurp(report), earlier_report);
    EXPECT_NE(
        rr.err.find("cannot write the report '" + report + "': File too large (the earlier report is left as it was)"),
        std::string::npos)
        << rr.err;
    EXPECT_FALSE(fs::exists(report + ".partial"));
    ::unsetenv("F401_LIMIT");

    const auto ok =
        run_to_end({kBinary, "--speed", "max", "--stop-after", "50ms", "--vcd", vcd, "--report", report, kImage}, 60s);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_GT(parse_vcd(slurp(vcd)).end, 0u);
    EXPECT_EQ(nlohmann::json::parse(slurp(report))["stop_reason"], "stop-after");
    EXPECT_FALSE(fs::exists(vcd + ".partial"));  // the new trace took its place
    EXPECT_FALSE(fs::exists(report + ".partial"));
    EXPECT_EQ(fs::status(vcd).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

// A FIFO that nobody reads yet: the run says that it waits, and goes on once a reader comes.
TEST_F(VcdRun, AFifoWithoutAReaderIsWaitedForAndSaidSo)
{
    const std::string fifo = file("trace.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    f401emu::Subprocess p({kBinary, "--speed", "max", "--stop-after", "20ms", "--vcd", fifo, kImage});
    ASSERT_TRUE(p.wait_for([](const std::string&,
                              const std::string& err) { return err.find("waiting for a reader") != std::string::npos; },
                           10s))
        << p.err();
    EXPECT_NE(p.err().find("the trace '" + fifo + "' is a FIFO that nobody reads yet"), std::string::npos) << p.err();
    std::string text;
    {
        std::ifstream in(fifo, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text = all.str();
    }
    EXPECT_EQ(p.finish(30s), 0) << p.err();
    EXPECT_GT(parse_vcd(text).end, 0u);
}

// Paths that lead to an open file of the process or a device are written as they stand.
TEST_F(VcdRun, StdoutRedirectedToAFileAndDevNullAreWrittenDirectly)
{
    const std::string out = file("stdout.vcd");
    const auto r = run_to_end({"/bin/bash", "-c", "exec \"$0\" \"$@\" > " + out, kBinary, "--speed", "max",
                               "--stop-after", "20ms", "--vcd", "/dev/stdout", kImage},
                              60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_GT(parse_vcd(slurp(out)).end, 0u);
    EXPECT_FALSE(std::filesystem::exists(out + ".partial"));
    const auto null =
        run_to_end({kBinary, "--speed", "max", "--stop-after", "20ms", "--vcd", "/dev/null", kImage}, 60s);
    EXPECT_EQ(null.status, 0) << null.err;
}

// /dev/full can be opened, but each write to it fails with ENOSPC, so this takes the write error
// path and not the one for a file that cannot be created.
TEST_F(VcdRun, DevFullEndsTheRunWithTheReason)
{
    const auto r = run_to_end({kBinary, "--speed", "max", "--stop-after", "1s", "--vcd", "/dev/full", kImage}, 60s);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write the trace '/dev/full': No space left on device"), std::string::npos) << r.err;
}

// The bytes one of sigrok-cli's decoders finds, as its "<decoder>-1: 4A" lines give them
// (other annotation lines, as "i2c-1: Write", are left out). Fails the test when sigrok-cli
// is missing.
std::string sigrok_bytes(const std::string& vcd, const std::string& decoder, const std::string& annotation)
{
    if (kSigrok.empty()) {
        ADD_FAILURE() << "sigrok-cli was not found when the build was configured (Debian package sigrok-cli)";
        return {};
    }
    const auto r = run_to_end({kSigrok, "-I", "vcd", "-i", vcd, "-P", decoder, "-A", annotation}, 120s);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes;
    std::istringstream lines(r.out);
    std::string line;
    const std::regex data("[a-z0-9]+-1: (?:[A-Za-z ]+: )?([0-9A-F]{2})");
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, data)) {
            bytes.push_back(static_cast<char>(std::stoi(m[1].str(), nullptr, 16)));
        }
    }
    return bytes;
}

std::string hex_of(const std::string& bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

const std::string kBusExamples = BUS_EXAMPLES;

class BusVcd : public VcdRun {
protected:
    void SetUp() override
    {
        VcdRun::SetUp();
        if (!std::filesystem::exists(kBusExamples + "/sensor.elf")) {
            GTEST_SKIP() << "the bus examples are not built (arm-none-eabi-gcc)";
        }
    }
    std::string devices(const std::string& json)
    {
        const std::string path = file("devices.json");
        std::ofstream(path) << json;
        return path;
    }
};

// The docs' sensor example on I2C1: sigrok's I2C decoder reads, from the dump, the address and
// register pointer the firmware wrote and the two bytes it then read and printed.
TEST_F(BusVcd, SigrokDecodesTheI2cTransferTheFirmwareMade)
{
    const std::string vcd = file("i2c.vcd");
    const auto r =
        run_to_end({kBinary, "--speed", "max", "--stop-after", "20ms", "--device",
                    devices(R"({"type": "i2c-registers", "bus": "I2C1", "address": "0x48", "register_bits": 16,
                     "registers": {"0x00": {"value": "0x0866"}}})"),
                    "--vcd", vcd, "--vcd-signals", "I2C1_SCL,I2C1_SDA", kBusExamples + "/sensor.elf"},
                   60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 25), "sensor 0x48: 0866 21.50 C");
    const std::string writes = sigrok_bytes(vcd, "i2c:scl=I2C1_SCL:sda=I2C1_SDA", "i2c=address-write:data-write");
    const std::string reads = sigrok_bytes(vcd, "i2c:scl=I2C1_SCL:sda=I2C1_SDA", "i2c=address-read:data-read");
    // Each reading: address 0x48 and pointer 0 written, then 0x48 addressed to read 08 66.
    EXPECT_EQ(hex_of(writes.substr(0, 6)), "48 00 48 00 48 00 ");
    EXPECT_EQ(hex_of(reads.substr(0, 9)), "48 08 66 48 08 66 48 08 66 ");
}

// The docs' flash example on SPI1: the MOSI bytes sigrok's SPI decoder reads from the dump are
// the commands the firmware sent (JEDEC ID, read, write enable, the page program of its text),
// and on the second run the MISO bytes of the read are the text it printed.
TEST_F(BusVcd, SigrokDecodesTheSpiTransfersTheFirmwareMade)
{
    const std::string flash = R"({"type": "spi-nor", "bus": "SPI1", "cs": "PA4", "jedec_id": "0xEF4016",
                                  "size": 65536, "file": ")" +
                              file("flash.bin") + R"("})";
    const std::string spi = "spi:clk=SPI1_SCK:mosi=SPI1_MOSI:miso=SPI1_MISO";
    const std::string vcd1 = file("program.vcd");
    auto r = run_to_end({kBinary, "--speed", "max", "--stop-after", "20ms", "--device", devices(flash), "--vcd", vcd1,
                         "--vcd-signals", "SPI1_SCK,SPI1_MOSI,SPI1_MISO", kBusExamples + "/flash.elf"},
                        60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("erased: programming"), std::string::npos) << r.out;
    const std::string mosi = sigrok_bytes(vcd1, spi, "spi=mosi-data");
    const std::string program = std::string("\x06\x02\x00\x00\x00hello, flash") + '\0';
    EXPECT_EQ(hex_of(mosi.substr(0, 9)), "9F 00 00 00 03 00 00 00 00 ");
    EXPECT_EQ(hex_of(mosi.substr(9, program.size())), hex_of(program));
    EXPECT_EQ(hex_of(sigrok_bytes(vcd1, spi, "spi=miso-data").substr(0, 4)), "FF EF 40 16 ");

    const std::string vcd2 = file("read.vcd");
    r = run_to_end({kBinary, "--speed", "max", "--stop-after", "20ms", "--device", devices(flash), "--vcd", vcd2,
                    "--vcd-signals", "SPI1_SCK,SPI1_MOSI,SPI1_MISO", kBusExamples + "/flash.elf"},
                   60s);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("read: hello, flash"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("erased"), std::string::npos) << "the flash kept its page";
    const std::string miso = sigrok_bytes(vcd2, spi, "spi=miso-data");
    // JEDEC ID (4 bytes), the first byte read (5), then the read of the page (4 + text).
    EXPECT_EQ(miso.substr(9 + 4, 12), "hello, flash");
}

}  // namespace
}  // namespace f401trace
