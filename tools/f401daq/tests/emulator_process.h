// The emulated board as a child process: f401emu booting the real firmware image, its serial
// line on a TCP port or a pty, ended (and waited for) when the object goes.
#pragma once

#include <sys/types.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace f401daq::test {

// The emulator and the image, or the reason why the tests against them cannot run.
struct EmulatorSetup {
    std::string emulator;
    std::string image;
    std::string missing;  // "" when both are there
};
EmulatorSetup emulator_setup();

class EmulatorProcess {
public:
    // serial: "tcp:0", "tcp:PORT" or "pty". Waits until the emulator says where its serial
    // line is; throws std::runtime_error with what it printed when it does not.
    EmulatorProcess(const EmulatorSetup& setup, const std::string& serial, const std::vector<std::string>& extra = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    // "tcp:127.0.0.1:PORT" or the pty's path, for f401daq --port.
    const std::string& port() const { return port_; }
    int tcp_port() const { return tcp_port_; }
    void stop();

private:
    std::string said() const;

    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::thread reader_;  // drains its standard error, so that it never blocks on a full pipe
    mutable std::mutex mu_;
    std::string said_;
    std::string port_;
    int tcp_port_ = 0;
};

}  // namespace f401daq::test
