// The core's set-up and memory: the engine's callbacks for memory-mapped regions and hooks
// (forwarding to Cpu::Impl), opening the engine and mapping flash, its alias, SRAM and the
// peripheral regions, loading an image and reset, the store watch's write hook, the
// processor's bus for DMA, and Cpu's public interface over Impl.
#include "cpu_debug.h"
#include "cpu_impl.h"
#include "sim/hex.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <stdexcept>

namespace f401emu {
namespace mm = memory_map;

namespace {

// Engine callbacks: plain functions that forward to the Impl.

// A stop asked for before a block's first instruction, from its block hook. The engine puts
// the PC back to the block's start when it leaves the block for the stop only while no
// instruction hook is set at all; with one (a breakpoint, a watchpoint's step) the PC may
// still be that of an earlier block (a jump_to() before a shortened block): the core sets it.
void stop_before_block(Cpu::Impl* s, std::uint32_t addr)
{
    if (!s->run.stop_requested || s->run.left_block || s->engine.exact_hook_on || s->debug == nullptr ||
        !s->debug->any_hook()) {
        return;
    }
    std::uint32_t* regs = s->engine.core_regs;
    if (regs == nullptr && !s->engine.core_regs_looked_for && s->engine.engine_cpu.state != nullptr) {
        // The first run, before the run loop has looked for the registers' place: found here
        // for this one write (the marks it writes into R0..R12 are put back).
        regs = engine_patches::find_core_registers(s->engine.engine_cpu, s->engine.handle());
    }
    if (regs != nullptr) {
        regs[15] = addr;
    }
}

// Every block start that plain_block_start() leaves to on_block(), out of line so that the
// common case stays a short leaf function.
// `slot`: the counted translation that called in, if one did (its charges are brought up to
// date before the budget is given again).
[[gnu::noinline]] void block_slow(Cpu::Impl* s, std::uint32_t addr, std::uint32_t size, std::uint32_t slot = 0)
{
    if (s->engine.exact_hook_on) {
        // A stop that a hook asked for and the engine dropped (a PC write in the same hook
        // makes it go on) still holds: before this block's first instruction.
        s->run.stop_at = s->run.stop_requested ? addr : 0;
        s->run.hook_block_addr = addr;
        if (s->plain_block_start(addr, size)) {
            return;
        }
    }
    s->run.in_hook = RunControl::Hook::Block;
    s->on_block(addr, size);
    s->run.in_hook = RunControl::Hook::None;
    s->update_attention();
    if (slot != 0) {
        s->counted_called_in(slot);
    }
    stop_before_block(s, addr);
    s->counted_arm();
    if (s->run.left_block) {
        s->run.left_block = false;
        engine_patches::leave_block(s->engine.engine_cpu);
    }
}

// A block counted in the translated code that calls in (counted_blocks.h).
[[gnu::noinline]] void counted_block(Cpu::Impl* s, std::uint32_t addr, std::uint32_t size, std::uint32_t slot)
{
    s->counted_block_start(addr, size, slot);
    if (!s->engine.exact_hook_on) {
        // A stop asked for since the last block start: the engine leaves before this block runs.
        if (s->run.stop_requested) {
            stop_before_block(s, addr);
            s->counted_arm();
            return;
        }
        if (s->plain_block_start(addr, size)) {
            s->counted_called_in(slot);
            s->counted_arm();
            return;
        }
    }
    block_slow(s, addr, size, slot);
}

void block_cb(void*, std::uint64_t addr, std::uint32_t size, void* user)
{
    auto* s = static_cast<Cpu::Impl*>(user);
    if (const std::uint32_t slot = size >> engine_patches::kSlotShift; slot != 0) [[likely]] {
        counted_block(s, static_cast<std::uint32_t>(addr), size & engine_patches::kSizeMask, slot);
        return;
    }
    s->counted_fold();  // a block not counted, after counted ones
    // With the exact-stop hook (no engine patches) every block goes the long way first.
    if (!s->engine.exact_hook_on && s->plain_block_start(static_cast<std::uint32_t>(addr), size)) [[likely]] {
        if (s->engine.engine_cpu.count_blocks) {
            s->counted_arm();  // counted blocks may follow (none are made while a listener is set)
        }
        return;
    }
    block_slow(s, static_cast<std::uint32_t>(addr), size);
}
std::uint64_t peripheral_read_cb(void*, std::uint64_t offset, unsigned size, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->peripheral_read(mm::kPeripheralBase + static_cast<std::uint32_t>(offset),
                                                          size);
}
void peripheral_write_cb(void*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->peripheral_write(mm::kPeripheralBase + static_cast<std::uint32_t>(offset), size,
                                                    static_cast<std::uint32_t>(value));
}
std::uint64_t ppb_read_cb(void*, std::uint64_t offset, unsigned size, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->ppb_read(mm::kPpbBase + static_cast<std::uint32_t>(offset), size);
}
void ppb_write_cb(void*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->ppb_write(mm::kPpbBase + static_cast<std::uint32_t>(offset), size,
                                             static_cast<std::uint32_t>(value));
}
std::uint64_t system_memory_read_cb(void*, std::uint64_t offset, unsigned size, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->peripheral_read(mm::kSystemMemoryBase + static_cast<std::uint32_t>(offset),
                                                          size);
}
void system_memory_write_cb(void*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->peripheral_write(mm::kSystemMemoryBase + static_cast<std::uint32_t>(offset), size,
                                                    static_cast<std::uint32_t>(value));
}
std::uint64_t option_bytes_read_cb(void*, std::uint64_t offset, unsigned size, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->peripheral_read(mm::kOptionBytesPage + static_cast<std::uint32_t>(offset),
                                                          size);
}
void option_bytes_write_cb(void*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->peripheral_write(mm::kOptionBytesPage + static_cast<std::uint32_t>(offset), size,
                                                    static_cast<std::uint32_t>(value));
}
std::uint64_t sram_alias_read_cb(void*, std::uint64_t offset, unsigned size, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->sram_alias_read(mm::kSramBitBandBase + static_cast<std::uint32_t>(offset),
                                                          size);
}
void sram_alias_write_cb(void*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->sram_alias_write(mm::kSramBitBandBase + static_cast<std::uint32_t>(offset), size,
                                                    static_cast<std::uint32_t>(value));
}
// Without the engine patches: called before every instruction; stops the engine before the
// one where a block must end (see Cpu::Impl::exact_hook).
void exact_cb(void*, std::uint64_t addr, std::uint32_t, void* user)
{
    auto* s = static_cast<Cpu::Impl*>(user);
    if (static_cast<std::uint32_t>(addr) == s->run.stop_at) {
        s->run.stop_at = 0;
        s->run.stop_requested = true;
        s->engine.stop();
    }
}
void intr_cb(void*, std::uint32_t intno, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    auto* s = static_cast<Cpu::Impl*>(user);
    s->run.in_hook = RunControl::Hook::Interrupt;
    s->on_interrupt(intno);
    s->run.in_hook = RunControl::Hook::None;
}
// The same, called from the engine's load and store helpers (engine_patches.h) with the
// absolute address of a peripheral or private peripheral bus access.
std::uint32_t direct_read(void* user, std::uint32_t addr, unsigned size)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    auto* s = static_cast<Cpu::Impl*>(user);
    return mm::in_ppb(addr) ? s->ppb_read(addr, size) : s->peripheral_read(addr, size);
}
void direct_write(void* user, std::uint32_t addr, unsigned size, std::uint32_t value)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    auto* s = static_cast<Cpu::Impl*>(user);
    if (mm::in_ppb(addr)) {
        s->ppb_write(addr, size, value);
    } else {
        s->peripheral_write(addr, size, value);
    }
}
bool invalid_cb(void*, int type, std::uint64_t addr, int size, std::int64_t, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    return static_cast<Cpu::Impl*>(user)->on_invalid_memory(type, static_cast<std::uint32_t>(addr), size);
}

void ram_write_cb(void*, int, std::uint64_t addr, int size, std::int64_t, void* user)
{
    const Cpu::Impl::EngineCall call(*static_cast<Cpu::Impl*>(user));
    static_cast<Cpu::Impl*>(user)->on_ram_write(static_cast<std::uint32_t>(addr), size);
}
}  // namespace

Cpu::Impl::Impl(Cpu& s, Scheduler& sc, MmioHandler& m)
    : self(s),
      sched(sc),
      mmio(m),
      flash(mm::kFlashSize, 0xFF),  // erased flash reads as all ones
      sram(mm::kSramSize, 0),
      nvic([this] { exc.nvic_changed(); }),
      scb(
          nvic, [this] { return exc.ipsr; },
          [this] {
              if (system_reset_request) {
                  system_reset_request();
              } else {
                  run.fail(StopReason::Halted, "the firmware requested a system reset (SCB->AIRCR SYSRESETREQ)");
              }
          }),
      systick(sched, clock.hclk, [this] { nvic.set_pending(Nvic::kSysTick); }),
      clock([this](std::uint32_t addr, std::uint32_t size) -> const std::uint8_t* { return host_ptr(addr, size); },
            [this](std::uint32_t a, std::uint32_t& v) {
                return (mm::in_flash(a) || mm::in_boot_alias(a)) && read_word(a, v);
            })
{
    [[maybe_unused]] static const bool version_checked = (engine_patches::check_engine_version(), true);
    map_memory();
    if (!engine_mode().in_use) {
        install_exact_hook();
    }
    engine_patches::engine_maps_changed();
    lines.nvic = &nvic;
    bus.s = this;
    reset();
}

Cpu::Impl::~Impl() = default;

void Cpu::Impl::map_memory()
{
    engine.map_host(mm::kFlashBase, mm::kFlashSize, false, flash.data(), "map flash");
    engine.map_host(mm::kBootAliasBase, mm::kFlashSize, false, flash.data(), "map the flash alias");
    engine.map_host(mm::kSramBase, mm::kSramSize, true, sram.data(), "map SRAM");
    engine.engine_cpu.ram_host = sram.data();
    engine.engine_cpu.ram_base = mm::kSramBase;
    engine.engine_cpu.ram_size = mm::kSramSize;
    engine.map_mmio(mm::kPeripheralBase, mm::kPeripheralSize, peripheral_read_cb, peripheral_write_cb, this,
                    "map the peripherals");
    engine.map_mmio(mm::kPpbBase, mm::kPpbSize, ppb_read_cb, ppb_write_cb, this, "map the private peripheral bus");
    // System memory goes to the board; the SRAM bit-band alias is the core's own.
    engine.map_mmio(mm::kSystemMemoryBase, mm::kSystemMemorySize, system_memory_read_cb, system_memory_write_cb, this,
                    "map system memory");
    engine.map_mmio(mm::kOptionBytesPage, mm::kOptionBytesPageSize, option_bytes_read_cb, option_bytes_write_cb, this,
                    "map the option bytes");
    engine.map_mmio(mm::kSramBitBandBase, mm::kSramBitBandSize, sram_alias_read_cb, sram_alias_write_cb, this,
                    "map the SRAM bit-band alias");
    engine.hooks.push_back(engine.hook_blocks(block_cb, this));
    counted_setup(reinterpret_cast<const void*>(&block_cb));
    engine.hooks.push_back(engine.hook_interrupts(intr_cb, this));
    engine.hooks.push_back(engine.hook_invalid_memory(invalid_cb, this));
}

void Cpu::Impl::install_exact_hook()
{
    engine.want_exact_hook = false;
    if (engine.exact_hook_on) {
        return;
    }
    // An engine that cannot stop before a given instruction cannot run the board exactly:
    // refused, not relaxed to block boundaries.
    if (!engine.hook_code(exact_cb, this, 1, 0, engine.exact_hook)) {
        throw std::runtime_error(
            "CPU engine: no instruction hook (needed to take interrupts at the exact "
            "instruction without the engine patches)");
    }
    engine.exact_hook_on = true;
    // Code translated before the hook has no call to it: drop the translations of every
    // memory code runs from (cheaper than flushing the engine's whole code buffer).
    engine.drop_translations(mm::kFlashBase, std::uint64_t{mm::kFlashBase} + mm::kFlashSize);
    engine.drop_translations(mm::kBootAliasBase, std::uint64_t{mm::kBootAliasBase} + mm::kFlashSize);
    engine.drop_translations(mm::kSramBase, std::uint64_t{mm::kSramBase} + mm::kSramSize);
}

void Cpu::Impl::serve_io_directly()
{
    engine.engine_cpu.io_read = direct_read;
    engine.engine_cpu.io_write = direct_write;
    engine.engine_cpu.io_owner = this;
    engine.engine_cpu.env = engine.core_regs;
}

// The store watch keeps one write hook for as long as it is on: hooks removed while the
// engine runs are only freed when it returns, so they must not come and go per loop pass.
void Cpu::Impl::set_write_hook(bool on)
{
    if (on == engine.write_hook_on) {
        return;
    }
    if (on) {
        engine.write_hook_on = engine.hook_memory(false, true, ram_write_cb, this, mm::kSramBase,
                                                  mm::kSramBase + mm::kSramSize - 1, engine.write_hook);
        if (engine.write_hook_on) {
            engine_patches::store_hooks_changed(engine.engine_cpu, +1);
        }
    } else {
        engine.unhook(engine.write_hook);
        engine.write_hook_on = false;
        engine_patches::store_hooks_changed(engine.engine_cpu, -1);
    }
}

// Gives a pointer only when the whole range lies inside one region, null otherwise. Four bytes at
// 0x0807FFFE are refused: offset 0x7FFFE plus 4 is 0x80002, past the flash size of 0x80000.
std::uint8_t* Cpu::Impl::host_ptr(std::uint32_t addr, std::size_t len)
{
    // Bounding the length first keeps the cast to 32 bits from truncating and the sums below from
    // wrapping.
    if (len > mm::kFlashSize) {
        return nullptr;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(len);
    if (mm::in_flash(addr) && addr - mm::kFlashBase + n <= mm::kFlashSize) {
        return flash.data() + (addr - mm::kFlashBase);
    }
    if (mm::in_boot_alias(addr) && addr + n <= mm::kFlashSize) {
        return flash.data() + addr;
    }
    if (mm::in_sram(addr) && addr - mm::kSramBase + n <= mm::kSramSize) {
        return sram.data() + (addr - mm::kSramBase);
    }
    return nullptr;
}

bool Cpu::Impl::read_word(std::uint32_t addr, std::uint32_t& v)
{
    const std::uint8_t* p = host_ptr(addr, 4);
    if (p == nullptr) {
        return false;
    }
    std::memcpy(&v, p, 4);  // the host is little-endian like the device
    return true;
}

std::uint32_t Cpu::Impl::reg(int id) const { return engine.reg(id); }

void Cpu::Impl::set_reg(int id, std::uint32_t v) { engine.set_reg(id, v); }

void Cpu::Impl::invalidate_code(std::uint32_t addr, std::size_t len)
{
    // Code changes only when an image is loaded or a debugger writes flash: forget every
    // decoded block rather than work out which ones overlap, and drop the engine's
    // translations of the range in both places flash is seen. (A full translation flush
    // would clear the engine's whole code buffer, which costs far more.)
    ++code_generation;
    clear_blocks();
    const std::uint32_t off = mm::in_flash(addr) ? addr - mm::kFlashBase : addr;
    const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{off} + len, mm::kFlashSize);
    engine.drop_translations(std::uint64_t{mm::kFlashBase} + off, std::uint64_t{mm::kFlashBase} + end);
    engine.drop_translations(std::uint64_t{mm::kBootAliasBase} + off, std::uint64_t{mm::kBootAliasBase} + end);
}

void Cpu::Impl::load(const ElfImage& img, const std::string& path)
{
    // Check every segment before touching memory, so a bad image leaves the old one intact.
    for (const LoadSegment& seg : img.segments) {
        // A 64-bit sum keeps a segment near the top of the address space from wrapping round into
        // a valid range.
        const std::uint64_t end = std::uint64_t{seg.paddr} + seg.memsz;
        const bool in_flash = mm::in_flash(seg.paddr) && end <= std::uint64_t{mm::kFlashBase} + mm::kFlashSize;
        const bool in_sram = mm::in_sram(seg.paddr) && end <= std::uint64_t{mm::kSramBase} + mm::kSramSize;
        if (!in_flash && !in_sram) {
            throw std::runtime_error(path + ": a segment at " + hex32(seg.paddr) + " (" + std::to_string(seg.memsz) +
                                     " bytes) lies outside flash (0x08000000..0x0807FFFF) and RAM "
                                     "(0x20000000..0x20017FFF); link the image for the STM32F401RE");
        }
    }
    // Flash that no segment covers reads as erased, with nothing left over from the previous
    // image.
    std::fill(flash.begin(), flash.end(), 0xFF);
    sram_image.clear();
    for (const LoadSegment& seg : img.segments) {
        if (mm::in_flash(seg.paddr)) {
            std::uint8_t* p = flash.data() + (seg.paddr - mm::kFlashBase);
            std::memcpy(p, seg.bytes.data(), seg.bytes.size());
            // The part of a segment that has a size but no bytes in the file is zero, not erased
            // flash.
            std::memset(p + seg.bytes.size(), 0, seg.memsz - seg.bytes.size());
        } else if (!seg.bytes.empty()) {
            // Kept for reset() to copy in, since the firmware overwrites SRAM as it runs. A
            // segment without bytes needs no copy because reset() zeroes SRAM first.
            sram_image.push_back(seg);
        }
    }
    symbols = SymbolTable(img.symbols);
    image_name = path;
    image_loaded = true;
    invalidate_code(mm::kFlashBase, mm::kFlashSize);
}

void Cpu::Impl::reset(bool keep_sram)
{
    if (!keep_sram) {
        std::fill(sram.begin(), sram.end(), 0);
        for (const LoadSegment& seg : sram_image) {
            std::memcpy(sram.data() + (seg.paddr - mm::kSramBase), seg.bytes.data(), seg.bytes.size());
        }
    }
    pending_reset = nullptr;
    nvic.reset();
    scb.reset();
    systick.reset();
    debug_blocks.reset();

    std::uint32_t sp = 0;
    std::uint32_t pc = 0;
    read_word(mm::kBootAliasBase, sp);
    read_word(mm::kBootAliasBase + 4, pc);
    for (int r = 0; r <= 12; ++r) {
        set_reg(kCoreRegIds[r], 0);
    }
    set_reg(engine_reg::Lr, 0xFFFFFFFF);
    // Privileged thread mode on the main stack, whatever mode and stack the reset came from
    // (the engine ignores the mask writes below from unprivileged code).
    exc.set_engine_mode(0, 0, sp & ~3u, 0, false, false);
    set_reg(engine_reg::Primask, 0);
    exc.masks_known = false;
    set_reg(engine_reg::Basepri, 0);
    set_reg(engine_reg::Faultmask, 0);
    set_reg(engine_reg::Xpsr, 0x01000000);  // Thumb state, no flags
    set_reg(engine_reg::Pc, pc | 1u);       // the engine keeps the Thumb state in bit 0
    // A reset vector without the Thumb bit faults on the first instruction.
    run.resume_pc_valid = false;
    exc.fault = {};
    if (!(pc & 1)) {
        exc.fault = PendingFault{true, FaultKind::InvalidState, 0, pc & ~1u};
    }

    exc.active_stack.clear();
    exc.ipsr = 0;
    exc.sleeping = false;
    exc.exc_return_pending = false;
    run.failed = false;
    run.failure.clear();
    clock.cycles = std::max(clock.cycles, clock.cycles_by(sched.now()));
    attention = true;
    clock.block_start = clock.cycles;
    exc.context_since = clock.cycles;
    clock.next_seq = pc & ~1u;
    clock.prev_block = 0;
    clock.cur = nullptr;
    clock.sp_reread = false;
    idle.stop();
    ++epoch;
    if (!keep_sram) {
        counted_discard();
        clock.stats = CpuStats{};
        clock.stats.msp_lowest = sp & ~3u;
    } else {
        clock.stats.msp_lowest = std::min(clock.stats.msp_lowest, sp & ~3u);
    }
    store_watch.outside = 0;
    exc.nvic_changed();
    exc.sleeping_wfe = false;
    exc.event_register = false;
    if (unalign_trap) {
        unalign_trap = false;
        clock.blocks.check_all(false);
        clear_blocks();
    }
}

// Serves a bus master other than the CPU: flash, its alias and SRAM directly, peripherals through
// the MMIO handler. The private peripheral bus belongs to the core, so an address there returns
// false.
bool Cpu::Impl::Bus::bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value)
{
    if (size != 1 && size != 2 && size != 4) {
        return false;
    }
    if (const std::uint8_t* p = s->host_ptr(addr, size)) {
        // A read of one or two bytes fills only the low end of value, so the rest must be zero
        // beforehand.
        value = 0;
        std::memcpy(&value, p, size);
        return true;
    }
    if (mm::in_peripherals(addr)) {
        return s->mmio.mmio_read(addr, size, value);
    }
    return false;
}

bool Cpu::Impl::Bus::bus_write(std::uint32_t addr, unsigned size, std::uint32_t value)
{
    if (size != 1 && size != 2 && size != 4) {
        return false;
    }
    // Tests for SRAM itself instead of using host_ptr(), which would hand out flash as well.
    if (mm::in_sram(addr) && addr - mm::kSramBase + size <= mm::kSramSize) {
        std::memcpy(s->sram.data() + (addr - mm::kSramBase), &value, size);
        ++s->epoch;
        return true;
    }
    if (mm::in_peripherals(addr)) {
        return s->mmio.mmio_write(addr, size, value);
    }
    return false;  // flash takes no bus writes
}

// ---------------------------------------------------------------------------------------

Cpu::Cpu(Scheduler& sched, MmioHandler& mmio) : impl_(std::make_unique<Impl>(*this, sched, mmio)) {}

// Defined here because unique_ptr needs the complete Impl and CpuDebug types to delete them.
Cpu::~Cpu() = default;

void Cpu::load_elf(const std::string& path)
{
    // A file that cannot be read or does not fit throws before memory or the core is touched, so
    // the previous image can still run. The reset comes after load() because it takes its vectors
    // from the new flash.
    const ElfImage img = read_elf(path);
    impl_->load(img, path);
    impl_->reset();
}

void Cpu::reset() { impl_->reset(); }
void Cpu::system_reset() { impl_->reset(true); }
void Cpu::on_system_reset_request(std::function<void()> fn) { impl_->system_reset_request = std::move(fn); }
void Cpu::stop_at_reset(bool on) { impl_->stop_at_reset = on; }

void Cpu::request_reset(std::function<void()> reset)
{
    if (!impl_->in_run && !impl_->run.running) {
        reset();
        return;
    }
    impl_->pending_reset = std::move(reset);
    if (impl_->run.running) {
        impl_->run.request_stop();
    }
}

// The reset a store or an event asked for, now that the core stands between instructions.
bool Cpu::Impl::take_pending_reset()
{
    if (!pending_reset) {
        return false;
    }
    std::function<void()> reset = std::move(pending_reset);
    pending_reset = nullptr;
    reset();
    if (stop_at_reset && debug != nullptr) {
        debug->on_reset(reg(engine_reg::Pc) & ~1u);
    }
    return true;
}

StopReason Cpu::run_until(Cycle limit) { return impl_->run_until(limit); }

void Cpu::fail(StopReason why, std::string message) { impl_->run.fail(why, std::move(message)); }

const std::string& Cpu::failure() const { return impl_->run.failure; }
// Told by the failure itself (Impl::lockup() words it), so the exception paths carry no flag.
bool Cpu::locked_up() const
{
    return impl_->run.failed && impl_->run.failed_why == StopReason::Halted &&
           impl_->run.failure.starts_with("processor lockup: ");
}

bool Cpu::asleep() const
{
    const ExceptionUnit& exc = impl_->exc;
    return exc.sleeping && exc.candidate == 0 && !(exc.sleeping_wfe && exc.event_register) && !impl_->run.failed;
}

InterruptLines& Cpu::irq_lines() { return impl_->lines; }

void Cpu::signal_event() { impl_->exc.event_register = true; }

BusMaster& Cpu::bus() { return impl_->bus; }

void Cpu::set_trace(TraceFn fn) { impl_->trace = std::move(fn); }

void Cpu::set_observer(ExecObserver* observer)
{
    Impl& s = *impl_;
    const bool had = s.observer != nullptr;
    s.observer = observer;
    // A listener takes every block start: the translations of flash are made again without
    // the counting code, which would only stand in front of each call to the core. When it
    // goes, the blocks translated from then on are counted again (the others still run
    // exactly, through the call to the core, until the engine makes them anew).
    if (had != (observer != nullptr) && s.counted.counters) {
        s.engine.engine_cpu.count_blocks = observer == nullptr;
        if (observer != nullptr) {
            s.engine.drop_translations(mm::kFlashBase, std::uint64_t{mm::kFlashBase} + mm::kFlashSize);
        }
    }
}

void Cpu::on_itm(std::function<void(const ItmPacket&)> fn) { impl_->debug_blocks.itm().on_packet(std::move(fn)); }

bool Cpu::read_mem(std::uint32_t addr, void* out, std::size_t len) const
{
    Impl& s = *impl_;
    if (const std::uint8_t* p = s.host_ptr(addr, len)) {
        std::memcpy(out, p, len);
        return true;
    }
    if (mm::in_ppb(addr) && addr % 4 == 0 && len % 4 == 0) {
        auto* dst = static_cast<std::uint8_t*>(out);
        for (std::size_t i = 0; i < len; i += 4) {
            const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
            std::uint32_t v = 0;
            const char* block = "";
            std::string what;
            const bool ok =
                a - mm::kScsBase < mm::kScsSize ? s.scs_read(a - mm::kScsBase, 4, v, s.clock.cycles, true) : false;
            if (!ok && !(DebugBlocks::holds(a) && s.debug_blocks.read(a, 4, v, s.clock.cycles, block, what))) {
                return false;
            }
            std::memcpy(dst + i, &v, 4);
        }
        return true;
    }
    return false;
}

bool Cpu::write_mem(std::uint32_t addr, const void* in, std::size_t len)
{
    Impl& s = *impl_;
    if (std::uint8_t* p = s.host_ptr(addr, len)) {
        std::memcpy(p, in, len);
        ++s.epoch;
        if (!mm::in_sram(addr)) {
            s.invalidate_code(addr, len);
        }
        return true;
    }
    if (mm::in_ppb(addr) && addr % 4 == 0 && len % 4 == 0) {
        const auto* src = static_cast<const std::uint8_t*>(in);
        for (std::size_t i = 0; i < len; i += 4) {
            const std::uint32_t a = addr + static_cast<std::uint32_t>(i);
            std::uint32_t v = 0;
            std::memcpy(&v, src + i, 4);
            const char* block = "";
            std::string what;
            const bool ok = a - mm::kScsBase < mm::kScsSize && s.scs_write(a - mm::kScsBase, 4, v, s.clock.cycles);
            if (!ok && !(DebugBlocks::holds(a) && s.debug_blocks.write(a, 4, v, s.clock.cycles, block, what, true))) {
                return false;
            }
        }
        ++s.epoch;
        return true;
    }
    return false;
}

std::uint32_t Cpu::pc() const
{
    if (impl_->run.in_access) {
        return impl_->run.access_pc;
    }
    if (impl_->run.resume_pc_valid) {
        return impl_->run.resume_pc;
    }
    return impl_->reg(engine_reg::Pc) & ~1u;
}

std::uint32_t Cpu::sp() const { return impl_->reg(engine_reg::Sp); }

std::uint32_t Cpu::core_reg(unsigned n) const
{
    if (n == 15) {
        return pc();
    }
    // Numbers above 15 read as 0.
    return n < 15 ? impl_->reg(kCoreRegIds[n]) : 0;
}

std::uint32_t Cpu::xpsr() const { return (impl_->xpsr_now() & ~0x1FFu) | static_cast<std::uint32_t>(impl_->exc.ipsr); }

bool Cpu::primask() const { return impl_->reg(engine_reg::Primask) & 1; }

std::uint32_t Cpu::ipsr() const { return static_cast<std::uint32_t>(impl_->exc.ipsr); }

std::optional<Symbol> Cpu::symbol(std::string_view name) const { return impl_->symbols.find(name); }

std::optional<Symbol> Cpu::symbol_at(std::uint32_t addr) const
{
    // Code running from the boot alias belongs to the same functions as in flash.
    if (mm::in_boot_alias(addr) && !impl_->symbols.holding(addr)) {
        // Symbols carry flash addresses, so 0x00001234 is looked up again as 0x08001234.
        return impl_->symbols.holding(addr + mm::kFlashBase);
    }
    return impl_->symbols.holding(addr);
}

const std::vector<Symbol>& Cpu::symbols() const { return impl_->symbols.all(); }

const CpuStats& Cpu::stats() const
{
    impl_->counted_settle();
    return impl_->clock.stats;
}
std::uint64_t Cpu::core_cycles() const { return impl_->clock.cycles; }

namespace {
void add_clock_use(std::vector<Cpu::ClockUse>& to, const Cpu::ClockUse& u)
{
    for (Cpu::ClockUse& r : to) {
        if (r.hz == u.hz) {
            r.time += u.time;
            r.cycles += u.cycles;
            return;
        }
    }
    to.push_back(u);
}
}  // namespace

std::vector<Cpu::ClockUse> Cpu::core_clock_use() const
{
    const CoreClock& c = impl_->clock;
    std::vector<ClockUse> out = c.rates;
    const Cycle now = std::max(c.time_of(c.cycles), c.hclk.epoch_time());
    add_clock_use(out, {c.hclk.hz(), now - c.hclk.epoch_time(), c.cycles - c.hclk.epoch_cycles()});
    return out;
}
std::uint64_t Cpu::core_hz() const { return impl_->clock.hclk.hz(); }
void Cpu::set_core_clock(std::uint64_t hz, Cycle when) { impl_->set_core_clock(hz, when); }
void Cpu::on_deep_sleep(std::function<void(Cycle when)> fn) { impl_->deep_sleep = std::move(fn); }

void Cpu::Impl::set_core_clock(std::uint64_t hz, Cycle when)
{
    if (hz == clock.hclk.hz()) {
        return;
    }
    // From the core's own time at the earliest: the cycles it has charged (the running block
    // is charged as it starts) were spent at the old rate.
    const auto& d = clock.hclk;
    const Cycle own = clock.time_of(clock.cycles);
    const Cycle at = own != kNever ? std::max(when, own) : when;
    add_clock_use(clock.rates, {d.hz(), at - d.epoch_time(), d.cycles_at(at) - d.epoch_cycles()});
    clock.hclk.set_hz(hz, at);
    // What was counted ahead in cycles of the old rate is counted again at the new one.
    clock.limit = clock.limit_time == kNever ? kNever : clock.cycle_of(clock.limit_time);
    clock.slice_end = std::min(clock.limit, clock.cycle_of(sched.next_deadline()));
    systick.clock_changed();
}

void Cpu::count_block_runs(bool on) { impl_->count_block_runs(on); }

std::vector<std::pair<std::string, std::uint64_t>> Cpu::profile() const
{
    if (impl_->counted.ran_uncounted) {
        throw std::logic_error(
            "Cpu::profile(): blocks ran counted in the translated code without their runs; call "
            "count_block_runs(true) before the run");
    }
    impl_->counted_settle();
    std::map<std::string, std::uint64_t> by_name;
    for (const Block& b : impl_->clock.blocks.all()) {
        if (b.runs == 0) {
            continue;
        }
        const auto sym = symbol_at(b.addr);
        by_name[sym ? sym->name : hex32(b.addr)] += b.runs * b.instructions;
    }
    std::vector<std::pair<std::string, std::uint64_t>> out(by_name.begin(), by_name.end());
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return out;
}

// An empty list turns the watch off and removes the need for the write hook. Each call starts the
// count again from zero.
void Cpu::watch_stores(std::vector<std::pair<std::uint32_t, std::uint32_t>> allowed_ranges)
{
    Impl& s = *impl_;
    s.store_watch.on = !allowed_ranges.empty();
    s.store_watch.allowed = std::move(allowed_ranges);
    s.store_watch.outside = 0;
    s.set_write_hook(s.store_watch.on);
}

std::uint64_t Cpu::stores_outside() const { return impl_->store_watch.outside; }

}  // namespace f401emu
