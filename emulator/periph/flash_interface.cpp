#include "flash_interface.h"

namespace f401emu {

namespace {

constexpr std::uint32_t kAcrWritable = FlashInterface::ACR_LATENCY | FlashInterface::ACR_PRFTEN |
                                       FlashInterface::ACR_ICEN | FlashInterface::ACR_DCEN |
                                       FlashInterface::ACR_ICRST | FlashInterface::ACR_DCRST;
constexpr std::uint32_t kSrClearable = FlashInterface::SR_EOP | FlashInterface::SR_OPERR | FlashInterface::SR_WRPERR |
                                       FlashInterface::SR_PGAERR | FlashInterface::SR_PGPERR |
                                       FlashInterface::SR_PGSERR | FlashInterface::SR_RDERR;
constexpr std::uint32_t kCrWritable = FlashInterface::CR_PG | FlashInterface::CR_SER | FlashInterface::CR_MER |
                                      FlashInterface::CR_SNB | FlashInterface::CR_PSIZE | FlashInterface::CR_STRT |
                                      FlashInterface::CR_EOPIE | FlashInterface::CR_ERRIE | FlashInterface::CR_LOCK;
constexpr std::uint32_t kOptcrWritable = 0x8FFFFFEF;

}  // namespace

bool FlashInterface::KeyLock::feed(std::uint32_t key, std::uint32_t first, std::uint32_t second)
{
    if (jammed) {
        return false;
    }
    if (step == 0 && key == first) {
        step = 1;
        return false;
    }
    if (step == 1 && key == second) {
        step = 0;
        return true;
    }
    jammed = true;
    return false;
}

FlashInterface::FlashInterface() : RegisterBlock("FLASH") { reset(); }

void FlashInterface::reset()
{
    acr_ = 0;
    sr_ = 0;
    cr_ = kCrReset;
    optcr_ = kOptcrReset;
    key_ = {};
    optkey_ = {};
}

bool FlashInterface::read_register(std::uint32_t offset, std::uint32_t mask, std::uint32_t& value)
{
    (void)mask;
    switch (offset) {
    case ACR: value = acr_; return true;
    case KEYR:
    case OPTKEYR: value = 0; return true;
    case SR: value = sr_; return true;
    case CR: value = cr_; return true;
    case OPTCR: value = optcr_; return true;
    default: return false;
    }
}

bool FlashInterface::write_register(std::uint32_t offset, std::uint32_t value, std::uint32_t mask)
{
    switch (offset) {
    case ACR: {
        std::uint32_t next = merge(acr_, value, mask, kAcrWritable);
        // A cache can be reset only while it is disabled.
        if ((acr_ & ACR_ICEN) != 0) {
            next = (next & ~ACR_ICRST) | (acr_ & ACR_ICRST);
        }
        if ((acr_ & ACR_DCEN) != 0) {
            next = (next & ~ACR_DCRST) | (acr_ & ACR_DCRST);
        }
        acr_ = next;
        return true;
    }
    case KEYR:
        if (mask == 0xFFFFFFFFu && key_.feed(value, kKey1, kKey2)) {
            cr_ &= ~CR_LOCK;
        } else if (mask != 0xFFFFFFFFu) {
            key_.jammed = true;
        }
        return true;
    case OPTKEYR:
        if (mask == 0xFFFFFFFFu && optkey_.feed(value, kOptKey1, kOptKey2)) {
            optcr_ &= ~OPTCR_OPTLOCK;
        } else if (mask != 0xFFFFFFFFu) {
            optkey_.jammed = true;
        }
        return true;
    case SR: sr_ &= ~(value & mask & kSrClearable); return true;
    case CR:
        if ((cr_ & CR_LOCK) != 0) {
            return true;
        }
        cr_ = merge(cr_, value, mask, kCrWritable);
        if ((cr_ & (CR_STRT | CR_PG)) != 0) {
            unmodelled("flash programming and erasing (FLASH_CR PG, SER, MER, STRT)");
            cr_ &= ~CR_STRT;
        }
        return true;
    case OPTCR:
        if ((optcr_ & OPTCR_OPTLOCK) != 0) {
            return true;
        }
        optcr_ = merge(optcr_, value, mask, kOptcrWritable);
        if ((optcr_ & OPTCR_OPTSTRT) != 0) {
            unmodelled("option byte programming (FLASH_OPTCR OPTSTRT)");
            optcr_ &= ~OPTCR_OPTSTRT;
        }
        return true;
    default: return false;
    }
}

}  // namespace f401emu
