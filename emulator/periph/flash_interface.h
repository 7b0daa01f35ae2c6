// Embedded flash interface (FLASH, 0x40023C00): access control (wait states, prefetch,
// caches), the key-protected control register and the option control register. Programming
// and erasing the flash memory itself are not reproduced.
#pragma once

#include "register_block.h"

namespace f401emu {

class FlashInterface final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14 };

    static constexpr std::uint32_t ACR_LATENCY = 0xFu << 0;
    static constexpr std::uint32_t ACR_PRFTEN = 1u << 8;
    static constexpr std::uint32_t ACR_ICEN = 1u << 9;
    static constexpr std::uint32_t ACR_DCEN = 1u << 10;
    static constexpr std::uint32_t ACR_ICRST = 1u << 11;
    static constexpr std::uint32_t ACR_DCRST = 1u << 12;

    static constexpr std::uint32_t SR_EOP = 1u << 0;
    static constexpr std::uint32_t SR_OPERR = 1u << 1;
    static constexpr std::uint32_t SR_WRPERR = 1u << 4;
    static constexpr std::uint32_t SR_PGAERR = 1u << 5;
    static constexpr std::uint32_t SR_PGPERR = 1u << 6;
    static constexpr std::uint32_t SR_PGSERR = 1u << 7;
    static constexpr std::uint32_t SR_RDERR = 1u << 8;
    static constexpr std::uint32_t SR_BSY = 1u << 16;

    static constexpr std::uint32_t CR_PG = 1u << 0;
    static constexpr std::uint32_t CR_SER = 1u << 1;
    static constexpr std::uint32_t CR_MER = 1u << 2;
    static constexpr std::uint32_t CR_SNB = 0xFu << 3;
    static constexpr std::uint32_t CR_PSIZE = 0x3u << 8;
    static constexpr std::uint32_t CR_STRT = 1u << 16;
    static constexpr std::uint32_t CR_EOPIE = 1u << 24;
    static constexpr std::uint32_t CR_ERRIE = 1u << 25;
    static constexpr std::uint32_t CR_LOCK = 1u << 31;

    static constexpr std::uint32_t OPTCR_OPTLOCK = 1u << 0;
    static constexpr std::uint32_t OPTCR_OPTSTRT = 1u << 1;
    static constexpr std::uint32_t OPTCR_BOR_LEV = 0x3u << 2;
    static constexpr std::uint32_t OPTCR_WDG_SW = 1u << 5;
    static constexpr std::uint32_t OPTCR_nRST_STOP = 1u << 6;
    static constexpr std::uint32_t OPTCR_nRST_STDBY = 1u << 7;
    static constexpr std::uint32_t OPTCR_RDP = 0xFFu << 8;
    static constexpr std::uint32_t OPTCR_nWRP = 0xFFFu << 16;
    static constexpr std::uint32_t OPTCR_SPRMOD = 1u << 31;

    static constexpr std::uint32_t kKey1 = 0x45670123;
    static constexpr std::uint32_t kKey2 = 0xCDEF89AB;
    static constexpr std::uint32_t kOptKey1 = 0x08192A3B;
    static constexpr std::uint32_t kOptKey2 = 0x4C5D6E7F;

    static constexpr std::uint32_t kCrReset = CR_LOCK;
    static constexpr std::uint32_t kOptcrReset = 0x0FFFAAED;

    FlashInterface();

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(key_, optkey_);
    }
    unsigned wait_states() const { return stored(ACR) & ACR_LATENCY; }

protected:
    void write_register(const DeclaredRegister& r, std::uint32_t value, std::uint32_t mask) override;

private:
    // Unlock sequences: 0 waiting for the first key, 1 for the second; a wrong key locks the
    // register until the next reset.
    struct KeyLock {
        unsigned step = 0;
        bool jammed = false;
        bool feed(std::uint32_t key, std::uint32_t first, std::uint32_t second);
    };

    KeyLock key_;
    KeyLock optkey_;
};

}  // namespace f401emu
