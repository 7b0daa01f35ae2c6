#include "system_control_block.h"

#include "sim/byte_lanes.h"

namespace f401emu {
namespace {

constexpr std::uint32_t kActlr = 0x008;
constexpr std::uint32_t kCpuidReg = 0xD00;
constexpr std::uint32_t kIcsr = 0xD04;
constexpr std::uint32_t kVtor = 0xD08;
constexpr std::uint32_t kAircr = 0xD0C;
constexpr std::uint32_t kScr = 0xD10;
constexpr std::uint32_t kCcr = 0xD14;
constexpr std::uint32_t kShpr1 = 0xD18;
constexpr std::uint32_t kShpr3End = 0xD24;
constexpr std::uint32_t kShcsr = 0xD24;
constexpr std::uint32_t kCfsr = 0xD28;
constexpr std::uint32_t kHfsr = 0xD2C;
constexpr std::uint32_t kDfsr = 0xD30;
constexpr std::uint32_t kMmfar = 0xD34;
constexpr std::uint32_t kBfar = 0xD38;
constexpr std::uint32_t kAfsr = 0xD3C;
constexpr std::uint32_t kCpacr = 0xD88;
constexpr std::uint32_t kFpccr = 0xF34;
constexpr std::uint32_t kFpcar = 0xF38;
constexpr std::uint32_t kFpdscr = 0xF3C;

// ICSR
constexpr std::uint32_t kRetToBase = 1u << 11;
constexpr std::uint32_t kIsrPending = 1u << 22;
constexpr std::uint32_t kPendStClr = 1u << 25;
constexpr std::uint32_t kPendStSet = 1u << 26;
constexpr std::uint32_t kPendSvClr = 1u << 27;
constexpr std::uint32_t kPendSvSet = 1u << 28;
constexpr std::uint32_t kNmiPendSet = 1u << 31;
// AIRCR
constexpr std::uint32_t kVectKey = 0x05FA;
constexpr std::uint32_t kVectKeyStat = 0xFA05;
constexpr std::uint32_t kSysResetReq = 1u << 2;
// SHCSR
constexpr std::uint32_t kMemFaultEna = 1u << 16;
constexpr std::uint32_t kBusFaultEna = 1u << 17;
constexpr std::uint32_t kUsgFaultEna = 1u << 18;
// CFSR: MMFSR in bits 7:0, BFSR in 15:8, UFSR in 31:16
constexpr std::uint32_t kIaccViol = 1u << 0;
constexpr std::uint32_t kIbusErr = 1u << 8;
constexpr std::uint32_t kPreciseErr = 1u << 9;
constexpr std::uint32_t kImpreciseErr = 1u << 10;
constexpr std::uint32_t kUnstkErr = 1u << 11;
constexpr std::uint32_t kStkErr = 1u << 12;
constexpr std::uint32_t kBfarValid = 1u << 15;
constexpr std::uint32_t kUndefInstr = 1u << 16;
constexpr std::uint32_t kInvState = 1u << 17;
constexpr std::uint32_t kInvPc = 1u << 18;
constexpr std::uint32_t kNoCp = 1u << 19;
constexpr std::uint32_t kUnaligned = 1u << 24;
constexpr std::uint32_t kDivByZero = 1u << 25;
// HFSR
constexpr std::uint32_t kForced = 1u << 30;
constexpr std::uint32_t kDebugEvt = 1u << 31;

constexpr std::uint32_t kScrWritable = (1u << 1) | (1u << 2) | (1u << 4);
constexpr std::uint32_t kCcrWritable = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 8) | (1u << 9);
constexpr std::uint32_t kCpacrWritable = 0x00F00000;  // CP10, CP11
constexpr std::uint32_t kFpccrWritable = 0xC000017B;  // ASPEN, LSPEN, MONRDY, BFRDY, MMRDY, HFRDY, THREAD, USER, LSPACT
constexpr std::uint32_t kFpdscrWritable = 0x07C00000;

// SHPR1..3 hold one byte per system exception 4..15; 7..10 and 13 have none.
bool has_priority_byte(int exc) { return exc == 4 || exc == 5 || exc == 6 || exc == 11 || exc == 12 || exc >= 14; }

}  // namespace

const char* fault_name(FaultKind kind)
{
    switch (kind) {
    case FaultKind::DataBusError: return "BusFault PRECISERR";
    case FaultKind::InstructionBusError: return "BusFault IBUSERR";
    case FaultKind::ExecuteNever: return "MemManage IACCVIOL";
    case FaultKind::UndefinedInstruction: return "UsageFault UNDEFINSTR";
    case FaultKind::InvalidState: return "UsageFault INVSTATE";
    case FaultKind::InvalidExcReturn: return "UsageFault INVPC";
    case FaultKind::NoCoprocessor: return "UsageFault NOCP";
    case FaultKind::Unaligned: return "UsageFault UNALIGNED";
    case FaultKind::DivideByZero: return "UsageFault DIVBYZERO";
    case FaultKind::StackingError: return "BusFault STKERR";
    case FaultKind::UnstackingError: return "BusFault UNSTKERR";
    case FaultKind::Breakpoint: return "HardFault DEBUGEVT";
    case FaultKind::EscalatedSvc: return "HardFault FORCED (SVC)";
    }
    return "fault";
}

SystemControlBlock::SystemControlBlock(Nvic& nvic, std::function<int()> ipsr, std::function<void()> reset_request)
    : nvic_(nvic), ipsr_(std::move(ipsr)), reset_request_(std::move(reset_request))
{
}

void SystemControlBlock::reset()
{
    actlr_ = 0;
    vtor_ = 0;
    scr_ = 0;
    ccr_ = kCcrReset;
    shcsr_enables_ = 0;
    cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
    cpacr_ = 0;
    fpccr_ = kFpccrReset;
    fpcar_ = fpdscr_ = 0;
}

bool SystemControlBlock::holds(std::uint32_t off)
{
    const std::uint32_t w = off & ~3u;
    return w == kActlr || (w >= kCpuidReg && w <= kAfsr) || w == kCpacr || w == kFpccr || w == kFpcar || w == kFpdscr;
}

std::uint32_t SystemControlBlock::icsr() const
{
    const int ipsr = ipsr_ ? ipsr_() : 0;
    std::uint32_t v = static_cast<std::uint32_t>(ipsr) & 0x1FF;
    if (ipsr != 0 && !nvic_.nested()) {
        v |= kRetToBase;
    }
    v |= (static_cast<std::uint32_t>(nvic_.highest_pending()) & 0x1FF) << 12;
    if (nvic_.any_irq_pending()) {
        v |= kIsrPending;
    }
    if (nvic_.pending(Nvic::kSysTick)) {
        v |= kPendStSet;
    }
    if (nvic_.pending(Nvic::kPendSv)) {
        v |= kPendSvSet;
    }
    if (nvic_.pending(Nvic::kNmi)) {
        v |= kNmiPendSet;
    }
    return v;
}

std::uint32_t SystemControlBlock::shcsr() const
{
    std::uint32_t v = shcsr_enables_;
    const struct {
        int exc;
        unsigned active_bit;
    } act[] = {{Nvic::kMemManage, 0},    {Nvic::kBusFault, 1}, {Nvic::kUsageFault, 3}, {Nvic::kSvCall, 7},
               {Nvic::kDebugMonitor, 8}, {Nvic::kPendSv, 10},  {Nvic::kSysTick, 11}};
    for (const auto& a : act) {
        if (nvic_.active(a.exc)) {
            v |= 1u << a.active_bit;
        }
    }
    if (nvic_.pending(Nvic::kUsageFault)) {
        v |= 1u << 12;
    }
    if (nvic_.pending(Nvic::kMemManage)) {
        v |= 1u << 13;
    }
    if (nvic_.pending(Nvic::kBusFault)) {
        v |= 1u << 14;
    }
    if (nvic_.pending(Nvic::kSvCall)) {
        v |= 1u << 15;
    }
    return v;
}

void SystemControlBlock::write_shcsr(std::uint32_t v)
{
    shcsr_enables_ = v & (kMemFaultEna | kBusFaultEna | kUsgFaultEna);
    nvic_.set_fault_enables(v & kMemFaultEna, v & kBusFaultEna, v & kUsgFaultEna);
    // The pended bits may be written; the active bits are left alone (only a context-switching
    // kernel writes them, which this firmware is not).
    const struct {
        int exc;
        unsigned bit;
    } pend[] = {{Nvic::kUsageFault, 12}, {Nvic::kMemManage, 13}, {Nvic::kBusFault, 14}, {Nvic::kSvCall, 15}};
    for (const auto& p : pend) {
        if ((v >> p.bit) & 1) {
            nvic_.set_pending(p.exc);
        } else {
            nvic_.clear_pending(p.exc);
        }
    }
}

bool SystemControlBlock::read(std::uint32_t off, unsigned size, std::uint32_t& value) const
{
    const auto lanes = ByteLanes::of(off, size);
    if (!holds(off) || !lanes) {
        return false;
    }
    const std::uint32_t w_off = lanes->word;
    std::uint32_t w = 0;
    if (w_off >= kShpr1 && w_off < kShpr3End) {
        for (unsigned i = 0; i < 4; ++i) {
            const int exc = 4 + static_cast<int>(w_off - kShpr1 + i);
            if (has_priority_byte(exc)) {
                w |= static_cast<std::uint32_t>(nvic_.priority(exc) & 0xFF) << (8 * i);
            }
        }
    } else {
        switch (w_off) {
        case kActlr: w = actlr_; break;
        case kCpuidReg: w = kCpuid; break;
        case kIcsr: w = icsr(); break;
        case kVtor: w = vtor_; break;
        case kAircr: w = (kVectKeyStat << 16) | (nvic_.priority_grouping() << 8); break;
        case kScr: w = scr_; break;
        case kCcr: w = ccr_; break;
        case kShcsr: w = shcsr(); break;
        case kCfsr: w = cfsr_; break;
        case kHfsr: w = hfsr_; break;
        case kDfsr: w = dfsr_; break;
        case kMmfar: w = mmfar_; break;
        case kBfar: w = bfar_; break;
        case kAfsr: w = afsr_; break;
        case kCpacr: w = cpacr_; break;
        case kFpccr: w = fpccr_; break;
        case kFpcar: w = fpcar_; break;
        case kFpdscr: w = fpdscr_; break;
        default: return false;
        }
    }
    value = lanes->extract(w);
    return true;
}

bool SystemControlBlock::write(std::uint32_t off, unsigned size, std::uint32_t value)
{
    const auto lanes = ByteLanes::of(off, size);
    if (!holds(off) || !lanes) {
        return false;
    }
    const std::uint32_t w_off = lanes->word;
    const std::uint32_t v = lanes->place(value);
    const auto merge = [&](std::uint32_t old) { return lanes->merge(old, value); };
    if (w_off >= kShpr1 && w_off < kShpr3End) {
        for (unsigned i = 0; i < 4; ++i) {
            const int exc = 4 + static_cast<int>(w_off - kShpr1 + i);
            if (lanes->covers(i) && has_priority_byte(exc)) {
                nvic_.set_priority(exc, static_cast<std::uint8_t>(v >> (8 * i)));
            }
        }
        return true;
    }
    switch (w_off) {
    case kActlr: actlr_ = merge(actlr_) & 0x307; break;
    case kCpuidReg: break;  // read-only
    case kIcsr:
        if (v & kNmiPendSet) {
            nvic_.set_pending(Nvic::kNmi);
        }
        if (v & kPendSvSet) {
            nvic_.set_pending(Nvic::kPendSv);
        } else if (v & kPendSvClr) {
            nvic_.clear_pending(Nvic::kPendSv);
        }
        if (v & kPendStSet) {
            nvic_.set_pending(Nvic::kSysTick);
        } else if (v & kPendStClr) {
            nvic_.clear_pending(Nvic::kSysTick);
        }
        break;
    case kVtor: vtor_ = merge(vtor_) & 0xFFFFFE00; break;
    case kAircr: {
        // Only a whole-word write carrying the key takes effect.
        if (size == 4 && (value >> 16) == kVectKey) {
            nvic_.set_priority_grouping((value >> 8) & 7);
            if ((value & kSysResetReq) && reset_request_) {
                reset_request_();
            }
        }
        break;
    }
    case kScr: scr_ = merge(scr_) & kScrWritable; break;
    case kCcr: ccr_ = merge(ccr_) & kCcrWritable; break;
    case kShcsr: write_shcsr(merge(shcsr())); break;
    case kCfsr: cfsr_ &= ~v; break;  // write 1 to clear
    case kHfsr: hfsr_ &= ~v; break;
    case kDfsr: dfsr_ &= ~v; break;
    case kMmfar: mmfar_ = merge(mmfar_); break;
    case kBfar: bfar_ = merge(bfar_); break;
    case kAfsr: afsr_ &= ~v; break;
    case kCpacr: cpacr_ = merge(cpacr_) & kCpacrWritable; break;
    case kFpccr: fpccr_ = (fpccr_ & ~kFpccrWritable) | (merge(fpccr_) & kFpccrWritable); break;
    case kFpcar: fpcar_ = merge(fpcar_) & ~7u; break;
    case kFpdscr: fpdscr_ = merge(fpdscr_) & kFpdscrWritable; break;
    default: return false;
    }
    return true;
}

int SystemControlBlock::record_fault(FaultKind kind, std::uint32_t addr, int execution_priority)
{
    int exc = Nvic::kHardFault;
    switch (kind) {
    case FaultKind::DataBusError:
        exc = Nvic::kBusFault;
        cfsr_ |= kPreciseErr | kBfarValid;
        bfar_ = addr;
        break;
    case FaultKind::InstructionBusError:
        exc = Nvic::kBusFault;
        cfsr_ |= kIbusErr;
        break;
    case FaultKind::ExecuteNever:
        exc = Nvic::kMemManage;
        cfsr_ |= kIaccViol;
        break;
    case FaultKind::UndefinedInstruction:
        exc = Nvic::kUsageFault;
        cfsr_ |= kUndefInstr;
        break;
    case FaultKind::InvalidState:
        exc = Nvic::kUsageFault;
        cfsr_ |= kInvState;
        break;
    case FaultKind::InvalidExcReturn:
        exc = Nvic::kUsageFault;
        cfsr_ |= kInvPc;
        break;
    case FaultKind::NoCoprocessor:
        exc = Nvic::kUsageFault;
        cfsr_ |= kNoCp;
        break;
    case FaultKind::Unaligned:
        exc = Nvic::kUsageFault;
        cfsr_ |= kUnaligned;
        break;
    case FaultKind::DivideByZero:
        exc = Nvic::kUsageFault;
        cfsr_ |= kDivByZero;
        break;
    case FaultKind::StackingError:
        exc = Nvic::kBusFault;
        cfsr_ |= kStkErr;
        break;
    case FaultKind::UnstackingError:
        exc = Nvic::kBusFault;
        cfsr_ |= kUnstkErr;
        break;
    case FaultKind::Breakpoint: hfsr_ |= kDebugEvt; return Nvic::kHardFault;
    case FaultKind::EscalatedSvc: hfsr_ |= kForced; return Nvic::kHardFault;
    }
    if (nvic_.enabled(exc) && nvic_.group_priority(nvic_.priority(exc)) < execution_priority) {
        return exc;
    }
    hfsr_ |= kForced;
    return Nvic::kHardFault;
}

int SystemControlBlock::record_imprecise_bus_error()
{
    cfsr_ |= kImpreciseErr;
    if (nvic_.enabled(Nvic::kBusFault)) {
        return Nvic::kBusFault;
    }
    hfsr_ |= kForced;
    return Nvic::kHardFault;
}

}  // namespace f401emu
