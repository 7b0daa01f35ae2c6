#include "tool_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace f401daq::test {

std::string tool_path() { return F401DAQ_PATH; }

namespace {

enum class Terminal { None, Stderr, Both };

ToolResult run(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
               const std::vector<std::string>& prefix, const std::function<void(pid_t)>& while_running,
               Terminal terminal)
{
    bool tty = terminal != Terminal::None;
    std::vector<std::string> all = prefix;
    all.push_back(tool_path());
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    if (tty) {
        // err_pipe[0] is the master that we read, err_pipe[1] the terminal the child writes.
        if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, terminal == Terminal::Both ? err_pipe[1] : out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error(std::string("cannot run ") + argv[0] + ": " + std::strerror(rc));
    }
    ToolResult res;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto next_call = std::chrono::steady_clock::now();
    bool out_open = true;
    bool err_open = true;
    bool killed = false;
    char buf[4096];
    while (out_open || err_open) {
        pollfd p[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        ::poll(p, 2, 20);
        for (int i = 0; i < 2; ++i) {
            if ((i == 0 && !out_open) || (i == 1 && !err_open) || p[i].revents == 0) {
                continue;
            }
            long n = ::read(p[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
            } else {
                (i == 0 ? out_open : err_open) = false;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (while_running && now >= next_call) {
            while_running(pid);
            next_call = now + std::chrono::milliseconds(20);
        }
        if (!killed && now > deadline) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    res.exit_code = (!killed && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return res;
}

}  // namespace

ToolResult run_tool(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                    const std::vector<std::string>& prefix, const std::function<void(pid_t)>& while_running)
{
    return run(args, timeout, prefix, while_running, Terminal::None);
}

ToolResult run_tool_on_terminal(const std::vector<std::string>& args, std::chrono::milliseconds timeout,
                                bool stdout_too)
{
    return run(args, timeout, {}, {}, stdout_too ? Terminal::Both : Terminal::Stderr);
}

std::vector<std::string> render_terminal(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t col = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r') {
            col = 0;
        } else if (c == '\n') {
            lines.push_back(line);
            line.clear();
            col = 0;
        } else if (c == '\033' && text.compare(i, 3, "\033[K") == 0) {
            line.resize(col);
            i += 2;
        } else {
            if (col < line.size()) {
                line[col] = c;
            } else {
                line.push_back(c);
            }
            ++col;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    return lines;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string read_fifo(const std::string& path, std::chrono::milliseconds limit)
{
    // Non-blocking, so that a writer that never comes cannot hang the test; until one has
    // written, a read of 0 only means that none is there yet.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string got;
    if (fd < 0) {
        return got;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
        long n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 && !got.empty()) {
            break;
        } else if (n == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::close(fd);
    return got;
}

std::string test_device(const std::string& dir, const std::string& name, unsigned minor)
{
    if (::geteuid() != 0) {
        return "/dev/" + name;
    }
    std::string path = dir + "/" + name;
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0) {
        throw std::runtime_error("mknod " + path + " failed: " + std::strerror(errno));
    }
    return path;
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/f401daq-e2e-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path = p;
    ::chmod(p, 0755);  // the permission test runs the tool as another user
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        out.push_back(line);
    }
    return out;
}

}  // namespace f401daq::test
