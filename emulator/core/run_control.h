// Run control of the core: whether the engine runs and whether it was asked to stop, a
// failure that ends the run (and why), where the core stands while a hook of the engine
// runs or a peripheral access is made, the PC a later run resumes at, and the stop that the
// instruction hook makes without the engine patches (run_control.cpp).
#pragma once

#include "cpu.h"

#include <cstdint>
#include <string>

namespace f401emu {

class Engine;

class RunControl {
public:
    RunControl(Engine& engine, bool& attention) : engine_(engine), attention_(attention) {}
    RunControl(const RunControl&) = delete;
    RunControl& operator=(const RunControl&) = delete;

    // Ends the run with `why`; the first failure's message stays.
    void fail(StopReason why, std::string message);
    // Stops the engine at the next point it can stop exactly.
    void request_stop();

    bool running = false;
    bool stop_requested = false;
    bool failed = false;
    StopReason failed_why = StopReason::Halted;
    std::string failure;
    // Inside a peripheral access: the address of the accessing instruction.
    bool in_access = false;
    std::uint32_t access_pc = 0;
    // A later run resumes here (the instruction that failed).
    bool resume_pc_valid = false;
    std::uint32_t resume_pc = 0;
    // Which hook of the engine runs.
    enum class Hook { None, Block, Interrupt } in_hook = Hook::None;
    bool left_block = false;  // jump_to() from a block hook: the block must be left
    // Without the engine patches: the instruction before which the instruction hook stops
    // the engine (see Engine::exact_hook), and the block whose hook runs.
    std::uint32_t stop_at = 0;
    std::uint32_t hook_block_addr = 0;
    bool debug_stepping = false;  // a debugger's single step is running

private:
    Engine& engine_;
    bool& attention_;  // the core's block fast path: set with `failed`
};

}  // namespace f401emu
