#include "unmodelled_blocks.h"

#include "sim/hex.h"

#include <array>
#include <cstdio>

namespace f401emu {

namespace {

// clang-format off
constexpr RegisterName kSpi[] = {
    {0x00, "CR1"}, {0x04, "CR2"}, {0x08, "SR"}, {0x0C, "DR"}, {0x10, "CRCPR"}, {0x14, "RXCRCR"},
    {0x18, "TXCRCR"}, {0x1C, "I2SCFGR"}, {0x20, "I2SPR"},
};
constexpr RegisterName kSdio[] = {
    {0x00, "POWER"}, {0x04, "CLKCR"}, {0x08, "ARG"}, {0x0C, "CMD"}, {0x10, "RESPCMD"}, {0x14, "RESP1"},
    {0x18, "RESP2"}, {0x1C, "RESP3"}, {0x20, "RESP4"}, {0x24, "DTIMER"}, {0x28, "DLEN"}, {0x2C, "DCTRL"},
    {0x30, "DCOUNT"}, {0x34, "STA"}, {0x38, "ICR"}, {0x3C, "MASK"}, {0x48, "FIFOCNT"},
};
constexpr RegisterName kOtgFs[] = {
    {0x000, "GOTGCTL"}, {0x004, "GOTGINT"}, {0x008, "GAHBCFG"}, {0x00C, "GUSBCFG"}, {0x010, "GRSTCTL"},
    {0x014, "GINTSTS"}, {0x018, "GINTMSK"}, {0x01C, "GRXSTSR"}, {0x020, "GRXSTSP"}, {0x024, "GRXFSIZ"},
    {0x028, "DIEPTXF0/HNPTXFSIZ"}, {0x02C, "HNPTXSTS"}, {0x038, "GCCFG"}, {0x03C, "CID"},
    {0x100, "HPTXFSIZ"}, {0x104, "DIEPTXF1"}, {0x108, "DIEPTXF2"}, {0x10C, "DIEPTXF3"},
    {0x400, "HCFG"}, {0x404, "HFIR"}, {0x408, "HFNUM"}, {0x410, "HPTXSTS"}, {0x414, "HAINT"},
    {0x418, "HAINTMSK"}, {0x440, "HPRT"},
    {0x800, "DCFG"}, {0x804, "DCTL"}, {0x808, "DSTS"}, {0x810, "DIEPMSK"}, {0x814, "DOEPMSK"},
    {0x818, "DAINT"}, {0x81C, "DAINTMSK"}, {0x828, "DVBUSDIS"}, {0x82C, "DVBUSPULSE"},
    {0x834, "DIEPEMPMSK"}, {0xE00, "PCGCCTL"},
};
// clang-format on

std::string with_index(const char* prefix, unsigned n, const char* suffix)
{
    return std::string(prefix) + std::to_string(n) + suffix;
}

std::string sdio_fifo(std::uint32_t offset) { return offset >= 0x80 && offset < 0x100 ? "FIFO" : std::string(); }

// Host channels from 0x500, device IN endpoints from 0x900 and OUT endpoints from 0xB00, 0x20
// bytes each; the endpoint FIFOs from 0x1000, 0x1000 each.
std::string otg_register(std::uint32_t offset)
{
    static constexpr const char* kChannel[] = {"CHAR", "", "INT", "INTMSK", "TSIZ", "", "", ""};
    static constexpr const char* kIn[] = {"CTL", "", "INT", "", "TSIZ", "", "TXFSTS", ""};
    static constexpr const char* kOut[] = {"CTL", "", "INT", "", "TSIZ", "", "", ""};
    const auto pick = [](const char* prefix, std::uint32_t in, const char* const* names) {
        const char* n = names[(in % 0x20) / 4];
        return n[0] == '\0' ? std::string() : with_index(prefix, in / 0x20, n);
    };
    if (offset >= 0x500 && offset < 0x500 + 8 * 0x20) {
        return pick("HC", offset - 0x500, kChannel);
    }
    if (offset >= 0x900 && offset < 0x900 + 4 * 0x20) {
        return pick("DIEP", offset - 0x900, kIn);
    }
    if (offset >= 0xB00 && offset < 0xB00 + 4 * 0x20) {
        return pick("DOEP", offset - 0xB00, kOut);
    }
    if (offset >= 0x1000 && offset < 0x5000) {
        return with_index("DFIFO", (offset - 0x1000) / 0x1000, "");
    }
    return {};
}

// In address order. I2S2ext and I2S3ext are the full-duplex extensions of SPI2/I2S2 and
// SPI3/I2S3 (modelled as SPI; their I2S mode is refused by the SPI model).
constexpr UnmodelledBlock kBlocks[] = {
    {"I2S2ext", 0x40003400, 0x400, kSpi},
    {"I2S3ext", 0x40004000, 0x400, kSpi},
    {"SDIO", 0x40012C00, 0x400, kSdio, sdio_fifo},
    {"USB OTG FS", 0x50000000, 0x40000, kOtgFs, otg_register},
};

constexpr bool ordered()
{
    for (std::size_t i = 1; i < std::size(kBlocks); ++i) {
        if (kBlocks[i - 1].base + kBlocks[i - 1].size > kBlocks[i].base) {
            return false;
        }
    }
    return true;
}
static_assert(ordered(), "the blocks are listed in address order and do not overlap");

}  // namespace

const UnmodelledBlock* unmodelled_block_at(std::uint32_t addr)
{
    for (const UnmodelledBlock& b : kBlocks) {
        if (addr - b.base < b.size) {
            return &b;
        }
    }
    return nullptr;
}

std::string register_of(const UnmodelledBlock& b, std::uint32_t offset)
{
    const std::uint32_t word = offset & ~3u;
    for (const RegisterName& r : b.registers) {
        if (r.offset == word) {
            return r.name;
        }
    }
    if (b.repeated != nullptr) {
        std::string name = b.repeated(word);
        if (!name.empty()) {
            return name;
        }
    }
    char text[16];
    std::snprintf(text, sizeof text, "+0x%03X", static_cast<unsigned>(offset));
    return text;
}

std::string unmodelled_register_text(const UnmodelledBlock& b, std::uint32_t addr)
{
    return std::string(b.name) + " (" + hex32(b.base) + "): " + register_of(b, addr - b.base);
}

}  // namespace f401emu
