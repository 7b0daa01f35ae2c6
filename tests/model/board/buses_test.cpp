// SPI1 and I2C1 with described devices, as the buses probe image drives them: a register-map
// sensor, a 24xx EEPROM with its write cycle, an SPI NOR flash programmed, kept in its file
// and read back by a second run, SPI through DMA2, an absent address NACKed.
#include "board/board.h"
#include "board/peripheral_set.h"
#include "devices/device_file.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>

namespace f401emu::test {
namespace {

class Buses : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir =
            std::filesystem::temp_directory_path() / ("f401-buses-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string devices_file(const std::string& json)
    {
        const std::string path = (dir / "devices.json").string();
        std::ofstream(path) << json;
        return path;
    }
    void start(std::uint32_t scenario, const std::string& json)
    {
        board = std::make_unique<Board>(BoardOptions{});
        board->load_elf(std::string(BOARD_TEST_IMAGES) + "/buses.elf");
        board->poke32(board->symbol_addr("scenario"), scenario);
        DescribedDevices d;
        read_device_file(devices_file(json), d);
        board->peripherals().attach_devices(std::move(d));
    }
    std::uint32_t word(const char* name, std::uint32_t offset = 0) const
    {
        return board->peek32(board->symbol_addr(name) + offset);
    }
    void run(double seconds)
    {
        ASSERT_EQ(board->run_until(board->now() + from_seconds(seconds)), StopReason::Deadline) << board->failure();
        ASSERT_EQ(word("done"), 1u) << "a wait gave up";
        EXPECT_TRUE(board->unmodelled().empty());
        EXPECT_TRUE(board->unclaimed().empty());
    }
    std::string flash_json() const
    {
        return R"({"type": "spi-nor", "name": "flash", "bus": "SPI1", "cs": "PA4", "jedec_id": "0xEF4016",
                   "size": 1048576, "file": ")" +
               (dir / "flash.bin").string() + R"("})";
    }

    std::filesystem::path dir;
    std::unique_ptr<Board> board;
};

// RM0368 18.3.3: a register pointer write, a repeated start and a two-byte read (POS); read-only
// bits keep their value; RM0368 18.3.8: an address nobody acknowledges sets AF.
TEST_F(Buses, I2cSensorRegistersAndAnAbsentAddress)
{
    start(0, R"({"type": "i2c-registers", "name": "sensor", "bus": "I2C1", "address": "0x48",
                 "register_bits": 16,
                 "registers": {"0x00": {"source": "const:-5"},
                               "0x01": {"value": "0x6000", "read_only": "0x00FF"}}})");
    run(0.02);
    EXPECT_EQ(word("readings"), 0xFFFBu) << "-5 as the register's two's complement";
    EXPECT_EQ(word("readings", 4), 0xAB00u) << "0xABCD written; the low byte read-only";
    EXPECT_NE(word("sr1_absent") & (1u << 10), 0u) << "AF";
    EXPECT_EQ(word("sr1_absent") & (1u << 1), 0u) << "no ADDR";
}

// A 24xx32: page write, then no acknowledge during the 5 ms write cycle (polled), then the
// bytes read back sequentially.
TEST_F(Buses, I2cEepromWriteCycleAndReadBack)
{
    start(3, R"({"type": "24xx", "name": "eeprom", "bus": "I2C1", "address": "0x50", "size": 4096, "page": 32,
                 "write_ms": 5})");
    run(0.05);
    EXPECT_EQ(word("readings"), 0x77665544u);
    // Each poll is a start, the address and a stop: about 11 SCL periods of 10 us.
    const std::uint32_t polls = word("polls");
    EXPECT_GT(polls, 30u);
    EXPECT_LT(polls, 60u);
}

// The flash: JEDEC ID, sector erase and page program polled on BUSY, the data read back; the
// file written whole at the end, and a second board on the same file reads the data.
TEST_F(Buses, SpiFlashProgrammedAndReadBackAcrossRuns)
{
    start(1, flash_json());
    run(0.1);
    EXPECT_EQ(word("readings"), 0xEF4016u);
    EXPECT_GT(word("polls"), 100u) << "the 45 ms sector erase keeps BUSY set";
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ((word("readings", 4 + (i & ~3u)) >> (8 * (i & 3))) & 0xFFu, i * 0x11u) << "byte " << i;
    }
    EXPECT_TRUE(board->peripherals().save_devices().empty());
    EXPECT_EQ(std::filesystem::file_size(dir / "flash.bin"), 1048576u);
    EXPECT_FALSE(std::filesystem::exists(dir / "flash.bin.tmp"));

    start(2, flash_json());
    run(0.01);
    for (std::uint32_t i = 0; i < 16; ++i) {
        EXPECT_EQ((word("readings", 4 + (i & ~3u)) >> (8 * (i & 3))) & 0xFFu, i * 0x11u) << "second run, byte " << i;
    }
}

TEST_F(Buses, SpiThroughDma2)
{
    start(4, flash_json());
    run(0.01);
    EXPECT_EQ(word("spi_rx"), 0x1640EFFFu) << "0xFF while the command goes out, then EF 40 16";
}

TEST_F(Buses, WithoutDevicesSpiReadsThePullUpAndI2cIsNotAcknowledged)
{
    start(5, R"({"devices": []})");
    run(0.01);
    EXPECT_EQ(word("sr1_absent") & ((1u << 10) | (1u << 1)), 1u << 10) << "AF, no ADDR";
    start(2, R"({"devices": []})");
    run(0.01);
    EXPECT_EQ(word("readings", 4), 0xFFFFFFFFu);
}

// What a description may hold, and the errors that name what is wrong.
TEST(DeviceFile, ErrorsNameTheDeviceAndTheKey)
{
    const std::string path = std::filesystem::temp_directory_path() / ("f401-devfile-" + std::to_string(::getpid()));
    struct Case {
        const char* json;
        const char* says;
    };
    const Case cases[] = {
        {"{", "is not JSON"},
        {R"({"type": "thermometer", "bus": "I2C1"})", "known: i2c-registers, 24xx, spi-nor"},
        {R"({"type": "24xx", "bus": "I2C4", "size": 256})", "the board has I2C1..I2C3"},
        {R"({"type": "24xx", "bus": "I2C1", "size": 1000})", "power of two"},
        {R"({"type": "i2c-registers", "bus": "I2C1", "address": "0x80"})", "\"address\" is 128; at most 127"},
        {R"({"type": "i2c-registers", "bus": "I2C1", "address": 72, "registers": {"0x00": {"source": "sin:1"}}})",
         "'sin' is not a kind of source"},
        {R"({"type": "spi-nor", "bus": "SPI1", "cs": "PF6"})", "give a pin (PA0..PE15, PH0, PH1) or NSS"},
        {R"({"type": "spi-nor", "bus": "SPI1", "colour": "red"})", "unknown key \"colour\""},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.json;
        DescribedDevices d;
        try {
            read_device_file(path, d);
            ADD_FAILURE() << c.json << " was taken";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace f401emu::test
