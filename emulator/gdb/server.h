// The GDB remote-protocol server of the emulated board: a TCP port on 127.0.0.1 for one
// debugger at a time. The run loop calls poll() between slices; while halted() it runs no
// slice at all, so simulated time stands still. A debugger that attaches halts the board at
// its first bytes; one that detaches or drops its connection leaves it running, and the next
// may attach. A connection that closes without a single packet was no debugger: the board
// stays as it was (still halted under --gdb-wait).
#pragma once

#include "board_target.h"
#include "session.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace f401emu::gdb {

class Server {
public:
    // Listens on 127.0.0.1:port (0 picks a free port). With `wait`, the board stays halted
    // at the reset vector until a debugger continues it. Throws std::runtime_error when the
    // port cannot be had. Comings and goings are told on `log`.
    Server(Board& board, std::uint16_t port, bool wait, std::ostream& log);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const { return port_; }
    // Reverse execution through this history (not owned; must outlive the server).
    void set_history(ReverseExecution* history);
    bool halted() const { return target_.halted(); }
    bool attached() const { return client_ >= 0; }
    // A connection has sent something: the board is halted for it.
    bool engaged() const { return client_ >= 0 && engaged_; }
    bool locked_up() const { return target_.locked_up(); }
    const DebugStop& lockup() const { return target_.lockup(); }
    bool kill_requested() const { return target_.kill_requested(); }

    // Accepts a debugger and serves its packets, waiting up to `timeout` for the first byte.
    void poll(std::chrono::milliseconds timeout);

    // The board's run stopped for the debugger (a breakpoint, a watchpoint, a caught fault),
    // or on a failure the debugger should see (an unclaimed access in strict mode, with its
    // description): the board halts and a connected debugger gets the stop.
    void board_stopped(const DebugStop& stop);
    // The core locked up: it stays halted for the debugger, which gets the stop; continuing
    // or stepping gives the same stop again until "monitor reset".
    void board_locked_up(const DebugStop& stop);

private:
    void accept_client();
    void engage();
    void drop_client(const char* why);
    void read_client();
    void write_client(const std::string& bytes);
    bool interrupt_pending();

    BoardTarget target_;
    std::ostream& log_;
    int listen_fd_ = -1;
    int client_ = -1;
    bool engaged_ = false;        // the connection has sent bytes: the board halted for it
    bool halted_before_ = false;  // whether the board was halted before it did
    std::uint16_t port_ = 0;
    std::unique_ptr<Session> session_;
    std::string halt_reply_ = "T05";
    std::string
        held_in_;  // read while a long move ran, for the session  // what '?' says when a debugger finds the board halted
};

}  // namespace f401emu::gdb
