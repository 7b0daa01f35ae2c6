/*
 * Handles writes to the flash interface's registers: plain bits go through store(), while the two
 * key registers each drive their own unlock sequence. A completed sequence clears the lock bit in
 * CR or OPTCR, and while that bit is set, writes to the register are dropped whole. Software
 * therefore writes both keys, then the control register, and may set the lock bit again
 * afterwards. Requests to program or erase are reported, not carried out.
 */
#include "flash_interface.h"

namespace f401emu {

namespace {

using F = FlashInterface;
constexpr std::uint32_t kAcrWritable =
    F::ACR_LATENCY | F::ACR_PRFTEN | F::ACR_ICEN | F::ACR_DCEN | F::ACR_ICRST | F::ACR_DCRST;
constexpr std::uint32_t kSrClearable =
    F::SR_EOP | F::SR_OPERR | F::SR_WRPERR | F::SR_PGAERR | F::SR_PGPERR | F::SR_PGSERR | F::SR_RDERR;
constexpr std::uint32_t kCrWritable =
    F::CR_PG | F::CR_SER | F::CR_MER | F::CR_SNB | F::CR_PSIZE | F::CR_STRT | F::CR_EOPIE | F::CR_ERRIE | F::CR_LOCK;
constexpr std::uint32_t kOptcrWritable = F::OPTCR_OPTLOCK | F::OPTCR_OPTSTRT | F::OPTCR_BOR_LEV | F::OPTCR_WDG_SW |
                                         F::OPTCR_nRST_STOP | F::OPTCR_nRST_STDBY | F::OPTCR_RDP | F::OPTCR_nWRP |
                                         F::OPTCR_SPRMOD;

// The key registers are write-only and read 0.
constexpr DeclaredRegister kRegisters[] = {
    {.offset = F::ACR, .name = "ACR", .writable = kAcrWritable, .side_effects = true},
    {.offset = F::KEYR, .name = "KEYR", .side_effects = true},
    {.offset = F::OPTKEYR, .name = "OPTKEYR", .side_effects = true},
    {.offset = F::SR, .name = "SR", .clear_by_1 = kSrClearable},
    {.offset = F::CR, .name = "CR", .reset = F::kCrReset, .writable = kCrWritable, .side_effects = true},
    {.offset = F::OPTCR, .name = "OPTCR", .reset = F::kOptcrReset, .writable = kOptcrWritable, .side_effects = true},
};

}  // namespace

bool FlashInterface::KeyLock::feed(std::uint32_t key, std::uint32_t first, std::uint32_t second)
{
    // Once jammed, even the right keys are refused; reset() puts a fresh lock in place.
    if (jammed) {
        return false;
    }
    if (step == 0 && key == first) {
        step = 1;
        return false;
    }
    if (step == 1 && key == second) {
        // Back to the start, so the same lock can be opened again after software sets the lock
        // bit.
        step = 0;
        return true;
    }
    // Reached by a wrong first key, a wrong second key, or the first key sent twice.
    jammed = true;
    return false;
}

FlashInterface::FlashInterface() : RegisterBlock("FLASH", kRegisters) { reset(); }

void FlashInterface::reset()
{
    reset_registers();
    key_ = {};
    optkey_ = {};
}

void FlashInterface::write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask)
{
    switch (r.offset) {
    case ACR: {
        const std::uint32_t old = stored(ACR);
        std::uint32_t next = store(r, value, mask);
        // A cache can be reset only while it is disabled.
        if ((old & ACR_ICEN) != 0) {
            // The old ICEN decides, not the one being written: a single write that clears ICEN and
            // sets ICRST leaves ICRST as it was, and a second write is needed to set it.
            next = (next & ~ACR_ICRST) | (old & ACR_ICRST);
        }
        if ((old & ACR_DCEN) != 0) {
            next = (next & ~ACR_DCRST) | (old & ACR_DCRST);
        }
        stored(ACR) = next;
        break;
    }
    case KEYR:
    case OPTKEYR: {
        // Each key is one word write; anything else jams the sequence until reset.
        KeyLock& lock = r.offset == KEYR ? key_ : optkey_;
        // The width test comes first, so a narrower write does not reach feed(); it jams the lock
        // below instead.
        const bool opened = mask == 0xFFFFFFFFu &&
                            (r.offset == KEYR ? lock.feed(value, kKey1, kKey2) : lock.feed(value, kOptKey1, kOptKey2));
        if (mask != 0xFFFFFFFFu) {
            lock.jammed = true;
        }
        if (opened) {
            stored(r.offset == KEYR ? CR : OPTCR) &= ~(r.offset == KEYR ? CR_LOCK : OPTCR_OPTLOCK);
        }
        break;
    }
    case CR:
        if ((stored(CR) & CR_LOCK) != 0) {
            break;
        }
        if ((store(r, value, mask) & (CR_STRT | CR_PG)) != 0) {
            unmodelled("flash programming and erasing (FLASH_CR PG, SER, MER, STRT)");
            // STRT drops at once because no operation runs; PG and the other bits keep what was
            // written.
            stored(CR) &= ~CR_STRT;
        }
        break;
    case OPTCR:
        if ((stored(OPTCR) & OPTCR_OPTLOCK) != 0) {
            break;
        }
        if ((store(r, value, mask) & OPTCR_OPTSTRT) != 0) {
            unmodelled("option byte programming (FLASH_OPTCR OPTSTRT)");
            stored(OPTCR) &= ~OPTCR_OPTSTRT;
        }
        break;
    default: break;
    }
}

}  // namespace f401emu
