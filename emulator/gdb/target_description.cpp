#include "target_description.h"

#include "core/cpu_debug.h"

#include <array>

namespace f401emu::gdb {

namespace {

constexpr unsigned core(DebugRegister r) { return static_cast<unsigned>(r); }

constexpr std::array<RegisterInfo, 40> kRegisters = {{
    {"r0", 32, RegisterSource::Core, core(DebugRegister::R0)},
    {"r1", 32, RegisterSource::Core, core(DebugRegister::R1)},
    {"r2", 32, RegisterSource::Core, core(DebugRegister::R2)},
    {"r3", 32, RegisterSource::Core, core(DebugRegister::R3)},
    {"r4", 32, RegisterSource::Core, core(DebugRegister::R4)},
    {"r5", 32, RegisterSource::Core, core(DebugRegister::R5)},
    {"r6", 32, RegisterSource::Core, core(DebugRegister::R6)},
    {"r7", 32, RegisterSource::Core, core(DebugRegister::R7)},
    {"r8", 32, RegisterSource::Core, core(DebugRegister::R8)},
    {"r9", 32, RegisterSource::Core, core(DebugRegister::R9)},
    {"r10", 32, RegisterSource::Core, core(DebugRegister::R10)},
    {"r11", 32, RegisterSource::Core, core(DebugRegister::R11)},
    {"r12", 32, RegisterSource::Core, core(DebugRegister::R12)},
    {"sp", 32, RegisterSource::Core, core(DebugRegister::Sp)},
    {"lr", 32, RegisterSource::Core, core(DebugRegister::Lr)},
    {"pc", 32, RegisterSource::Core, core(DebugRegister::Pc)},
    {"xpsr", 32, RegisterSource::Core, core(DebugRegister::Xpsr)},
    {"d0", 64, RegisterSource::Double, 0},
    {"d1", 64, RegisterSource::Double, 1},
    {"d2", 64, RegisterSource::Double, 2},
    {"d3", 64, RegisterSource::Double, 3},
    {"d4", 64, RegisterSource::Double, 4},
    {"d5", 64, RegisterSource::Double, 5},
    {"d6", 64, RegisterSource::Double, 6},
    {"d7", 64, RegisterSource::Double, 7},
    {"d8", 64, RegisterSource::Double, 8},
    {"d9", 64, RegisterSource::Double, 9},
    {"d10", 64, RegisterSource::Double, 10},
    {"d11", 64, RegisterSource::Double, 11},
    {"d12", 64, RegisterSource::Double, 12},
    {"d13", 64, RegisterSource::Double, 13},
    {"d14", 64, RegisterSource::Double, 14},
    {"d15", 64, RegisterSource::Double, 15},
    {"fpscr", 32, RegisterSource::Core, core(DebugRegister::Fpscr)},
    {"msp", 32, RegisterSource::Core, core(DebugRegister::Msp)},
    {"psp", 32, RegisterSource::Core, core(DebugRegister::Psp)},
    {"primask", 32, RegisterSource::Core, core(DebugRegister::Primask)},
    {"basepri", 32, RegisterSource::Core, core(DebugRegister::Basepri)},
    {"faultmask", 32, RegisterSource::Core, core(DebugRegister::Faultmask)},
    {"control", 32, RegisterSource::Core, core(DebugRegister::Control)},
}};

constexpr std::size_t kFirstDouble = 17;
constexpr std::size_t kFpscr = 33;

std::string reg_line(std::size_t n, const char* type, const char* group = nullptr)
{
    std::string line = "    <reg name=\"" + std::string(kRegisters[n].name) + "\" bitsize=\"" +
                       std::to_string(kRegisters[n].bits) + "\" regnum=\"" + std::to_string(n) + "\"";
    if (type != nullptr) {
        line += " type=\"" + std::string(type) + "\"";
    }
    if (group != nullptr) {
        line += " group=\"" + std::string(group) + "\"";
    }
    return line + "/>\n";
}

std::string build_xml()
{
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "  <architecture>arm</architecture>\n"
        "  <feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (std::size_t n = 0; n < kFirstDouble; ++n) {
        const char* type = n == 13 ? "data_ptr" : n == 14 || n == 15 ? "code_ptr" : "int";
        x += reg_line(n, type);
    }
    x += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (std::size_t n = kFirstDouble; n <= kFpscr; ++n) {
        x += reg_line(n, n == kFpscr ? "int" : "ieee_double", n == kFpscr ? "float" : nullptr);
    }
    x += "  </feature>\n  <feature name=\"org.gnu.gdb.arm.m-system\">\n";
    for (std::size_t n = kFpscr + 1; n < kRegisters.size(); ++n) {
        x += reg_line(n, n <= kFpscr + 2 ? "data_ptr" : "int", "system");
    }
    x += "  </feature>\n</target>\n";
    return x;
}

}  // namespace

const RegisterInfo* registers() { return kRegisters.data(); }
std::size_t register_count() { return kRegisters.size(); }

unsigned register_bytes_total()
{
    unsigned total = 0;
    for (const RegisterInfo& r : kRegisters) {
        total += r.bits / 8;
    }
    return total;
}

const std::string& target_xml()
{
    static const std::string xml = build_xml();
    return xml;
}

}  // namespace f401emu::gdb
