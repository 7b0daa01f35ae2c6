// What the debugger is told about the core: the registers of an M-profile core with the
// single-precision FPU (as D0..D15, from which GDB shows S0..S31) and the special registers,
// in the order of the 'g' packet and numbered as 'p' and 'P' address them.
#pragma once

#include <cstddef>
#include <string>

namespace f401emu::gdb {

enum class RegisterSource {
    Core,    // R0..R15, xPSR and the special registers: 32 bits
    Double,  // D0..D15: 64 bits
};

struct RegisterInfo {
    const char* name;
    unsigned bits;
    RegisterSource source;
    unsigned index;  // DebugRegister for Core, the D number for Double
};

// Every register, in packet order (index = register number).
const RegisterInfo* registers();
std::size_t register_count();
unsigned register_bytes_total();

// The target description document ("target.xml").
const std::string& target_xml();

}  // namespace f401emu::gdb
