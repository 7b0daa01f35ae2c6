// f401daq view's HTTP side under what a hostile or careless local program sends: bodies and
// heads beyond their limits, connections that never finish their request, streams beyond
// the limit that keep their sockets, pipelined requests and a half-close. Each attack must
// leave the page served, memory bounded, and every honest request answered.
#include "fake_board.h"
#include "loopback.h"
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <fstream>

using namespace f401daq::test;
using Clock = std::chrono::steady_clock;

namespace {

// Sends what it can of `bytes` (the server may close in the middle of a flood).
void send_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

struct Reply {
    std::string bytes;
    bool closed = false;  // the server closed (or reset) the connection
};

// Reads until the server closes, `until` holds, or `timeout_ms` passes.
Reply read_reply(int fd, int timeout_ms, const std::function<bool(const std::string&)>& until = {})
{
    Reply r;
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!(until && until(r.bytes))) {
        int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, left) <= 0) {
            break;
        }
        char buf[65536];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return r;
}

std::size_t count_of(const std::string& s, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
        ++n;
    }
    return n;
}

long rss_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::string host_header(int port) { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

// One GET /api/status on a fresh connection: its time in ms, or -1 when unanswered in 5 s.
double status_ms(int port)
{
    auto t0 = Clock::now();
    int fd = connect_loopback(port);
    if (fd < 0) {
        return -1;
    }
    send_all(fd, "GET /api/status HTTP/1.1\r\n" + host_header(port) + "Connection: close\r\n\r\n");
    Reply r = read_reply(fd, 5000);
    ::close(fd);
    if (r.bytes.rfind("HTTP/1.1 200", 0) != 0) {
        return -1;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// POSTs a command on a connection of its own; returns the status line's code, or 0.
int post_command(int port, const std::string& command)
{
    int fd = connect_loopback(port);
    std::string body = "{\"command\":\"" + command + "\"}";
    send_all(fd, "POST /api/command HTTP/1.1\r\n" + host_header(port) +
                     "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
    Reply r = read_reply(fd, 10000);
    ::close(fd);
    return r.bytes.size() > 12 && r.bytes.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(r.bytes.substr(9, 3)) : 0;
}

// Runs f401daq view on a fake board and calls `attack` with its page's port and its pid
// once the page answers; then ends it with SIGTERM.
ToolResult with_view(const std::function<void(int, pid_t)>& attack, const std::string& mode = "adc",
                     double line_delay = 0)
{
    FakeScript s;
    s.speed = 1;
    s.line_delay = line_delay;
    FakeBoard board(s);
    int port = free_port();
    bool done = false;
    return run_tool({"view", "--port", board.port(), "--listen", "127.0.0.1:" + std::to_string(port), "--rate", "500",
                     "--mode", mode},
                    std::chrono::seconds(90), {}, [&](pid_t pid) {
                        if (done || status_ms(port) < 0) {
                            return;
                        }
                        done = true;
                        attack(port, pid);
                        ::kill(pid, SIGTERM);
                    });
}

}  // namespace

TEST(ViewHttp, RequestsBeyondTheLimitsAreRefusedAndClosed)
{
    auto r = with_view([](int port, pid_t pid) {
        const std::string h = host_header(port);
        const std::string json_post = "POST /api/command HTTP/1.1\r\n" + h + "Content-Type: application/json\r\n";
        std::string many_headers;
        for (int i = 0; i < 100000; ++i) {
            many_headers += "X-" + std::to_string(i) + ": x\r\n";
        }
        std::string chunked_flood;
        for (int i = 0; i < 200; ++i) {
            chunked_flood += "1000\r\n" + std::string(4096, 'a') + "\r\n";
        }
        struct Case {
            const char* what;
            std::string request;
            const char* status;
        };
        const Case cases[] = {
            {"a chunked body beyond 4096 bytes", json_post + "Transfer-Encoding: chunked\r\n\r\n" + chunked_flood,
             "413"},
            {"chunks of one byte beyond 4096",
             json_post + "Transfer-Encoding: chunked\r\n\r\n" +
                 [] {
                     std::string s;
                     for (int i = 0; i < 5000; ++i) {
                         s += "1\r\nx\r\n";
                     }
                     return s;
                 }(),
             "413"},
            {"a Content-Length beyond 4096", json_post + "Content-Length: 100000000\r\n\r\n" + std::string(8192, 'a'),
             "413"},
            {"100000 headers", "GET /api/status HTTP/1.1\r\n" + h + many_headers + "\r\n", "431"},
            {"one header of 1 MB",
             "GET /api/status HTTP/1.1\r\n" + h + "X-Big: " + std::string(1 << 20, 'b') + "\r\n\r\n", "431"},
            {"both Content-Length and chunked",
             json_post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400"},
            {"a transfer coding it does not take", json_post + "Transfer-Encoding: gzip\r\n\r\n", "501"},
            {"two different Content-Lengths", json_post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}}", "400"},
            {"not HTTP", "THIS IS NOT HTTP\r\n\r\n", "400"},
        };
        const long rss_before = rss_kib(pid);
        long rss_peak = rss_before;
        for (const auto& c : cases) {
            int fd = connect_loopback(port);
            ASSERT_GE(fd, 0);
            std::thread writer([&] { send_all(fd, c.request); });
            Reply reply = read_reply(fd, 5000);
            ::shutdown(fd, SHUT_RDWR);
            writer.join();
            ::close(fd);
            EXPECT_EQ(reply.bytes.rfind(std::string("HTTP/1.1 ") + c.status, 0), 0u)
                << c.what << ": " << reply.bytes.substr(0, 80);
            EXPECT_NE(reply.bytes.find("Connection: close"), std::string::npos) << c.what;
            EXPECT_TRUE(reply.closed) << c.what << ": the connection was kept";
            rss_peak = std::max(rss_peak, rss_kib(pid));
        }
        // 40 requests of a million headers each, all at once.
        std::string million = "GET /api/status HTTP/1.1\r\n" + h;
        for (int i = 0; i < 1000000 / 8; ++i) {
            million += "A: b\r\nC: d\r\nE: f\r\nG: h\r\nI: j\r\nK: l\r\nM: n\r\nO: p\r\n";
        }
        std::vector<int> fds;
        std::vector<std::thread> writers;
        for (int i = 0; i < 40; ++i) {
            fds.push_back(connect_loopback(port));
            writers.emplace_back([fd = fds.back(), &million] { send_all(fd, million); });
        }
        int refused = 0;
        for (int fd : fds) {
            refused += read_reply(fd, 5000).bytes.rfind("HTTP/1.1 431", 0) == 0;
            ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& w : writers) {
            w.join();
        }
        for (int fd : fds) {
            ::close(fd);
        }
        EXPECT_EQ(refused, 40);
        rss_peak = std::max(rss_peak, rss_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long rss_after = rss_kib(pid);
        std::printf("figures: view RSS under oversized requests: before %ld KiB, peak %ld KiB, after %ld KiB\n",
                    rss_before, rss_peak, rss_after);
        EXPECT_LT(rss_peak - rss_before, 32 * 1024) << "resident memory grew by " << (rss_peak - rss_before) << " KiB";
        EXPECT_GT(status_ms(port), 0) << "the page is no longer served";
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewHttp, PipelinedRequestsAndAHalfCloseAreAnswered)
{
    auto r = with_view([](int port, pid_t) {
        const std::string get = "GET /api/status HTTP/1.1\r\n" + host_header(port) + "\r\n";
        const std::string post =
            "POST /api/record/stop HTTP/1.1\r\n" + host_header(port) +
            "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n";
        // Three requests in one write, the middle one with a chunked body: three answers in order.
        int fd = connect_loopback(port);
        send_all(fd, get + post + get);
        Reply reply = read_reply(fd, 5000, [](const std::string& s) { return count_of(s, "HTTP/1.1 ") >= 3; });
        EXPECT_EQ(count_of(reply.bytes, "HTTP/1.1 "), 3u) << reply.bytes;
        std::size_t first = reply.bytes.find("HTTP/1.1 200");
        std::size_t second = reply.bytes.find("HTTP/1.1 409");  // not recording
        std::size_t third = reply.bytes.find("HTTP/1.1 200", first + 1);
        EXPECT_TRUE(first == 0 && second != std::string::npos && third != std::string::npos && second < third)
            << reply.bytes;
        EXPECT_FALSE(reply.closed);
        ::close(fd);
        // A request, then the client's half-close (nc -N): still answered, then closed.
        fd = connect_loopback(port);
        send_all(fd, get + get);
        ::shutdown(fd, SHUT_WR);
        reply = read_reply(fd, 5000);
        EXPECT_EQ(count_of(reply.bytes, "HTTP/1.1 200"), 2u) << reply.bytes;
        EXPECT_TRUE(reply.closed);
        ::close(fd);
        // The event stream after a half-close: its first status, then the end.
        fd = connect_loopback(port);
        send_all(fd, "GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
        ::shutdown(fd, SHUT_WR);
        reply = read_reply(fd, 5000);
        EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200", 0), 0u) << reply.bytes;
        EXPECT_NE(reply.bytes.find("event: status\ndata: {"), std::string::npos) << reply.bytes;
        EXPECT_TRUE(reply.closed);
        ::close(fd);
        // HTTP/1.0 without keep-alive: one answer, then closed.
        fd = connect_loopback(port);
        send_all(fd, "GET /api/status HTTP/1.0\r\n" + host_header(port) + "\r\n");
        reply = read_reply(fd, 5000);
        EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 200", 0), 0u) << reply.bytes;
        EXPECT_TRUE(reply.closed);
        ::close(fd);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewHttp, IdleAndHalfOpenConnectionsDoNotLockThePageOut)
{
    auto r = with_view([](int port, pid_t pid) {
        // A body that never arrives whole has the head's time too.
        int slow_body = connect_loopback(port);
        send_all(slow_body, "POST /api/command HTTP/1.1\r\n" + host_header(port) +
                                "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"command\"");
        std::vector<int> idle;
        auto open_idle = [&](std::size_t n) {
            while (idle.size() < n) {
                int fd = connect_loopback(port);
                ASSERT_GE(fd, 0);
                // Half a request head, never finished.
                send_all(fd, "GET /api/status HTTP/1.1\r\n" + host_header(port) + "X-Slow: ");
                idle.push_back(fd);
            }
        };
        for (std::size_t n : {48u, 500u}) {
            open_idle(n);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            double worst = 0;
            for (int i = 0; i < 10; ++i) {
                double ms = status_ms(port);
                ASSERT_GT(ms, 0) << "/api/status unanswered with " << n << " half-open connections";
                worst = std::max(worst, ms);
            }
            std::printf("figures: /api/status with %zu half-open connections: worst of 10 %.1f ms\n", n, worst);
        }
        // Beyond the limit on open connections, the oldest give way.
        rlimit nofile{};
        ::getrlimit(RLIMIT_NOFILE, &nofile);
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
        const long rss = rss_kib(pid);
        std::vector<int> more;
        for (int i = 0; i < 700; ++i) {
            int fd = connect_loopback(port);
            ASSERT_GE(fd, 0) << "the test itself is out of descriptors";
            more.push_back(fd);
        }
        EXPECT_GT(status_ms(port), 0) << "/api/status unanswered with 1200 connections";
        Reply oldest = read_reply(idle.front(), 2000);
        EXPECT_TRUE(oldest.closed) << "the oldest half-open connection did not give way";
        std::printf("figures: RSS with 1200 idle connections %ld KiB (with 500: %ld KiB)\n", rss_kib(pid), rss);
        for (int fd : more) {
            ::close(fd);
        }
        // Their head's deadline passes: the server answers 408 and closes them.
        Reply late = read_reply(idle.back(), 15000);
        EXPECT_EQ(late.bytes.rfind("HTTP/1.1 408", 0), 0u) << late.bytes;
        EXPECT_TRUE(late.closed);
        Reply body_late = read_reply(slow_body, 5000);
        EXPECT_EQ(body_late.bytes.rfind("HTTP/1.1 408", 0), 0u) << body_late.bytes;
        EXPECT_TRUE(body_late.closed);
        ::close(slow_body);
        for (int fd : idle) {
            ::close(fd);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewHttp, ClientsThatNeverReadHoldNoWorker)
{
    auto r = with_view([](int port, pid_t) {
        // Clients that ask for the page's largest file 40 times in one write and never read
        // a byte of the answers: what the server sends waits in their sockets.
        std::string script = "GET /assets/uPlot.iife.min.js HTTP/1.1\r\n" + host_header(port) + "\r\n";
        std::string forty;
        for (int i = 0; i < 40; ++i) {
            forty += script;
        }
        std::vector<int> fds;
        for (int i = 0; i < 32; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int small = 4096;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            send_all(fd, forty);
            fds.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double worst = 0;
        for (int i = 0; i < 20; ++i) {
            double ms = status_ms(port);
            ASSERT_GT(ms, 0) << "/api/status unanswered while clients do not read";
            worst = std::max(worst, ms);
        }
        std::printf("figures: /api/status while 32 clients never read 40 answers each: worst of 20 %.1f ms\n", worst);
        // A server whose threads wait on those clients answers only once its write gives up
        // (seconds); one that never waits answers at once, noise of a shared machine aside.
        EXPECT_LT(worst, 1000.0);
        for (int fd : fds) {
            ::close(fd);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewHttp, HeadsThatReadTwoWaysAreRefused)
{
    auto r = with_view([](int port, pid_t) {
        const std::string h = host_header(port);
        struct Case {
            const char* what;
            std::string request;
        };
        const Case cases[] = {
            {"two Host headers", "GET /api/status HTTP/1.1\r\n" + h + "Host: 127.0.0.1:1\r\n\r\n"},
            {"two Host headers, the same", "GET /api/status HTTP/1.1\r\n" + h + h + "\r\n"},
            {"no Host header", "GET /api/status HTTP/1.1\r\nAccept: */*\r\n\r\n"},
            {"a bare CR in a value", "GET /api/status HTTP/1.1\r\n" + h + "X-A: a\rb\r\n\r\n"},
            {"a bare CR in the Host",
             "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\rX-B: c\r\n\r\n"},
            {"an escape in a value", "GET /api/status HTTP/1.1\r\n" + h + "X-A: a\x1b[2Jb\r\n\r\n"},
            {"a DEL in a value", "GET /api/status HTTP/1.1\r\n" + h + "X-A: a\x7f\r\n\r\n"},
            {"a vertical tab in a value", "GET /api/status HTTP/1.1\r\n" + h + "X-A: a\vb\r\n\r\n"},
        };
        for (const auto& c : cases) {
            int fd = connect_loopback(port);
            ASSERT_GE(fd, 0);
            send_all(fd, c.request);
            Reply reply = read_reply(fd, 5000);
            ::close(fd);
            EXPECT_EQ(reply.bytes.rfind("HTTP/1.1 400", 0), 0u) << c.what << ": " << reply.bytes.substr(0, 80);
            EXPECT_TRUE(reply.closed) << c.what;
        }
        // A tab is a value's own whitespace, and one Host is what a request carries.
        int fd = connect_loopback(port);
        send_all(fd, "GET /api/status HTTP/1.1\r\n" + h + "X-A: a\tb\r\nConnection: close\r\n\r\n");
        Reply ok = read_reply(fd, 5000);
        ::close(fd);
        EXPECT_EQ(ok.bytes.rfind("HTTP/1.1 200", 0), 0u) << ok.bytes.substr(0, 80);
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewHttp, StreamsBeyondTheLimitAreClosedAfterTheir503)
{
    auto r = with_view([](int port, pid_t) {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i) {
            int fd = connect_loopback(port);
            send_all(fd, "GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");  // and keep the socket
            fds.push_back(fd);
        }
        int streaming = 0;
        int refused_and_closed = 0;
        for (int fd : fds) {
            Reply reply =
                read_reply(fd, 3000, [](const std::string& s) { return s.find("event: ") != std::string::npos; });
            if (reply.bytes.rfind("HTTP/1.1 200", 0) == 0) {
                ++streaming;
            } else if (reply.bytes.rfind("HTTP/1.1 503", 0) == 0 && reply.closed) {
                ++refused_and_closed;
            }
        }
        EXPECT_EQ(streaming, 32);
        EXPECT_EQ(refused_and_closed, 200 - 32);
        double ms = status_ms(port);
        EXPECT_GT(ms, 0) << "/api/status unanswered while 32 streams run";
        std::printf("figures: /api/status with 32 streams and 168 refused clients: %.1f ms\n", ms);
        for (int fd : fds) {
            ::close(fd);
        }
    });
    EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(ViewModes, RecordsInFlightAtASwitchKeepTheSourceTheyWereMadeIn)
{
    // The fake board's conversions count 2048, 2049, ... 2147 and over; its table is a sine
    // that moves by tens between two records. A conversion drawn as a table value, or a table
    // value drawn as a conversion, shows in the batches the page gets.
    auto r = with_view(
        [](int port, pid_t) {
            int events = connect_loopback(port);
            send_all(events, "GET /events HTTP/1.1\r\n" + host_header(port) + "\r\n");
            std::string got;
            std::atomic<bool> quit{false};
            std::thread reader([&] {
                while (!quit) {
                    Reply part = read_reply(events, 100);
                    got += part.bytes;
                    if (part.closed) {
                        return;
                    }
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            for (int i = 0; i < 20; ++i) {
                EXPECT_EQ(post_command(port, i % 2 == 0 ? "start" : "adc"), 200) << i;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            quit = true;
            reader.join();
            ::close(events);
            int adc_records = 0, table_records = 0, adc_wrong = 0, table_wrong = 0, batches = 0;
            for (std::size_t p = got.find("event: records\ndata: "); p != std::string::npos;
                 p = got.find("event: records\ndata: ", p + 1)) {
                std::size_t start = p + 21;
                std::size_t end = got.find('\n', start);
                if (end == std::string::npos) {
                    break;
                }
                auto j = nlohmann::json::parse(got.substr(start, end - start), nullptr, false);
                if (j.is_discarded()) {
                    continue;
                }
                ++batches;
                std::vector<int> v = j["v"].get<std::vector<int>>();
                bool table = j["table"].get<bool>();
                for (std::size_t i = 0; i < v.size(); ++i) {
                    if (!table) {
                        ++adc_records;
                        adc_wrong += v[i] < 2048 || v[i] > 2147;
                    } else {
                        ++table_records;
                        // Two conversions in a row step by one (or wrap from 2147 to 2048).
                        bool step_of_one = i > 0 && v[i] >= 2048 && v[i] <= 2147 && v[i - 1] >= 2048 &&
                                           v[i - 1] <= 2147 &&
                                           (v[i] - v[i - 1] == 1 || (v[i - 1] == 2147 && v[i] == 2048));
                        table_wrong += step_of_one;
                    }
                }
            }
            EXPECT_GT(batches, 10);
            EXPECT_GT(adc_records, 100);
            EXPECT_GT(table_records, 100);
            EXPECT_EQ(adc_wrong, 0) << "table values shown as conversions";
            EXPECT_EQ(table_wrong, 0) << "conversions shown as table values";
        },
        "adc", 0.02);  // 10 records on their way whenever a line goes out
    EXPECT_EQ(r.exit_code, 0) << r.err;
}
