#include "view/view.h"

#include "common/exit_codes.h"
#include "common/interrupt.h"
#include "view/view_server.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

extern char** environ;

namespace f401daq {

namespace {

// Starts the desktop's browser on the page and does not wait for it. What the launcher
// says goes to a pipe: when it fails, one line tells so, with the first line it gave.
void open_in_browser(const std::string& url)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "f401daq view: could not start a browser; open %s yourself\n", url.c_str());
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    pid_t pid = 0;
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    int failed = ::posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (failed != 0) {
        ::close(out[0]);
        std::fprintf(stderr, "f401daq view: could not start xdg-open (package xdg-utils); open %s yourself\n",
                     url.c_str());
        return;
    }
    std::thread([pid, fd = out[0], url] {
        std::string said;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
            if (said.size() < 4096) {
                said.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            return;
        }
        std::string first;
        for (std::size_t p = 0; p < said.size() && first.empty();) {
            std::size_t e = said.find('\n', p);
            first = said.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? said.size() : e + 1;
            while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) {
                first.pop_back();
            }
        }
        std::fprintf(stderr, "f401daq view: no browser could be opened%s; open %s yourself\n",
                     first.empty() ? "" : (" (" + first + ")").c_str(), url.c_str());
    }).detach();
}

}  // namespace

int run_view(const ViewOptions& o)
{
    ListenAddress listen;
    std::unique_ptr<BoardSession> session;
    try {
        listen = parse_listen_address(o.listen);
        session = std::make_unique<BoardSession>(o);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "f401daq view: %s\n", e.what());
        return kExitUsage;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(o.record_dir, ec)) {
        std::fprintf(stderr, "f401daq view: --record-dir %s is not a folder; create it or choose another\n",
                     o.record_dir.c_str());
        return kExitUsage;
    }
    if (::access(o.record_dir.c_str(), W_OK) != 0) {
        std::fprintf(stderr, "f401daq view: --record-dir %s cannot be written; choose a folder you can write to\n",
                     o.record_dir.c_str());
        return kExitUsage;
    }
    ViewServer server(*session, listen);
    std::string error;
    int port = server.bind(error);
    if (port < 0) {
        std::fprintf(stderr, "f401daq view: %s\n", error.c_str());
        return kExitFailure;
    }
    try {
        session->start();
    } catch (const OpenError& e) {
        std::fprintf(stderr, "f401daq view: %s\n", e.what());
        return kExitFailure;
    } catch (const LinkLost& e) {
        std::fprintf(stderr, "f401daq view: lost %s while configuring the board: %s\n", o.port.c_str(), e.what());
        return kExitFailure;
    }
    if (!listen.loopback) {
        std::fprintf(stderr,
                     "f401daq view: warning: listening on %s, not only on this machine: anyone who can reach "
                     "that address can watch the board, change its settings and start recordings\n",
                     listen.host.c_str());
    }
    std::string url = page_url(listen, port);
    std::printf("f401daq view: %s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "f401daq view: watching %s; Ctrl-C stops\n", o.port.c_str());
    std::thread http([&server] { server.serve(); });
    if (o.open) {
        open_in_browser(url);
    }
    while (!interrupted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    server.stop();
    session->feed().notify();
    http.join();
    session->finish();
    SessionStatus s = session->status();
    std::fprintf(stderr,
                 "f401daq view: %" PRId64 " records, %" PRId64 " gaps, %" PRId64 " malformed, %" PRId64 " reconnects\n",
                 s.records, s.gaps, s.malformed, s.reconnects);
    if (!s.finished_path.empty()) {
        std::fprintf(stderr, "  last recording %s (%" PRId64 " rows)\n", s.finished_path.c_str(), s.finished_rows);
    }
    return kExitOk;
}

}  // namespace f401daq
