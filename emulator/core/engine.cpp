// The engine adapter (engine.h): each of its functions is one call of the engine's API.
#include "engine.h"

#include <unicorn/unicorn.h>

#include <stdexcept>
#include <string>

namespace f401emu {

// The numbers engine.h gives are the engine's own.
static_assert(engine_reg::R0 == UC_ARM_REG_R0 && engine_reg::R12 == UC_ARM_REG_R12 &&
              UC_ARM_REG_R12 == UC_ARM_REG_R0 + 12);
static_assert(engine_reg::Sp == UC_ARM_REG_SP && engine_reg::Lr == UC_ARM_REG_LR && engine_reg::Pc == UC_ARM_REG_PC);
static_assert(engine_reg::Apsr == UC_ARM_REG_APSR && engine_reg::ApsrNzcv == UC_ARM_REG_APSR_NZCV &&
              engine_reg::ApsrG == UC_ARM_REG_APSR_G && engine_reg::Xpsr == UC_ARM_REG_XPSR &&
              engine_reg::Ipsr == UC_ARM_REG_IPSR);
static_assert(engine_reg::Msp == UC_ARM_REG_MSP && engine_reg::Psp == UC_ARM_REG_PSP &&
              engine_reg::Control == UC_ARM_REG_CONTROL && engine_reg::Primask == UC_ARM_REG_PRIMASK &&
              engine_reg::Basepri == UC_ARM_REG_BASEPRI && engine_reg::Faultmask == UC_ARM_REG_FAULTMASK);
static_assert(engine_reg::Fpscr == UC_ARM_REG_FPSCR && engine_reg::S0 == UC_ARM_REG_S0 &&
              UC_ARM_REG_S15 == UC_ARM_REG_S0 + 15 && engine_reg::D0 == UC_ARM_REG_D0 &&
              UC_ARM_REG_D15 == UC_ARM_REG_D0 + 15);
static_assert(engine_mem::Read == UC_MEM_READ && engine_mem::Write == UC_MEM_WRITE &&
              engine_mem::ReadUnmapped == UC_MEM_READ_UNMAPPED && engine_mem::WriteUnmapped == UC_MEM_WRITE_UNMAPPED &&
              engine_mem::FetchUnmapped == UC_MEM_FETCH_UNMAPPED && engine_mem::WriteProt == UC_MEM_WRITE_PROT &&
              engine_mem::ReadProt == UC_MEM_READ_PROT && engine_mem::FetchProt == UC_MEM_FETCH_PROT);
static_assert(engine_err::Ok == UC_ERR_OK && engine_err::InvalidInstruction == UC_ERR_INSN_INVALID &&
              engine_err::Exception == UC_ERR_EXCEPTION);
static_assert(sizeof(Engine::Hook) == sizeof(uc_hook));
// The callbacks are the engine's own types with the engine as an untyped pointer and the
// access kind as its number: the same in every calling convention the engine builds for.
static_assert(sizeof(uc_mem_type) == sizeof(int));

namespace {

// Never reached: the CPU only stops when the core asks it to.
constexpr std::uint64_t kNoUntil = 0xFFFFFFFE;

void check(uc_err err, const char* what)
{
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string("CPU engine: ") + what + ": " + uc_strerror(err));
    }
}

}  // namespace

Engine::Engine()
{
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    int model = UC_CPU_ARM_CORTEX_M4;
    check(uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_CPU_MODEL, 1), model), "select Cortex-M4");
}

Engine::~Engine()
{
    if (uc_ != nullptr) {
        uc_close(uc_);
        engine_patches::engine_maps_changed();
    }
}

std::uint32_t Engine::reg(int id) const
{
    std::uint32_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Engine::set_reg(int id, std::uint32_t v) { uc_reg_write(uc_, id, &v); }

std::uint64_t Engine::reg64(int id) const
{
    std::uint64_t v = 0;
    uc_reg_read(uc_, id, &v);
    return v;
}

void Engine::set_reg64(int id, std::uint64_t v) { uc_reg_write(uc_, id, &v); }

void Engine::read_regs(const int* ids, void* const* values, int n) const
{
    uc_reg_read_batch(uc_, const_cast<int*>(ids), const_cast<void**>(values), n);
}

void Engine::write_regs(const int* ids, const void* const* values, int n)
{
    uc_reg_write_batch(uc_, const_cast<int*>(ids), const_cast<void* const*>(values), n);
}

void Engine::map_host(std::uint32_t base, std::uint32_t size, bool writable, void* host, const char* what)
{
    const std::uint32_t prot = writable ? UC_PROT_ALL : UC_PROT_READ | UC_PROT_EXEC;
    check(uc_mem_map_ptr(uc_, base, size, prot, host), what);
}

void Engine::map_mmio(std::uint32_t base, std::uint32_t size, EngineMmioReadFn read, EngineMmioWriteFn write,
                      void* user, const char* what)
{
    check(uc_mmio_map(uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(read), user,
                      reinterpret_cast<uc_cb_mmio_write_t>(write), user),
          what);
}

Engine::Hook Engine::hook_blocks(EngineCodeFn fn, void* user)
{
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_BLOCK, reinterpret_cast<void*>(fn), user, 1, 0), "block hook");
    return h;
}

Engine::Hook Engine::hook_interrupts(EngineInterruptFn fn, void* user)
{
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(fn), user, 1, 0), "interrupt hook");
    return h;
}

Engine::Hook Engine::hook_invalid_memory(EngineInvalidFn fn, void* user)
{
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(fn), user, 1, 0), "invalid-access hook");
    return h;
}

bool Engine::hook_code(EngineCodeFn fn, void* user, std::uint64_t begin, std::uint64_t end, Hook& out)
{
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(fn), user, begin, end) != UC_ERR_OK) {
        return false;
    }
    out = h;
    return true;
}

bool Engine::hook_memory(bool reads, bool writes, EngineMemFn fn, void* user, std::uint64_t begin, std::uint64_t end,
                         Hook& out)
{
    const int type = (reads ? UC_HOOK_MEM_READ : 0) | (writes ? UC_HOOK_MEM_WRITE : 0);
    uc_hook h = 0;
    if (uc_hook_add(uc_, &h, type, reinterpret_cast<void*>(fn), user, begin, end) != UC_ERR_OK) {
        return false;
    }
    out = h;
    return true;
}

void Engine::unhook(Hook h) { uc_hook_del(uc_, h); }

void Engine::drop_translations(std::uint64_t begin, std::uint64_t end) { uc_ctl_remove_cache(uc_, begin, end); }

int Engine::run_from(std::uint32_t pc) { return uc_emu_start(uc_, pc, kNoUntil, 0, 0); }

int Engine::step_from(std::uint32_t pc) { return uc_emu_start(uc_, pc, kNoUntil, 0, 1); }

bool Engine::set_writable(std::uint32_t base, std::uint32_t size, bool writable)
{
    const std::uint32_t perms = UC_PROT_READ | UC_PROT_EXEC | (writable ? UC_PROT_WRITE : 0);
    return uc_mem_protect(uc_, base, size, perms) == UC_ERR_OK;
}

void Engine::stop() { uc_emu_stop(uc_); }

const char* Engine::error_text(int err) { return uc_strerror(static_cast<uc_err>(err)); }

std::shared_ptr<void> Engine::save_context() const
{
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) {
        throw std::logic_error("the engine cannot give its CPU context");
    }
    std::shared_ptr<void> out(ctx, [](void* p) { uc_context_free(static_cast<uc_context*>(p)); });
    if (uc_context_save(uc_, ctx) != UC_ERR_OK) {
        throw std::logic_error("the engine cannot save its CPU context");
    }
    return out;
}

bool Engine::restore_context(const void* context)
{
    return uc_context_restore(uc_, static_cast<uc_context*>(const_cast<void*>(context))) == UC_ERR_OK;
}

}  // namespace f401emu
