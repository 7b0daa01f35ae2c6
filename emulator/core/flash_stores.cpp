// Stores by the processor into the main flash. The engine maps the flash read-only, so a
// store there stops it before the instruction runs, with every register as it was. The core
// then runs that one instruction with the flash writable, noting each store it makes (an STM
// or STRD makes several) and the memory before it; puts the memory back; and hands each store
// to the board's flash interface, which programs it (the erased bits the value clears) while
// CR PG is set, or flags the sequence error (SR PGSERR) and leaves the memory as it was. What
// the interface writes reaches the memory through the board, which also drops the engine's
// translations of the code there.
#include "cpu_impl.h"
#include "sim/hex.h"

#include <cstring>

namespace f401emu {
namespace mm = memory_map;

void Cpu::Impl::on_flash_write(void* engine, int type, std::uint64_t addr, int size, std::int64_t value, void* user)
{
    (void)engine;
    (void)type;
    Impl& s = *static_cast<Impl*>(user);
    FlashStep::Store st{
        static_cast<std::uint32_t>(addr), static_cast<unsigned>(size), static_cast<std::uint32_t>(value), {}};
    if (st.size > sizeof st.before) {
        st.size = sizeof st.before;
    }
    if (const std::uint8_t* p = s.host_ptr(st.addr, st.size)) {
        std::memcpy(st.before, p, st.size);
        s.flash_step.stores.push_back(st);
    }
}

void Cpu::Impl::complete_flash_store()
{
    const std::uint32_t pc = flash_step.pc;
    flash_step.stores.clear();
    Engine::Hook hook = 0;
    if (!engine.hook_memory(false, true, &Impl::on_flash_write, this, mm::kFlashBase,
                            std::uint64_t{mm::kFlashBase} + mm::kFlashSize - 1, hook)) {
        run.fail(StopReason::Halted, "the CPU engine refused a hook on the flash for the store at " + hex32(pc));
        return;
    }
    const bool opened = engine.set_writable(mm::kFlashBase, mm::kFlashSize, true);
    flash_step.active = true;
    const int err = opened ? engine.step_from(pc | 1u) : engine_err::Ok;
    flash_step.active = false;
    engine.set_writable(mm::kFlashBase, mm::kFlashSize, false);
    engine.unhook(hook);
    if (!opened || err != engine_err::Ok) {
        run.fail(StopReason::Halted, std::string("the CPU engine could not run the store into flash at ") + hex32(pc) +
                                         (opened ? std::string(": ") + Engine::error_text(err) : std::string()));
        return;
    }
    // The memory as before the instruction; then each store as the flash interface takes it.
    for (auto it = flash_step.stores.rbegin(); it != flash_step.stores.rend(); ++it) {
        std::memcpy(host_ptr(it->addr, it->size), it->before, it->size);
    }
    for (const FlashStep::Store& st : flash_step.stores) {
        begin_access(st.addr, st.size, true);
        mmio.flash_store(st.addr, st.size, st.value);
        end_access();
    }
    flash_step.stores.clear();
    ++epoch;
}

}  // namespace f401emu
