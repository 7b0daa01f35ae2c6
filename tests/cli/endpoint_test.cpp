// The serial endpoints on their own, with this test as the peer: bytes both ways, peers
// leaving and coming back, and bytes dropped while nobody is attached.
#include "serial_endpoint.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <functional>
#include <sstream>

namespace f401emu {
namespace {

using namespace std::chrono_literals;

// Reads what the descriptor has within `timeout`, stopping early once `want` bytes came.
std::string read_some(int fd, std::size_t want, int timeout_ms = 1000)
{
    std::string got;
    while (got.size() < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) {
            break;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            break;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// Exchanges until `done` holds, at most about a second; returns what was received.
std::string exchange_until(SerialEndpoint& e, const std::function<bool(const std::string&)>& done)
{
    std::string got;
    for (int i = 0; i < 100 && !done(got); ++i) {
        got += e.exchange(10ms);
    }
    return got;
}

int occurrences(const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

int connect_to(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

TEST(TcpEndpoint, OneClientAtATimeAndANewOneAfterADisconnect)
{
    std::ostringstream log;
    std::uint16_t port = 0;
    auto tcp = open_tcp_endpoint(0, port, log);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(tcp->connected());
    tcp->send("nobody hears this");
    EXPECT_EQ(tcp->unsent(), 0u);

    const int first = connect_to(port);
    exchange_until(*tcp, [&](const std::string&) { return tcp->connected(); });
    ASSERT_TRUE(tcp->connected());
    tcp->send("   0.0001, 17;\n");
    EXPECT_EQ(read_some(first, 15), "   0.0001, 17;\n");  // and not the bytes sent before it
    ASSERT_EQ(::write(first, "start\r", 6), 6);
    EXPECT_EQ(exchange_until(*tcp, [](const std::string& s) { return s.size() >= 6; }), "start\r");

    // A second client is turned away while the first one stays.
    const int second = connect_to(port);
    exchange_until(*tcp, [&](const std::string&) { return log.str().find("turned away") != std::string::npos; });
    EXPECT_NE(log.str().find("turned away"), std::string::npos) << log.str();
    // Told why in one line, then closed at once.
    const std::string told = read_some(second, 200);
    EXPECT_EQ(told.rfind("f401emu: busy: ", 0), 0u) << told;
    EXPECT_NE(told.find("one client at a time"), std::string::npos) << told;
    EXPECT_EQ(read_some(second, 1), "");
    ::close(second);
    tcp->send("x");
    EXPECT_EQ(read_some(first, 1), "x");

    // The first leaves; bytes sent meanwhile are dropped; the next one gets the stream.
    ::close(first);
    exchange_until(*tcp, [&](const std::string&) { return !tcp->connected(); });
    EXPECT_FALSE(tcp->connected());
    tcp->send("dropped");
    const int third = connect_to(port);
    exchange_until(*tcp, [&](const std::string&) { return tcp->connected(); });
    ASSERT_TRUE(tcp->connected());
    tcp->send("again");
    EXPECT_EQ(read_some(third, 5), "again");

    // Leaving and coming straight back, before the endpoint looked: still let in.
    ::close(third);
    const int fourth = connect_to(port);
    exchange_until(*tcp, [&](const std::string&) { return occurrences(log.str(), " connected\n") == 3; });
    EXPECT_EQ(occurrences(log.str(), "turned away"), 1) << log.str();
    tcp->send("back");
    EXPECT_EQ(read_some(fourth, 4), "back") << log.str();
    ::close(fourth);
}

TEST(TcpEndpoint, ListensOnLoopbackOnlyAndSaysWhenThePortIsTaken)
{
    std::ostringstream log;
    std::uint16_t port = 0;
    auto tcp = open_tcp_endpoint(0, port, log);
    // Bound to 127.0.0.1 itself: another loopback address of this host finds no listener,
    // which it would if the socket listened on every interface.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000002);
    EXPECT_NE(::connect(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(errno, ECONNREFUSED);
    ::close(other);

    std::uint16_t again = 0;
    try {
        open_tcp_endpoint(port, again, log);
        ADD_FAILURE() << "listened twice on one port";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << what;
        EXPECT_NE(what.find("tcp:0"), std::string::npos) << what;
    }
}

TEST(PtyEndpoint, RawBytesBothWaysAndAReopenedPeerGetsNoStaleBytes)
{
    std::string path;
    auto pty = open_pty_endpoint(path);
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    pty->exchange(0ms);
    EXPECT_FALSE(pty->connected());
    pty->send("before anyone looked\n");

    int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    exchange_until(*pty, [&](const std::string&) { return pty->connected(); });
    ASSERT_TRUE(pty->connected());
    EXPECT_EQ(read_some(slave, 1, 50), "");
    // Raw: LF is not turned into CR LF on the way out, CR not into LF on the way in, no echo.
    pty->send("   0.0001, 17;\n");
    EXPECT_EQ(read_some(slave, 15), "   0.0001, 17;\n");
    ASSERT_EQ(::write(slave, "adc\r", 4), 4);
    EXPECT_EQ(exchange_until(*pty, [](const std::string& s) { return s.size() >= 4; }), "adc\r");
    EXPECT_EQ(read_some(slave, 1, 50), "");

    // Unread bytes when the peer leaves, and bytes sent while nobody is there, are gone.
    pty->send("unread\n");
    ::close(slave);
    exchange_until(*pty, [&](const std::string&) { return !pty->connected(); });
    EXPECT_FALSE(pty->connected());
    pty->send("while away\n");
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    exchange_until(*pty, [&](const std::string&) { return pty->connected(); });
    ASSERT_TRUE(pty->connected());
    pty->send("fresh\n");
    EXPECT_EQ(read_some(slave, 6), "fresh\n");
    ::close(slave);
}

TEST(StdioEndpoint, PipesBothWaysEndOfInputAndAClosedReader)
{
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    auto io = open_stdio_endpoint(in[0], out[1]);
    EXPECT_TRUE(io->connected());

    ASSERT_EQ(::write(in[1], "fvz=5\n", 6), 6);
    EXPECT_EQ(exchange_until(*io, [](const std::string& s) { return s.size() >= 6; }), "fvz=5\n");
    io->send(std::string("\0bin\xff\n", 6));
    EXPECT_EQ(read_some(out[0], 6), std::string("\0bin\xff\n", 6));  // exactly as sent

    // End of input: nothing more comes, output still works.
    ::close(in[1]);
    EXPECT_EQ(io->exchange(0ms), "");
    EXPECT_EQ(io->exchange(10ms), "");
    io->send("after eof\n");
    EXPECT_EQ(read_some(out[0], 10), "after eof\n");
    EXPECT_FALSE(io->output_closed());

    ::close(out[0]);
    io->send("nobody reads\n");
    EXPECT_TRUE(io->output_closed());
    ::close(in[0]);
    ::close(out[1]);
}

}  // namespace
}  // namespace f401emu
