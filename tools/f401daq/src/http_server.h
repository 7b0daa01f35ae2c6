// A small HTTP/1.1 server for the live view, made to stay up under whatever a local program
// sends: one thread waits on every connection at once, so idle and half-open sockets cost a
// buffer each and no thread; a request's head must arrive whole, within its size and header
// limits, before a deadline; a body, chunked or not, is held to a few kilobytes; a connection
// over the limit on open sockets pushes out the one that has waited longest. Requests are
// answered in the order they came, pipelined ones too, and a request followed by the
// client's half-close is still answered. Handlers run on a small pool of threads; a response
// that streams (the event stream, a file) gets a thread of its own and its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace f401daq::http {

struct Request {
    std::string method;
    std::string target;  // as sent, with its query
    std::string path;    // the target without its query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    // The value of the first header of that name (any case), or "".
    std::string header(std::string_view name) const;
};

// What a streaming response writes through; every write gives up when the client takes
// nothing for the write timeout.
class Writer {
public:
    virtual ~Writer() = default;
    virtual bool write(std::string_view bytes) = 0;
    // The client has closed its side or the connection, or the server is stopping.
    virtual bool gone() = 0;
};

struct Response {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // end the connection after this response, whatever the client asked
    // When set: the head goes out (with `stream_length` as its Content-Length, or none and the
    // connection ends after), then this runs on a thread of its own with the connection.
    std::function<void(Writer&)> stream;
    std::int64_t stream_length = -1;
};

struct Limits {
    std::size_t max_head = 16 * 1024;  // request line and headers, in bytes
    std::size_t max_headers = 64;
    std::size_t max_body = 4096;  // after the chunked coding is taken off
    std::chrono::milliseconds head_deadline{10000};  // a new connection's first request, whole
    std::chrono::milliseconds keep_alive{5000};      // the next request on a kept connection
    std::chrono::milliseconds write_timeout{3000};
    std::size_t max_connections = 1000;
    int workers = 16;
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
    bool stopping() const { return stop_; }

    // Connections open now (for the tests' and the notes' figures).
    std::size_t connections() const { return open_.load(); }

private:
    struct Conn;
    struct Job {
        int fd;
        Request request;
        bool keep_alive;
    };
    struct Returned {
        int fd;
        bool keep_alive;
    };

    void accept_all();
    void on_readable(Conn& c);
    void advance(Conn& c);  // parses what is buffered; dispatches a request or answers an error
    void refuse(Conn& c, int status, const std::string& message);
    void close_conn(int fd);
    void evict_one();
    void worker();
    void respond(Job& job);
    void give_back(int fd, bool keep_alive);
    void wake();

    Handler handler_;
    Limits limits_;
    int listener_ = -1;
    int wake_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> open_{0};

    std::map<int, std::unique_ptr<Conn>> conns_;  // the loop's own

    std::mutex mu_;  // guards the queues below
    std::condition_variable work_cv_;
    std::deque<Job> jobs_;
    std::vector<Returned> returned_;
    std::vector<std::thread> workers_;
    std::vector<std::thread> streams_;
};

}  // namespace f401daq::http
