#pragma once
// Host register cells. Each access goes through the register bus (register_bus.h), so a
// test can see every read and write in order and give a register its device behaviour
// (write-0-to-clear flags, flags cleared by a data read). Without an observer a cell is
// plain memory. No compound assignment exists, as on the device, where each access must
// be one volatile load or store.
#include <cstdint>

namespace host {
std::uint32_t registerRead(const void* cell, unsigned width, std::uint32_t stored);
std::uint32_t registerWrite(void* cell, unsigned width, std::uint32_t stored, std::uint32_t written);
}  // namespace host

template <typename T>
struct HostRegister {
    T stored;  // the cell's content; tests may set it directly to stage a device state

    operator T() const { return static_cast<T>(host::registerRead(this, sizeof(T), stored)); }

    HostRegister& operator=(T value)
    {
        stored = static_cast<T>(host::registerWrite(this, sizeof(T), stored, value));
        return *this;
    }

    // "reg = reg" is a read and then a write, as on the bus.
    HostRegister& operator=(const HostRegister& other) { return *this = static_cast<T>(other); }
};

using RegisterWord = HostRegister<std::uint32_t>;
using RegisterByte = HostRegister<std::uint8_t>;
static_assert(sizeof(RegisterWord) == 4 && alignof(RegisterWord) == 4);
static_assert(sizeof(RegisterByte) == 1);
