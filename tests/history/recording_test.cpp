#include "history/recording.h"
#include "history/sha256.h"

#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <string>

namespace f401emu {
namespace {

TEST(Sha256, MatchesTheStandardTestVectors)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // 56 bytes: the padding needs a second block.
    EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

class TempPath {
public:
    TempPath()
    {
        char name[] = "/tmp/f401rec-XXXXXX";
        const int fd = ::mkstemp(name);
        ::close(fd);
        path_ = name;
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    void write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

private:
    std::string path_;
};

RecordingHeader header()
{
    RecordingHeader h;
    h.image_path = "/opt/images/fw one.elf";
    h.image_sha256 = std::string(64, 'a');
    h.adc = "csv:/tmp/v.csv";
    h.adc_file_sha256 = std::string(64, 'b');
    h.seed = 7;
    h.pins = {"PC13=square:50:0:3.3", "PA1=const:2"};
    h.fault = ClockFault::ClockSwitchFails;
    h.strict = false;
    return h;
}

TEST(Recording, WhatIsWrittenReadsBackTheSame)
{
    TempPath file;
    std::vector<InputEvent> events;
    events.push_back({InputEvent::Kind::Rx, 1600000, 0, 0, std::string("fvz=500\r\0\xff", 10)});
    events.push_back({InputEvent::Kind::Memory, 1700000, 0x20000010, 0, std::string("\x01\x02\x03", 3)});
    events.push_back({InputEvent::Kind::Register, 1700000, 15, 0x8000405, ""});
    events.push_back({InputEvent::Kind::Reset, 1800000, 0, 0, ""});
    events.push_back({InputEvent::Kind::Step, 1800000, 0, 0, ""});
    events.push_back({InputEvent::Kind::Button, 1900000, 0, 1, ""});
    events.push_back({InputEvent::Kind::Button, 1950000, 0, 0, ""});
    {
        RecordingWriter w(file.path(), header());
        for (const InputEvent& e : events) {
            w.add(e);
        }
        w.finish(2000000, "stop-after");
        EXPECT_FALSE(w.failed());
    }
    const Recording r = read_recording(file.path());
    EXPECT_EQ(r.header.image_path, "/opt/images/fw one.elf");
    EXPECT_EQ(r.header.image_sha256, std::string(64, 'a'));
    EXPECT_EQ(r.header.adc, "csv:/tmp/v.csv");
    EXPECT_EQ(r.header.adc_file_sha256, std::string(64, 'b'));
    EXPECT_EQ(r.header.seed, 7u);
    EXPECT_EQ(r.header.pins, (std::vector<std::string>{"PC13=square:50:0:3.3", "PA1=const:2"}));
    EXPECT_EQ(r.header.fault, ClockFault::ClockSwitchFails);
    EXPECT_FALSE(r.header.strict);
    EXPECT_EQ(r.events, events);
    EXPECT_EQ(r.reached, 2000000u);
    ASSERT_TRUE(r.ended.has_value());
    EXPECT_EQ(*r.ended, "stop-after");
}

TEST(Recording, ARunCutShortReplaysUpToItsLastMark)
{
    TempPath file;
    const std::string head = "f401emu-recording 1\nimage x.elf\nimage-sha256 " + std::string(64, 'c') +
                             "\nadc const:1\nseed 1\nfault none\nstrict yes\n";
    file.write(head + "rx 100 61\nat 16000000\nrx 16000100 6");  // killed in the middle of a line
    const Recording r = read_recording(file.path());
    EXPECT_EQ(r.reached, from_ms(1'000)) << "version 1 counts 16 MHz cycles";
    EXPECT_FALSE(r.ended.has_value());
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].bytes, "a");
}

TEST(Recording, BadFilesAreRefusedNamingTheLine)
{
    const std::string head =
        "f401emu-recording 1\nimage x.elf\nimage-sha256 " + std::string(64, 'c') + "\nadc const:1\n";
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"", "is empty"},
        {"hello\n", "not an f401emu recording"},
        {"f401emu-recording 3\n", "version '3' is not one"},
        {head + "rx 10 6g\n", "line 5: 'rx' needs its bytes in hex"},
        {head + "rx ten 61\n", "'ten' is not a cycle number"},
        {head + "rx 20 61\nrx 10 62\n", "line 6: the cycle 10 lies before"},
        {head + "end 10 signal\nrx 20 61\n", "lines after 'end'"},
        {head + "fault sometimes\n", "'fault sometimes' is not a recording line"},
        {"f401emu-recording 1\nadc const:1\n", "lacks its header"},
        // Checked against the board: GDB's 40 registers, 32-bit ones, the memories.
        {head + "reg 10 44 1\n", "line 5: 'reg' names register 44; the core has 40"},
        {head + "reg 10 9999 1\n", "line 5: 'reg' names register 9999"},
        {head + "reg 10 15 100000000\n", "wider than its 32 bits"},
        {head + "mem 10 30000000 00\n", "line 5: 'mem' writes 1 bytes at 30000000, outside"},
        {head + "mem 10 20017fff 0000\n", "outside"},
        {head + "mem 10 20000000 \n", "is not a recording line"},
        {head + std::string(300 * 1024, 'x'), "line 5: longer than 262144 bytes without a line end"},
    };
    for (const auto& c : cases) {
        TempPath file;
        file.write(c.text);
        try {
            read_recording(file.path());
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.path()), std::string::npos) << e.what();
        }
    }
}

// A recording that went through a tool writing CR LF reads as it was; inputs after the last
// mark (a run killed before the next) are replayed, not dropped.
TEST(Recording, CrLfLinesAndInputsAfterTheLastMark)
{
    TempPath file;
    file.write("f401emu-recording 1\r\nimage x.elf\r\nimage-sha256 " + std::string(64, 'c') +
               "\r\nadc const:1\r\nseed 1\r\nfault none\r\nstrict yes\r\nrx 100 61\r\nat 16000000\r\n"
               "rx 16000100 62\r\nstep 16000200\r\n");
    const Recording r = read_recording(file.path());
    EXPECT_EQ(r.header.adc, "const:1");
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[1].bytes, "b");
    EXPECT_EQ(r.events[2].kind, InputEvent::Kind::Step);
    EXPECT_EQ(r.events[1].when, hsi_cycles(16'000'100)) << "version 1 counts 16 MHz cycles";
    EXPECT_EQ(r.reached, hsi_cycles(16'000'200)) << "the replay goes as far as the last input";
}

// Not files of lines: a folder and an endless device are refused with a clear message.
TEST(Recording, AFolderOrADeviceIsRefused)
{
    const struct {
        const char* path;
        const char* says;
    } cases[] = {
        {"/tmp", "is a folder, not a file"},
        {"/dev/zero", "longer than 262144 bytes without a line end"},
    };
    for (const auto& c : cases) {
        try {
            read_recording(c.path);
            ADD_FAILURE() << "accepted " << c.path;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(Recording, AnUnwritableFileIsAClearError)
{
    try {
        RecordingWriter w("/nonexistent-dir/r.rec", header());
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot write the recording '/nonexistent-dir/r.rec'"), std::string::npos);
    }
}

}  // namespace
}  // namespace f401emu
