#include "input_log.h"

#include "board/board.h"
#include "gdb/board_target.h"

namespace f401emu {

Cycle InputFeed::prepare(Board&, Cycle limit)
{
    if (next_ < events_.size() && events_[next_].when < limit) {
        return events_[next_].when;  // the board stops there to take it
    }
    return limit;
}

bool InputFeed::step_next(const Board& board) const
{
    return next_ < events_.size() && events_[next_].kind == InputEvent::Kind::Step &&
           events_[next_].when == board.now();
}

std::optional<DebugStop> InputFeed::step_due(Board& board)
{
    if (!step_next(board)) {
        return std::nullopt;
    }
    ++next_;
    return board.cpu().debug().step();
}

void InputFeed::apply_due(Board& board, Cycle steps_before)
{
    while (next_ < events_.size()) {
        const InputEvent& e = events_[next_];
        if (e.when > board.now() || (e.kind == InputEvent::Kind::Step && e.when >= steps_before)) {
            return;
        }
        switch (e.kind) {
        case InputEvent::Kind::Rx: board.queue_rx_at(e.when, e.bytes); break;
        case InputEvent::Kind::Memory: gdb::debug_write_memory(board, e.where, e.bytes); break;
        case InputEvent::Kind::Register: gdb::debug_write_register(board, e.where, e.value); break;
        case InputEvent::Kind::Reset: board.reset(); break;
        case InputEvent::Kind::Step:
            ++next_;
            board.cpu().debug().step();  // then the inputs due where the step came to
            continue;
        }
        ++next_;
    }
}

}  // namespace f401emu
