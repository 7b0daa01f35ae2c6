#include "flash_interface.h"

#include <cstdio>
#include <vector>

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
constexpr std::uint32_t kErrors = F::SR_WRPERR | F::SR_PGAERR | F::SR_PGPERR | F::SR_PGSERR;
// PSIZE: 0 x8, 1 x16, 2 x32, 3 x64 (the last needs VPP on a pin this package lacks).
constexpr unsigned kPsizeX64 = 3;
// The flash is programmed in rows of 128 bits: one access may not straddle two.
constexpr std::uint32_t kRowBytes = 16;
// With VDD from 2.7 to 3.6 V, each wait state covers 30 MHz of HCLK.
constexpr std::uint64_t kHzPerWaitState = 30'000'000;

std::string hex(std::uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(v));
    return text;
}

}  // namespace

// The key registers are write-only and read 0. The interface takes bytes, half-words and words.
const DeclaredRegister FlashInterface::kRegisters[] = {
    {.offset = ACR, .name = "ACR", .writable = kAcrWritable, .on_write = writes<&FlashInterface::write_acr>},
    {.offset = KEYR, .name = "KEYR", .on_write = writes<&FlashInterface::write_keyr>},
    {.offset = OPTKEYR, .name = "OPTKEYR", .on_write = writes<&FlashInterface::write_keyr>},
    {.offset = SR, .name = "SR", .clear_by_1 = kSrClearable, .on_write = writes<&FlashInterface::write_sr>},
    {.offset = CR,
     .name = "CR",
     .reset = kCrReset,
     .writable = kCrWritable,
     .on_write = writes<&FlashInterface::write_cr>},
    {.offset = OPTCR,
     .name = "OPTCR",
     .reset = kOptcrReset,
     .writable = kOptcrWritable,
     .on_write = writes<&FlashInterface::write_optcr>},
};

unsigned FlashInterface::sector_of(std::uint32_t addr)
{
    for (unsigned s = 0; s < kSectors; ++s) {
        if (addr - sector_base(s) < sector_size(s)) {
            return s;
        }
    }
    return kSectors;
}

Cycle FlashInterface::erase_time(std::uint32_t bytes, unsigned psize)
{
    // Typical sector erase times for x8, x16 and x32 parallelism.
    static constexpr std::uint64_t k16K[3] = {400, 300, 250};
    static constexpr std::uint64_t k64K[3] = {1200, 700, 550};
    static constexpr std::uint64_t k128K[3] = {2000, 1300, 1000};
    const unsigned p = psize < 3 ? psize : 2;
    return from_ms(bytes <= 0x4000 ? k16K[p] : bytes <= 0x10000 ? k64K[p] : k128K[p]);
}

Cycle FlashInterface::mass_erase_time(unsigned psize)
{
    static constexpr std::uint64_t kMass[3] = {8000, 5500, 4000};
    return from_ms(kMass[psize < 3 ? psize : 2]);
}

unsigned FlashInterface::wait_states_needed(std::uint64_t hclk_hz)
{
    return hclk_hz == 0 ? 0 : static_cast<unsigned>((hclk_hz - 1) / kHzPerWaitState);
}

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

FlashInterface::FlashInterface(Scheduler& sched, IrqLine irq, FlashPort port)
    : RegisterBlock("FLASH", std::span<const DeclaredRegister>(kRegisters, std::size(kRegisters))),
      sched_(sched),
      irq_(irq),
      port_(std::move(port))
{
    reset();
}

void FlashInterface::reset()
{
    // An operation in progress completes: the reset does not stop the flash's own sequencer
    // half way (what it wrote is in the memory either way).
    if (busy_ != 0) {
        sched_.cancel(busy_);
        busy_ = 0;
        end_operation();
    }
    reset_registers();
    key_ = {};
    optkey_ = {};
    update_irq();
}

void FlashInterface::hclk_changed(std::uint64_t hz)
{
    hclk_hz_ = hz;
    check_latency();
}

void FlashInterface::check_latency()
{
    const unsigned need = wait_states_needed(hclk_hz_);
    if (wait_states() < need) {
        misconfigured("ACR LATENCY = " + std::to_string(wait_states()) + " wait states at HCLK " +
                      std::to_string(hclk_hz_ / 1'000'000) + " MHz (VDD 3.3 V needs at least " + std::to_string(need) +
                      "): flash reads return wrong data");
    }
}

void FlashInterface::write_acr(std::uint32_t v, std::uint32_t mask)
{
    const std::uint32_t old = stored(ACR);
    std::uint32_t next = store(declared(ACR), v, mask);
    // A cache can be reset only while it is disabled.
    if ((old & ACR_ICEN) != 0) {
        next = ACR_ICRST.put(next, ACR_ICRST.get(old));
    }
    if ((old & ACR_DCEN) != 0) {
        next = ACR_DCRST.put(next, ACR_DCRST.get(old));
    }
    stored(ACR) = next;
    if (ACR_LATENCY.get(next) != ACR_LATENCY.get(old)) {
        check_latency();
    }
}

void FlashInterface::write_keyr(const DeclaredRegister& r, std::uint32_t v, std::uint32_t mask)
{
    // Each key is one word write; anything else is a wrong sequence: the chip answers it with
    // a bus error and the register stays locked until the next reset.
    const bool option = r.offset == OPTKEYR;
    KeyLock& lock = option ? optkey_ : key_;
    const bool was_jammed = lock.jammed;
    bool opened = false;
    if (mask != 0xFFFFFFFFu) {
        lock.jammed = true;
    } else {
        opened = option ? lock.feed(v, kOptKey1, kOptKey2) : lock.feed(v, kKey1, kKey2);
    }
    if (opened) {
        stored(option ? OPTCR : CR) &= ~(option ? OPTCR_OPTLOCK.mask() : CR_LOCK.mask());
    }
    if (lock.jammed) {
        if (bus_error_) {
            bus_error_();
        } else {
            unmodelled(std::string("the bus error of a wrong unlock sequence on ") + r.name + " (" + hex(v & mask) +
                       (was_jammed ? ", after an earlier wrong key" : "") + "): " + (option ? "OPTCR" : "CR") +
                       " stays locked until reset");
        }
    }
}

void FlashInterface::write_sr(std::uint32_t v, std::uint32_t mask)
{
    store(declared(SR), v, mask);
    update_irq();
}

void FlashInterface::write_cr(std::uint32_t v, std::uint32_t mask)
{
    // Locked, or busy with an operation: the register takes no writes.
    if ((stored(CR) & CR_LOCK) != 0 || busy()) {
        return;
    }
    const std::uint32_t now = store(declared(CR), v, mask);
    if ((now & CR_LOCK) != 0) {
        key_.step = 0;  // a new unlock sequence is needed
    }
    if ((now & CR_STRT) != 0) {
        start_erase();
    }
    if ((now & CR_PG) != 0 && !routed_) {
        unmodelled("programming by stores into flash (CR PG): the core does not pass them to the flash interface");
    }
    update_irq();
}

void FlashInterface::write_optcr(std::uint32_t v, std::uint32_t mask)
{
    if ((stored(OPTCR) & OPTCR_OPTLOCK) != 0) {
        return;
    }
    if ((store(declared(OPTCR), v, mask) & OPTCR_OPTSTRT) != 0) {
        unmodelled("option byte programming (FLASH_OPTCR OPTSTRT)");
        stored(OPTCR) &= ~OPTCR_OPTSTRT;
    }
}

void FlashInterface::error(std::uint32_t flag)
{
    std::uint32_t& sr = stored(SR);
    sr |= flag;
    // OPERR marks an operation refused for an error, and only while error interrupts are on.
    if ((stored(CR) & CR_ERRIE) != 0) {
        sr |= SR_OPERR;
    }
    update_irq();
}

void FlashInterface::start_erase()
{
    const std::uint32_t cr = stored(CR);
    const unsigned psize = CR_PSIZE.get(cr);
    if ((cr & (CR_SER | CR_MER)) == 0) {
        stored(CR) &= ~CR_STRT;  // nothing to erase
        return;
    }
    if (psize == kPsizeX64) {
        unmodelled("an erase with CR PSIZE = x64 (it needs the external VPP supply, which this package lacks)");
        stored(CR) &= ~CR_STRT;
        return;
    }
    if ((cr & CR_PG) != 0 || (stored(SR) & kErrors) != 0) {
        // A program and an erase asked for together, or an earlier error not cleared.
        stored(CR) &= ~CR_STRT;
        error(SR_PGSERR);
        return;
    }
    if ((cr & CR_MER) != 0) {
        begin_operation(mass_erase_time(psize));
        return;
    }
    const unsigned snb = CR_SNB.get(cr);
    if (snb >= kSectors) {
        misconfigured("CR SNB = " + std::to_string(snb) + " (this device has sectors 0 to 7)");
        stored(CR) &= ~CR_STRT;
        return;
    }
    begin_operation(erase_time(sector_size(snb), psize));
}

void FlashInterface::begin_operation(Cycle duration)
{
    stored(SR) |= SR_BSY;
    done_ = sched_.now() + duration;
    busy_ = sched_.post(done_, [this] {
        busy_ = 0;
        end_operation();
    });
}

void FlashInterface::erase(std::uint32_t addr, std::uint32_t bytes)
{
    const std::vector<std::uint8_t> ones(bytes, 0xFF);
    if (port_.write) {
        port_.write(addr, ones.data(), ones.size());
    }
}

// BSY ends: an erase writes the erased state (all ones) now, as the chip's memory reads it
// once the operation is over; EOP is raised while its interrupt is enabled.
void FlashInterface::end_operation()
{
    std::uint32_t& cr = stored(CR);
    if ((cr & CR_STRT) != 0) {
        if ((cr & CR_MER) != 0) {
            erase(kBase, kSize);
            touched_ = (1u << kSectors) - 1;
        } else {
            const unsigned snb = CR_SNB.get(cr);
            erase(sector_base(snb), sector_size(snb));
            touched_ |= 1u << snb;
        }
        cr &= ~CR_STRT;
        if (flash_changed_) {
            flash_changed_();
        }
    }
    stored(SR) &= ~SR_BSY;
    if ((cr & CR_EOPIE) != 0) {
        stored(SR) |= SR_EOP;
    }
    update_irq();
}

FlashInterface::Program FlashInterface::program(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    const std::uint32_t cr = stored(CR);
    if ((cr & CR_PG) == 0 || (cr & (CR_SER | CR_MER)) != 0 || (cr & CR_LOCK) != 0 || (stored(SR) & kErrors) != 0) {
        error(SR_PGSERR);
        return Program::Refused;
    }
    if (busy()) {
        unmodelled("a write to the flash while BSY (the chip's bus stalls until the operation before ends)");
        return Program::NotModelled;
    }
    const unsigned psize = CR_PSIZE.get(cr);
    if (psize == kPsizeX64) {
        unmodelled("programming with CR PSIZE = x64 (it needs the external VPP supply, which this package lacks)");
        return Program::NotModelled;
    }
    if (size != (1u << psize)) {
        error(SR_PGPERR);
        return Program::Refused;
    }
    if ((addr % kRowBytes) + size > kRowBytes || sector_of(addr) >= kSectors) {
        error(SR_PGAERR);
        return Program::Refused;
    }
    // Programming only clears bits: an erased location takes the value, a programmed one
    // keeps its zeros.
    std::uint8_t old[4] = {};
    std::uint8_t now[4] = {};
    if (port_.read) {
        port_.read(addr, old, size);
    }
    for (unsigned i = 0; i < size; ++i) {
        now[i] = static_cast<std::uint8_t>(old[i] & (value >> (8 * i)));
    }
    if (port_.write) {
        port_.write(addr, now, size);
    }
    touched_ |= 1u << sector_of(addr);
    if (flash_changed_) {
        flash_changed_();
    }
    begin_operation(kProgramTime);
    return Program::Done;
}

void FlashInterface::update_irq()
{
    const std::uint32_t sr = stored(SR);
    const std::uint32_t cr = stored(CR);
    irq_.set(((sr & SR_EOP) != 0 && (cr & CR_EOPIE) != 0) || ((sr & SR_OPERR) != 0 && (cr & CR_ERRIE) != 0));
}

}  // namespace f401emu
