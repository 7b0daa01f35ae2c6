// Run control (run_control.h): a failure ends the run, a stop ends the engine's.
#include "run_control.h"
#include "engine.h"

namespace f401emu {

void RunControl::request_stop()
{
    stop_requested = true;
    if (engine_.exact_hook_on && in_hook == Hook::Block) {
        stop_at = hook_block_addr;  // before the block's first instruction (see Engine::exact_hook)
        return;
    }
    engine_.stop();
}

void RunControl::fail(StopReason why, std::string message)
{
    if (!failed) {
        failed = true;
        attention_ = true;
        failed_why = why;
        failure = std::move(message);
    }
    if (running) {
        request_stop();
    }
}

}  // namespace f401emu
