#include "flash_store.h"

#include "periph/flash_interface.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace f401emu {

namespace {

// "F401FLASH1\n", then per sector: its number (1 byte), its size (4 bytes, little-endian),
// its bytes; then "END\n".
constexpr char kMagic[] = "F401FLASH1\n";
constexpr char kEnd[] = "END\n";

std::runtime_error bad(const std::string& path, const std::string& why)
{
    return std::runtime_error(path + ": " + why);
}

}  // namespace

FlashSectors load_flash_store(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) {
            return {};
        }
        throw bad(path, std::string("cannot read the flash store: ") + std::strerror(errno));
    }
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t magic = sizeof kMagic - 1;
    if (bytes.size() < magic || std::memcmp(bytes.data(), kMagic, magic) != 0) {
        throw bad(path, "not a flash store of f401emu (give another file to --flash-store, or remove this one)");
    }
    FlashSectors out;
    std::size_t at = magic;
    const std::size_t end_len = sizeof kEnd - 1;
    while (true) {
        if (bytes.size() - at == end_len && std::memcmp(bytes.data() + at, kEnd, end_len) == 0) {
            return out;
        }
        if (bytes.size() - at < 5) {
            throw bad(path, "the flash store is truncated");
        }
        const unsigned sector = static_cast<std::uint8_t>(bytes[at]);
        std::uint32_t size = 0;
        for (int i = 0; i < 4; ++i) {
            size |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1 + i])} << (8 * i);
        }
        at += 5;
        if (sector >= FlashInterface::kSectors || size != FlashInterface::sector_size(sector) || out.count(sector)) {
            throw bad(path, "the flash store holds a sector " + std::to_string(sector) + " of " + std::to_string(size) +
                                " bytes, which the STM32F401RE does not have");
        }
        if (bytes.size() - at < size) {
            throw bad(path, "the flash store is truncated");
        }
        out[sector].assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
}

void save_flash_store_file(const std::string& path, const FlashSectors& sectors)
{
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw bad(partial, std::string("cannot write the flash store: ") + std::strerror(errno));
        }
        out.write(kMagic, sizeof kMagic - 1);
        for (const auto& [sector, data] : sectors) {
            char head[5] = {static_cast<char>(sector)};
            const auto size = static_cast<std::uint32_t>(data.size());
            for (int i = 0; i < 4; ++i) {
                head[1 + i] = static_cast<char>(size >> (8 * i));
            }
            out.write(head, sizeof head);
            out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        }
        out.write(kEnd, sizeof kEnd - 1);
        out.flush();
        if (!out) {
            const int e = errno;
            std::remove(partial.c_str());
            throw bad(partial, std::string("cannot write the flash store: ") + std::strerror(e));
        }
    }
    if (std::rename(partial.c_str(), path.c_str()) != 0) {
        const int e = errno;
        std::remove(partial.c_str());
        throw bad(path, std::string("cannot replace the flash store: ") + std::strerror(e));
    }
}

}  // namespace f401emu
