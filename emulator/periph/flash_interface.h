// Embedded flash interface (FLASH, 0x40023C00): access control (wait states against HCLK,
// prefetch, caches), the key-protected control register, sector and mass erase, programming
// at each parallelism (PSIZE), the error flags, BSY for the operation's duration, the end of
// operation and error interrupts, and the option control register.
//
// The flash memory itself belongs to the core (it maps the image); the interface reads and
// writes it through a FlashPort. Option byte programming is refused by name.
#pragma once

#include "register_block.h"
#include "sim/field.h"
#include "sim/time_units.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace f401emu {

// The flash memory as the interface reaches it (addresses 0x08000000 on).
struct FlashPort {
    std::function<bool(std::uint32_t addr, void* out, std::size_t len)> read;
    std::function<bool(std::uint32_t addr, const void* in, std::size_t len)> write;
};

class FlashInterface final : public RegisterBlock {
public:
    enum Reg : std::uint32_t { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, OPTCR = 0x14 };

    static constexpr Field ACR_LATENCY{0, 4};
    static constexpr Field ACR_PRFTEN = bit(8);
    static constexpr Field ACR_ICEN = bit(9);
    static constexpr Field ACR_DCEN = bit(10);
    static constexpr Field ACR_ICRST = bit(11);
    static constexpr Field ACR_DCRST = bit(12);

    static constexpr Field SR_EOP = bit(0);
    static constexpr Field SR_OPERR = bit(1);
    static constexpr Field SR_WRPERR = bit(4);
    static constexpr Field SR_PGAERR = bit(5);
    static constexpr Field SR_PGPERR = bit(6);
    static constexpr Field SR_PGSERR = bit(7);
    static constexpr Field SR_RDERR = bit(8);
    static constexpr Field SR_BSY = bit(16);

    static constexpr Field CR_PG = bit(0);
    static constexpr Field CR_SER = bit(1);
    static constexpr Field CR_MER = bit(2);
    static constexpr Field CR_SNB{3, 4};
    static constexpr Field CR_PSIZE{8, 2};
    static constexpr Field CR_STRT = bit(16);
    static constexpr Field CR_EOPIE = bit(24);
    static constexpr Field CR_ERRIE = bit(25);
    static constexpr Field CR_LOCK = bit(31);

    static constexpr Field OPTCR_OPTLOCK = bit(0);
    static constexpr Field OPTCR_OPTSTRT = bit(1);
    static constexpr Field OPTCR_BOR_LEV{2, 2};
    static constexpr Field OPTCR_WDG_SW = bit(5);
    static constexpr Field OPTCR_nRST_STOP = bit(6);
    static constexpr Field OPTCR_nRST_STDBY = bit(7);
    static constexpr Field OPTCR_RDP{8, 8};
    static constexpr Field OPTCR_nWRP{16, 12};
    static constexpr Field OPTCR_SPRMOD = bit(31);

    static constexpr std::uint32_t kKey1 = 0x45670123;
    static constexpr std::uint32_t kKey2 = 0xCDEF89AB;
    static constexpr std::uint32_t kOptKey1 = 0x08192A3B;
    static constexpr std::uint32_t kOptKey2 = 0x4C5D6E7F;

    static constexpr std::uint32_t kCrReset = CR_LOCK.mask();
    static constexpr std::uint32_t kOptcrReset = 0x0FFFAAED;

    // The STM32F401RE's main memory: 512 KiB in 8 sectors, 4 of 16 KiB, 1 of 64 KiB, 3 of 128 KiB.
    static constexpr std::uint32_t kBase = 0x08000000;
    static constexpr std::uint32_t kSize = 0x00080000;
    static constexpr unsigned kSectors = 8;
    static constexpr std::uint32_t sector_base(unsigned s)
    {
        return s < 4 ? kBase + s * 0x4000 : s == 4 ? kBase + 0x10000 : kBase + 0x20000 * (s - 4);
    }
    static constexpr std::uint32_t sector_size(unsigned s) { return s < 4 ? 0x4000 : s == 4 ? 0x10000 : 0x20000; }
    // The sector holding addr, or kSectors outside the main memory.
    static unsigned sector_of(std::uint32_t addr);

    // Durations (datasheet, typical values at 3.3 V): one program access, and an erase by
    // sector size and parallelism (x8, x16, x32).
    static constexpr Cycle kProgramTime = from_us(16);
    static Cycle erase_time(std::uint32_t bytes, unsigned psize);
    static Cycle mass_erase_time(unsigned psize);

    // The least wait states (LATENCY) the flash needs at this HCLK with VDD in 2.7..3.6 V
    // (the Nucleo's 3.3 V): one per 30 MHz.
    static unsigned wait_states_needed(std::uint64_t hclk_hz);

    FlashInterface(Scheduler& sched, IrqLine irq, FlashPort port);

    void reset() override;

    // Every field that changes as the board runs, for a snapshot (see sim/state_archive.h).
    template <class Ar>
    void state(Ar& ar)
    {
        block_state(ar);
        ar(key_, optkey_, busy_, done_, touched_, hclk_hz_);
    }
    unsigned wait_states() const { return ACR_LATENCY.get(stored(ACR)); }
    std::uint32_t debug_acr() const { return stored(ACR); }

    // HCLK changed: the latency must suit the new frequency (a fault on the chip otherwise).
    void hclk_changed(std::uint64_t hz);

    // A store by the processor into the main memory: with PG set, programs it (the value on
    // its byte lanes, `size` bytes at addr) and starts BSY. Refused: an error flag was set
    // (PGPERR, PGAERR, PGSERR: PG clear or another operation asked for) and nothing written.
    enum class Program { Done, Refused, NotModelled };
    Program program(std::uint32_t addr, unsigned size, std::uint32_t value);
    bool programming() const { return (stored(CR) & CR_PG) != 0; }
    // While an operation runs, reads of the flash stall until it ends.
    bool busy() const { return busy_ != 0; }
    Cycle busy_until() const { return done_; }
    // The sectors the firmware erased or programmed since the image was loaded (bit n: sector n).
    std::uint32_t touched_sectors() const { return touched_; }
    void forget_touched() { touched_ = 0; }

    // The core passes the processor's stores into flash to program(): without that route, a
    // program sequence (CR PG set) is refused by name, since the store could not reach it.
    void set_programming_route(bool routed) { routed_ = routed; }

    // A configuration that is a fault on the chip (a latency too small for HCLK).
    void on_misconfigured(std::function<void(const std::string&)> fn) { misconfigured_ = std::move(fn); }
    // Something was erased or programmed (the board's flash store keeps it).
    void on_flash_changed(std::function<void()> fn) { flash_changed_ = std::move(fn); }

private:
    // Unlock sequences: 0 waiting for the first key, 1 for the second; a wrong key locks the
    // register until the next reset.
    struct KeyLock {
        unsigned step = 0;
        bool jammed = false;
        // Takes one key write and returns true just for the one that completes the pair; clearing
        // the lock bit is left to the caller.
        bool feed(std::uint32_t key, std::uint32_t first, std::uint32_t second);
    };

    static const DeclaredRegister kRegisters[];

    void write_acr(std::uint32_t v, std::uint32_t mask);
    void write_keyr(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask);
    void write_cr(std::uint32_t v, std::uint32_t mask);
    void write_optcr(std::uint32_t v, std::uint32_t mask);
    void write_sr(std::uint32_t v, std::uint32_t mask);
    void start_erase();
    void erase(std::uint32_t addr, std::uint32_t bytes);
    void begin_operation(Cycle duration);
    void end_operation();
    void error(std::uint32_t flag);
    void check_latency();
    void update_irq();
    void misconfigured(const std::string& what) const
    {
        if (misconfigured_) {
            misconfigured_(what);
        }
    }

    Scheduler& sched_;
    IrqLine irq_;
    FlashPort port_;
    KeyLock key_;
    KeyLock optkey_;
    Scheduler::Id busy_ = 0;
    Cycle done_ = 0;
    std::uint32_t touched_ = 0;
    std::uint64_t hclk_hz_ = kHsiHz;
    bool routed_ = false;
    std::function<void(const std::string&)> misconfigured_;
    std::function<void()> flash_changed_;
};

}  // namespace f401emu
