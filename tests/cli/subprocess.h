// Runs the f401emu binary as a child process with its standard streams on pipes, for the
// end-to-end tests. Every wait has a wall-clock bound so that a hung child fails the test
// instead of hanging it; the bound is a safety net, not a measurement.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace f401emu {

class Subprocess {
public:
    explicit Subprocess(const std::vector<std::string>& argv);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    void write_stdin(std::string_view bytes);
    void close_stdin();
    void close_stdout();  // the reader goes away
    void signal(int sig);

    // Collects output until `done(out, err)` holds or `limit` passes; returns whether it held.
    bool wait_for(const std::function<bool(const std::string&, const std::string&)>& done,
                  std::chrono::milliseconds limit);

    // Collects all output until the child ends (killed after `limit`); returns the exit
    // status, or -1 when it had to be killed, 128+N when signal N ended it.
    int finish(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool pump(int timeout_ms);

    pid_t pid_ = -1;
    int in_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_, err_;
    int status_ = -2;
};

// Runs to completion with no input; the status as Subprocess::finish gives it.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};
RunResult run_to_end(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace f401emu
