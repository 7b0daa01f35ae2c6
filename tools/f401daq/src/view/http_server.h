// The live view's HTTP/1.1 server, on libmicrohttpd: the library parses, keeps connections
// alive, pipelines, and writes without ever blocking, on one event loop that serve() runs;
// a response waits in its connection's buffer for a client that does not read, and holds
// no thread. Around it, the limits the view needs:
// - a connection limit: past it, the connection that has waited longest for its request's
//   head gives way to the new one;
// - a memory limit per connection (the library's pool: the head and its buffers) and a head
//   size limit; a body is held to a few kilobytes;
// - a deadline for the first request's head (answered 408), one for the next request on a
//   kept connection, and a timeout for a client that takes nothing of its answer;
// - exactly one Host header and no control character in any header value;
// - a streaming response (the event stream, a file) is pulled on the loop whenever its
//   client can take more, and set aside (suspended) while it has nothing to say.
// GET and HEAD are answered on the loop: their handlers must not block. Other methods run
// on a small pool of threads, their connection suspended meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace f401daq::http {

struct Request {
    std::string method;
    std::string path;  // the target without its query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // The value of the first header of that name (any case), or "".
    std::string header(std::string_view name) const;
};

// What a streaming response's source says when asked for more.
enum class Pull {
    Ready,  // it appended something (or may be asked again at once)
    Wait,   // nothing now: ask again at the next tick
    End,    // the stream is over
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Instead of `body`: bytes that outlive the server (the page's built-in files), sent
    // from where they are, so that a client that does not read holds no copy of them.
    std::string_view static_body;
    bool close = false;  // end the connection after this response, whatever the client asked
    // When set: the body comes from here, pulled on the loop, with `stream_length` as its
    // Content-Length, or none and the connection ends after. `out` is empty on each call.
    std::function<Pull(std::string& out)> stream;
    std::int64_t stream_length = -1;
};

struct Limits {
    std::size_t max_head = 16 * 1024;  // request line and headers, in bytes
    std::size_t max_headers = 64;
    std::size_t max_body = 4096;                     // after the chunked coding is taken off
    std::chrono::milliseconds head_deadline{10000};  // a new connection's first request, whole
    std::chrono::milliseconds keep_alive{5000};      // the next request on a kept connection
    std::chrono::milliseconds write_timeout{3000};   // a client that takes nothing of its answer
    std::chrono::milliseconds stream_tick{25};       // how often a waiting stream is asked again
    std::size_t max_connections = 1000;
    int workers = 4;
};

// The reason phrase of the statuses this server answers with.
const char* reason(int status);

class Server {
public:
    using Handler = std::function<void(const Request&, Response&)>;
    Server(Handler handler, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // `host` is a numeric IPv4 or IPv6 address; port 0 picks a free one. Returns the port
    // bound, or -1 with the reason in `error`.
    int bind(const std::string& host, int port, std::string& error);
    // Serves until stop(); call from a thread of its own.
    void serve();
    void stop();
    bool stopping() const;

    // Connections open now (for the tests' and the notes' figures).
    std::size_t connections() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace f401daq::http
