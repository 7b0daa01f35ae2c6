// Counting in the translated code (translated_count.h). The engine calls the core at every
// block start: with one block hook set, it places a direct call to the hook's function in
// front of each block it translates, through its own uc_add_inline_hook. That call, with what
// the core does behind it, costs far more than the block itself in a compute loop. Defined
// here in the engine's place, uc_add_inline_hook puts in front of each block in flash, in the
// engine's own intermediate code:
//
//     budget -= charge[slot], or back_charge[slot] when the block starts at or before the
//               last one did (+ the refill when it does not start where the last one ended)
//     if budget >= 0: slot_last = slot, next = address + size, prev = address
//                     (runs[slot] += 1)                        (the block runs on)
//     else:           call the hook (address, size | slot << 16)
//
// The hook's own call is still made by the engine's function, behind the branch, with the
// same values. The block's size is known only once the block is translated: the engine itself
// writes it into the constant it made for the call, and the code generator (tcg_gen_code,
// also defined here) copies it into the constants made here before it generates the code.
//
// What this relies on, for the engine version it was read from (Unicorn 2.0.1, its
// intermediate code as of QEMU 5.0), and how each is checked where it is used:
// - the numbers of the six operations emitted directly (set_label, br, movi_i32, movi_i64,
//   ld_i64, st_i64) and sub_i64: the operations that the engine's exported generators emit
//   here (movi_i64, add_i64, movcond_i64, brcond_i64) are read back and compared with their
//   numbers from the same table;
// - an operation's layout: its number in the first byte of a word that is otherwise zero when
//   it is made, the list links after that word, the arguments after the links;
// - the four constants the engine makes for the call, as the four operations before the
//   call: their numbers and the values they hold are read back, the temporaries checked
//   against the call's arguments;
// - a label's first word: whether it is placed, and its count of references.
// When a check fails, what was emitted is taken out again and the block gets the engine's
// own call; counting is then not tried again (refuse_counting()).
#include "translated_count.h"
#include "engine_patches.h"
#include "memory_map.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#ifndef F401_ENGINE_PATCHES
#define F401_ENGINE_PATCHES 1
#endif

#if F401_ENGINE_PATCHES
#include <dlfcn.h>

namespace f401emu::engine_patches {
namespace {

// Operation numbers (the engine's table of operations) and constants of its code generator.
constexpr unsigned kSetLabel = 1;
constexpr unsigned kBr = 3;
constexpr unsigned kMoviI32 = 6;
constexpr unsigned kMoviI64 = 64;
constexpr unsigned kMovcondI64 = 66;
constexpr unsigned kLdI64 = 73;
constexpr unsigned kStI64 = 77;
constexpr unsigned kAddI64 = 78;
constexpr unsigned kSubI64 = 79;
constexpr unsigned kBrcondI64 = 103;
constexpr int kTypeI32 = 0;
constexpr int kTypeI64 = 1;
constexpr int kCondNe = 9;
constexpr int kCondGe = 3;
constexpr int kCondLeu = 12;
constexpr int kHookBlock = 1 << 3;  // the hook's type, UC_HOOK_BLOCK

// An operation: number and flags in its first word, then the list links, then its arguments.
struct Op {
    std::uint32_t head;
    std::uint32_t pad;
    Op* next;
    void** prev_link;  // the previous operation's link (its `next` field), or the list head's
    std::uintptr_t args[10];
};
static_assert(offsetof(Op, next) == 8 && offsetof(Op, args) == 24);

Op* previous(Op* op)
{
    // The engine's tail queue: the previous element is the one the link before it points back to.
    void** link = op->prev_link;
    if (link == nullptr) {
        return nullptr;
    }
    void** before = reinterpret_cast<void**>(link[1]);
    return before == nullptr ? nullptr : static_cast<Op*>(before[0]);
}

using Temp = void*;  // the engine's TCGTemp*
using EmitFn = Op* (*)(void* ctx, unsigned opc);
using NewTempFn = Temp (*)(void* ctx, int type, bool local);
using FreeTempFn = void (*)(void* ctx, Temp t);
using NewLabelFn = void* (*)(void* ctx);
using AddiFn = void (*)(void* ctx, std::uintptr_t ret, std::uintptr_t arg, std::int64_t imm);
using MovcondFn = void (*)(void* ctx, int cond, std::uintptr_t ret, std::uintptr_t c1, std::uintptr_t c2,
                           std::uintptr_t v1, std::uintptr_t v2);
using BrcondiFn = void (*)(void* ctx, int cond, std::uintptr_t arg, std::int64_t imm, void* label);
using RemoveFn = void (*)(void* ctx, Op* op);
using InlineHookFn = void (*)(void* uc, void* hook, void** args, int n);
using GenCodeFn = int (*)(void* ctx, void* tb);

template <class Fn>
Fn own(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Engine {
    EmitFn emit = own<EmitFn>("tcg_emit_op_arm");
    NewTempFn new_temp = own<NewTempFn>("tcg_temp_new_internal_arm");
    FreeTempFn free_temp = own<FreeTempFn>("tcg_temp_free_internal_arm");
    NewLabelFn new_label = own<NewLabelFn>("gen_new_label_arm");
    AddiFn addi = own<AddiFn>("tcg_gen_addi_i64_arm");
    MovcondFn movcond = own<MovcondFn>("tcg_gen_movcond_i64_arm");
    BrcondiFn brcondi = own<BrcondiFn>("tcg_gen_brcondi_i64_arm");
    RemoveFn remove = own<RemoveFn>("tcg_op_remove_arm");
    InlineHookFn inline_hook = own<InlineHookFn>("uc_add_inline_hook_arm");
    GenCodeFn gen_code = own<GenCodeFn>("tcg_gen_code_arm");
    bool complete() const
    {
        return emit && new_temp && free_temp && new_label && addi && movcond && brcondi && remove && inline_hook &&
               gen_code;
    }
};

const Engine& engine()
{
    static const Engine e;
    return e;
}

// Emits the counting code for one block; false (with nothing left emitted) when a check fails.
class Emitter {
public:
    Emitter(EngineCpu& cpu, void* ctx) : cpu_(cpu), ctx_(ctx), e_(engine()) {}
    ~Emitter()
    {
        for (int i = 0; i < temps_; ++i) {
            e_.free_temp(ctx_, temp_[i]);
        }
    }

    bool run(void* uc, void* hook, void** args);

private:
    std::uintptr_t v(Temp t) const
    {
        return reinterpret_cast<std::uintptr_t>(t) - reinterpret_cast<std::uintptr_t>(ctx_);
    }
    Temp temp(int type)
    {
        Temp t = e_.new_temp(ctx_, type, false);
        if (temps_ < kTemps) {
            temp_[temps_++] = t;
        } else {
            ok_ = false;  // more than the emission makes: taken out again
        }
        return t;
    }
    Op* op(unsigned opc, std::initializer_list<std::uintptr_t> a)
    {
        Op* o = e_.emit(ctx_, opc);
        ok_ = ok_ && o != nullptr && o->head == opc && o->next == nullptr;
        if (o != nullptr) {
            last_ = o;
            int i = 0;
            for (const std::uintptr_t x : a) {
                o->args[i++] = x;
            }
        }
        return o;
    }
    std::uintptr_t arg(Temp t) const { return reinterpret_cast<std::uintptr_t>(t); }
    Temp constant(std::uint64_t value)
    {
        Temp t = temp(kTypeI64);
        op(kMoviI64, {arg(t), static_cast<std::uintptr_t>(value)});
        return t;
    }
    // The operations an exported generator emitted after the last one seen: their numbers.
    bool emitted(std::initializer_list<unsigned> want)
    {
        Op* o = last_;
        for (const unsigned opc : want) {
            o = o != nullptr ? o->next : nullptr;
            if (o == nullptr || (o->head & 0xFF) != opc) {
                return ok_ = false;
            }
            last_ = o;
        }
        ok_ = ok_ && last_->next == nullptr;
        return ok_;
    }
    void place(void* label)
    {
        *static_cast<std::uint32_t*>(label) |= 1u;  // present
        op(kSetLabel, {reinterpret_cast<std::uintptr_t>(label)});
    }
    void remove_from(Op* first)
    {
        Op* o = first;
        while (o != nullptr) {
            Op* n = o->next;
            e_.remove(ctx_, o);
            o = n;
        }
    }

    EngineCpu& cpu_;
    void* ctx_;
    const Engine& e_;
    static constexpr int kTemps = 24;
    Temp temp_[kTemps] = {};
    int temps_ = 0;
    Op* last_ = nullptr;
    bool ok_ = true;
};

bool Emitter::run(void* uc, void* hook, void** args)
{
    auto* const counters = cpu_.counters;
    const auto base_addr = reinterpret_cast<std::uintptr_t>(counters);
    constexpr std::uintptr_t kBudget = offsetof(TranslatedCounters, budget);
    constexpr std::uintptr_t kNext = offsetof(TranslatedCounters, next);
    constexpr std::uintptr_t kSlot = offsetof(TranslatedCounters, slot);
    constexpr std::uintptr_t kPrev = offsetof(TranslatedCounters, prev);
    const std::uint32_t slot = cpu_.slots_used;
    const std::uintptr_t cost_at = offsetof(TranslatedCounters, charges) + slot * sizeof(std::int64_t);
    const std::uintptr_t back_at = offsetof(TranslatedCounters, back_charges) + slot * sizeof(std::int64_t);
    const std::uintptr_t runs_at = offsetof(TranslatedCounters, runs) + slot * sizeof(std::uint64_t);

    // The first operation, then the engine's four constants for the call before it.
    Temp base = temp(kTypeI64);
    Op* first = op(kMoviI64, {arg(base), base_addr});
    if (!ok_) {
        remove_from(first);
        return false;
    }
    Op* c[4] = {};
    Op* o = first;
    for (int i = 3; i >= 0 && o != nullptr; --i) {
        o = previous(o);
        c[i] = o;
    }
    // Made in this order: the size (32 bits), the engine, the address, the hook's data.
    const bool shapes = c[0] && c[1] && c[2] && c[3] && c[0]->head == kMoviI32 && c[1]->head == kMoviI64 &&
                        c[2]->head == kMoviI64 && c[3]->head == kMoviI64 &&
                        c[0]->args[0] == reinterpret_cast<std::uintptr_t>(args[2]) &&
                        c[1]->args[0] == reinterpret_cast<std::uintptr_t>(args[0]) &&
                        c[2]->args[0] == reinterpret_cast<std::uintptr_t>(args[1]) &&
                        c[3]->args[0] == reinterpret_cast<std::uintptr_t>(args[3]) &&
                        c[1]->args[1] == reinterpret_cast<std::uintptr_t>(uc);
    if (!shapes) {
        remove_from(first);
        return false;
    }
    const std::uint64_t pc = c[2]->args[1];
    const std::uintptr_t user = c[3]->args[1];
    if (!memory_map::in_flash(static_cast<std::uint32_t>(pc)) || pc > 0xFFFFFFFFu) {
        remove_from(first);
        return true;  // not counted: code outside flash may change under the engine
    }

    // budget -= charge (the backward one when the block starts at or before the last one did;
    // + the refill unless it follows on from the last one). The charge is chosen beside the
    // budget, so the budget's own chain from block to block is one subtraction.
    Temp next = temp(kTypeI64);
    op(kLdI64, {arg(next), arg(base), kNext});
    Temp prev = temp(kTypeI64);
    op(kLdI64, {arg(prev), arg(base), kPrev});
    Temp cost = temp(kTypeI64);
    op(kLdI64, {arg(cost), arg(base), cost_at});
    Temp back = temp(kTypeI64);
    op(kLdI64, {arg(back), arg(base), back_at});
    Temp here = constant(pc);
    e_.movcond(ctx_, kCondLeu, v(cost), v(here), v(prev), v(back), v(cost));
    emitted({kMovcondI64});
    Temp refilled = temp(kTypeI64);
    e_.addi(ctx_, v(refilled), v(cost), TranslatedCounters::kRefill);
    emitted({kMoviI64, kAddI64});
    e_.movcond(ctx_, kCondNe, v(cost), v(next), v(here), v(refilled), v(cost));
    emitted({kMovcondI64});
    Temp budget = temp(kTypeI64);
    op(kLdI64, {arg(budget), arg(base), kBudget});
    op(kSubI64, {arg(budget), arg(budget), arg(cost)});
    op(kStI64, {arg(budget), arg(base), kBudget});
    void* runs_on = e_.new_label(ctx_);
    e_.brcondi(ctx_, kCondGe, v(budget), 0, runs_on);
    emitted({kMoviI64, kBrcondI64});
    if (!ok_) {
        remove_from(first);
        return false;
    }

    // The call, with constants of its own (a branch ends the life of the engine's).
    Temp a_uc = constant(reinterpret_cast<std::uintptr_t>(uc));
    Temp a_pc = constant(pc);
    Temp a_size = temp(kTypeI32);
    Op* size_op = op(kMoviI32, {arg(a_size), 0});
    Temp a_user = constant(user);
    void* call_args[4] = {a_uc, a_pc, a_size, a_user};
    e_.inline_hook(uc, hook, call_args, 4);
    if (last_->next == nullptr) {
        ok_ = false;  // the engine made no call
    }
    while (last_ != nullptr && last_->next != nullptr) {
        last_ = last_->next;
    }
    void* done = e_.new_label(ctx_);
    *static_cast<std::uint32_t*>(done) += 1u << 16;  // referenced once, by the branch
    op(kBr, {reinterpret_cast<std::uintptr_t>(done)});

    // Runs on: slot_last = slot, next = address + size, prev = address (and runs[slot] += 1
    // while the core counts each block's runs). After a call the core has set them itself,
    // for what happened there (the block ran, or the core went elsewhere first).
    place(runs_on);
    Temp base2 = constant(base_addr);
    if (cpu_.count_runs) {
        Temp runs = temp(kTypeI64);
        op(kLdI64, {arg(runs), arg(base2), runs_at});
        e_.addi(ctx_, v(runs), v(runs), 1);
        emitted({kMoviI64, kAddI64});
        op(kStI64, {arg(runs), arg(base2), runs_at});
    }
    Temp slot_v = constant(slot);
    op(kStI64, {arg(slot_v), arg(base2), kSlot});
    Temp end = temp(kTypeI64);
    Op* end_op = op(kMoviI64, {arg(end), static_cast<std::uintptr_t>(pc)});
    op(kStI64, {arg(end), arg(base2), kNext});
    Temp start = constant(pc);
    op(kStI64, {arg(start), arg(base2), kPrev});
    place(done);
    if (!ok_) {
        remove_from(first);
        return false;
    }
    counters->charges[slot] = TranslatedCounters::kCallIn;
    counters->back_charges[slot] = TranslatedCounters::kCallIn;
    counters->runs[slot] = 0;
    cpu_.slots_used = slot + 1;
    cpu_.patch = EngineCpu::SizePatch{c[0], size_op, end_op, static_cast<std::uint32_t>(pc), slot};
    return true;
}

}  // namespace
}  // namespace f401emu::engine_patches

namespace ep = f401emu::engine_patches;

extern "C" {

// The engine's way to place the call to a single block or instruction hook in front of the
// code; for the core's block hook, the counting code with the call behind it.
__attribute__((visibility("default"))) void uc_add_inline_hook_arm(void* uc, void* hook, void** args, int n)
{
    const ep::Engine& e = ep::engine();
    ep::EngineCpu* cpu = ep::running_cpu();
    const bool ours =
        cpu != nullptr && cpu->counters != nullptr && cpu->count_blocks && cpu->codegen != nullptr && !cpu->unusable &&
        ep::counting_allowed() && n == 4 && e.complete() && cpu->slots_used < ep::TranslatedCounters::kSlots &&
        hook != nullptr && *static_cast<const int*>(hook) == ep::kHookBlock &&
        ep::find_words(hook, 64, reinterpret_cast<const std::uint32_t*>(&cpu->block_callback), sizeof(void*) / 4) !=
            nullptr;
    if (ours) {
        cpu->patch = {};
        ep::Emitter emitter(*cpu, cpu->codegen);
        if (emitter.run(uc, hook, args)) {
            if (cpu->patch.size_from == nullptr) {
                e.inline_hook(uc, hook, args, n);  // a block outside flash: the engine's own call
            }
            return;
        }
        ep::refuse_counting("the engine's intermediate code is not what counting in it expects");
    }
    e.inline_hook(uc, hook, args, n);
}

// The code generator, called once a block is translated: the block's size, now written into
// the engine's constant for the call, goes into the constants made for the counting code.
__attribute__((visibility("default"))) int tcg_gen_code_arm(void* ctx, void* tb)
{
    const ep::Engine& e = ep::engine();
    ep::EngineCpu* cpu = ep::running_cpu();
    if (cpu != nullptr) {
        if (cpu->codegen == nullptr && !cpu->unusable) {
            cpu->codegen = ctx;  // the first block: from the next one on, blocks may be counted
        }
        if (cpu->patch.size_from != nullptr) {
            auto* from = static_cast<ep::Op*>(cpu->patch.size_from);
            auto* to = static_cast<ep::Op*>(cpu->patch.size_to);
            auto* end = static_cast<ep::Op*>(cpu->patch.end);
            const std::uint32_t size = static_cast<std::uint32_t>(from->args[1]);
            // The constants as they were made, the size as the engine wrote it.
            const bool same = from->head == ep::kMoviI32 && to->head == ep::kMoviI32 && to->args[1] == 0 &&
                              end->head == ep::kMoviI64 && end->args[1] == cpu->patch.pc && size != 0 &&
                              size <= ep::kSizeMask;
            if (same) {
                to->args[1] = size | (cpu->patch.slot << ep::kSlotShift);
                end->args[1] = cpu->patch.pc + size;
            } else {
                // Counting stops here: the core no longer lets blocks run on, so every counted
                // block calls in, and this one calls in as an uncounted block would.
                ep::refuse_counting("a counted block's constants were not where they were made");
                if (to->head == ep::kMoviI32) {
                    to->args[1] = size & ep::kSizeMask;
                }
            }
            cpu->patch = {};
        }
    }
    return e.gen_code(ctx, tb);
}
}
#endif
