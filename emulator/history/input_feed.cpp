#include "input_log.h"

#include <algorithm>

#include "board/board.h"
#include "core/cpu_debug.h"
#include "gdb/debug_writes.h"

namespace f401emu {

bool InputFeed::apply_due(Board& board, Cycle hold, DebugStop* step)
{
    while (next_ < events_.size()) {
        const InputEvent& e = events_[next_];
        if (e.when > board.now()) {
            return false;
        }
        switch (e.kind) {
        case InputEvent::Kind::Rx: board.queue_rx_at(e.when, e.bytes); break;
        case InputEvent::Kind::Memory: gdb::debug_write_memory(board, e.where, e.bytes); break;
        case InputEvent::Kind::Register: gdb::debug_write_register(board, e.where, e.value); break;
        case InputEvent::Kind::Reset: board.reset(); break;
        case InputEvent::Kind::Step:
            if (e.when >= hold) {
                return false;
            }
            {
                const DebugStop stop = board.cpu().debug().step();
                if (step != nullptr) {
                    *step = stop;
                    ++next_;
                    return true;
                }
            }
            break;
        case InputEvent::Kind::Button:
            if (e.value != 0) {
                board.press_button();
            } else {
                board.release_button();
            }
            break;
        }
        ++next_;
    }
    return false;
}

void InputFeed::run_to(Board& board, Cycle until, Cycle slice)
{
    while (board.now() < until) {
        const Cycle end = prepare(board, std::min(until, board.now() + slice));
        if (end > board.now()) {
            board.run_until(end);
        }
        apply_due(board);
    }
}

}  // namespace f401emu
