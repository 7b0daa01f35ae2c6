// The real image on a fresh emulated board, booted and driven through its serial line.
// Every way a run can fail to be measured ends in a BenchError that says what happened.
#pragma once

#include "board/board.h"
#include "clock.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace f401bench {

class BenchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // Loads the image and runs the firmware's start-up (10 ms). With `trace` the board reports
    // every model and core event to it from the first instruction on, stamped in 16 MHz cycles.
    Session(const std::string& image, f401emu::TraceFn trace = {});

    f401emu::Board& board() { return *board_; }
    Cycle now() const { return cycles_of(board_->now()); }  // in 16 MHz cycles

    // Runs to `until`; a run that stops early (strict violation, engine failure) throws.
    void run_to(Cycle until);
    // Sends one command line with its CR and runs until the firmware has received all of it
    // and had 1 ms to act on it.
    void command(std::string_view line);

private:
    std::string where() const;
    std::unique_ptr<f401emu::Board> board_;
};

}  // namespace f401bench
