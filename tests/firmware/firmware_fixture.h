#pragma once
// A fresh device and firmware after reset for every test.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "firmware_host.h"

namespace host {
inline void PrintTo(const Access& access, std::ostream* os) { *os << describe(access); }
}  // namespace host

template <typename T>
host::Access W(const T& reg, std::uint32_t value)
{
    return {&reg, true, value};
}
template <typename T>
host::Access R(const T& reg, std::uint32_t value)
{
    return {&reg, false, value};
}

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::resetFirmwareState();
        fake = std::make_unique<host::DeviceFake>();
    }
    void TearDown() override { fake.reset(); }

    // Places text and its NUL at the start of bufferRX, as the line step hands a line over.
    static void putLine(const std::string& text)
    {
        for (std::size_t i = 0; i < 64; ++i) {
            bufferRX[i] = i < text.size() ? text[i] : '\0';
        }
    }

    static std::string recordBuffer()
    {
        std::string s;
        for (std::size_t i = 0; i < 64 && bufferTX[i] != '\0'; ++i) {
            s.push_back(bufferTX[i]);
        }
        return s;
    }

    static void putRecord(const std::string& text)
    {
        for (std::size_t i = 0; i < 64; ++i) {
            bufferTX[i] = i < text.size() ? text[i] : '\0';
        }
    }

    // USART2 as init_USART2 leaves it once its first interrupt has run.
    void startSerialLine()
    {
        init_USART2();
        fake->serviceUsart();
        fake->trace.clear();
    }

    std::string sentText() const { return std::string(fake->sent.begin(), fake->sent.end()); }

    std::unique_ptr<host::DeviceFake> fake;
};
