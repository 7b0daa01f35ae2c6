#include "emulator_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <stdexcept>

extern char** environ;

namespace f401daq::test {

EmulatorSetup emulator_setup()
{
    EmulatorSetup s{F401EMU_PATH, F401_FIRMWARE_ELF, ""};
    if (s.emulator.empty()) {
        s.missing = "the f401emu target is not part of this build (the emulated board is not built yet)";
    } else if (::access(s.emulator.c_str(), X_OK) != 0) {
        s.missing = "no emulator at " + s.emulator + " (build the f401emu target)";
    } else if (::access(s.image.c_str(), R_OK) != 0) {
        s.missing = "no firmware image at " + s.image + " (scripts/build builds it)";
    }
    return s;
}

EmulatorProcess::EmulatorProcess(const EmulatorSetup& setup, const std::string& serial,
                                 const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {setup.emulator, "--serial", serial};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(setup.image);
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    int err_pipe[2];
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err_pipe[1]);
    err_fd_ = err_pipe[0];
    if (rc != 0) {
        ::close(err_fd_);
        throw std::runtime_error("cannot start " + setup.emulator + ": " + std::strerror(rc));
    }
    reader_ = std::thread([this] {
        char buf[1024];
        for (;;) {
            long n = ::read(err_fd_, buf, sizeof buf);
            if (n <= 0) {
                return;
            }
            std::lock_guard<std::mutex> lock(mu_);
            said_.append(buf, static_cast<std::size_t>(n));
        }
    });
    // "f401emu: serial on tcp 127.0.0.1:PORT ..." or "f401emu: serial on /dev/pts/N ..."
    const std::regex tcp(R"(serial on tcp 127\.0\.0\.1:(\d+))");
    const std::regex pty(R"(serial on (/dev/\S+))");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_.empty() && std::chrono::steady_clock::now() < deadline) {
        std::string text = said();
        std::smatch m;
        if (std::regex_search(text, m, tcp)) {
            tcp_port_ = std::stoi(m[1]);
            port_ = "tcp:127.0.0.1:" + m[1].str();
        } else if (std::regex_search(text, m, pty)) {
            port_ = m[1];
        } else if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        } else {
            ::usleep(10000);
        }
    }
    if (port_.empty()) {
        stop();
        throw std::runtime_error("f401emu did not say where its serial line is; it said: " + said());
    }
}

std::string EmulatorProcess::said() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return said_;
}

void EmulatorProcess::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            ::usleep(10000);
        }
        pid_ = -1;
    }
    if (reader_.joinable()) {
        reader_.join();  // the pipe ends with the process
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
        err_fd_ = -1;
    }
}

EmulatorProcess::~EmulatorProcess() { stop(); }

}  // namespace f401daq::test
