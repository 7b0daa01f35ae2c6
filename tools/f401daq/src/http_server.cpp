#include "http_server.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace f401daq::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

bool is_token(std::string_view s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
        if (!ok || c == '\0') {
            return false;
        }
    }
    return true;
}

enum class Parsed { Incomplete, Done, Error };

struct ParseResult {
    Parsed what = Parsed::Incomplete;
    int status = 0;
    std::string message;
    Request request;
    std::size_t consumed = 0;
    bool wants_continue = false;  // head whole, body still to come, "Expect: 100-continue"
};

ParseResult error(int status, std::string message) {
    ParseResult r;
    r.what = Parsed::Error;
    r.status = status;
    r.message = std::move(message);
    return r;
}

// Takes the chunked coding off the body starting at `in[pos]`; Incomplete until the last
// chunk and its trailers are there.
ParseResult dechunk(std::string_view in, std::size_t pos, const Limits& l, ParseResult head) {
    std::string body;
    std::size_t trailers = 0;
    for (;;) {
        std::size_t eol = in.find('\n', pos);
        if (eol == std::string_view::npos) {
            if (in.size() - pos > 1024) {
                return error(400, "a chunk size line longer than 1024 bytes");
            }
            return head;
        }
        std::string_view line = in.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        pos = eol + 1;
        std::string_view size_text = trim(line.substr(0, line.find(';')));
        if (size_text.empty() || size_text.size() > 8 || size_text.find_first_not_of("0123456789abcdefABCDEF") !=
                                                            std::string_view::npos) {
            return error(400, "a malformed chunk size");
        }
        std::size_t size = std::stoul(std::string(size_text), nullptr, 16);
        if (size == 0) {
            // Trailers, then the empty line that ends the message.
            for (;;) {
                std::size_t end = in.find('\n', pos);
                if (end == std::string_view::npos) {
                    if (in.size() - pos > l.max_head) {
                        return error(431, "the trailers are larger than " + std::to_string(l.max_head) + " bytes");
                    }
                    return head;
                }
                std::string_view t = in.substr(pos, end - pos);
                pos = end + 1;
                if (t.empty() || t == "\r") {
                    head.what = Parsed::Done;
                    head.request.body = std::move(body);
                    head.consumed = pos;
                    return head;
                }
                if (++trailers > l.max_headers) {
                    return error(431, "more than " + std::to_string(l.max_headers) + " trailer lines");
                }
            }
        }
        if (size > l.max_body || body.size() + size > l.max_body) {
            return error(413, "the request body is larger than " + std::to_string(l.max_body) + " bytes");
        }
        if (in.size() - pos < size + 1) {
            return head;
        }
        body.append(in.substr(pos, size));
        pos += size;
        if (in.substr(pos, 2) == "\r\n") {
            pos += 2;
        } else if (in[pos] == '\n') {
            pos += 1;
        } else if (in.size() - pos < 2) {
            return head;
        } else {
            return error(400, "a chunk does not end where its size says");
        }
    }
}

ParseResult parse_request(std::string_view in, const Limits& l) {
    std::size_t start = 0;
    while (start < in.size() && (in[start] == '\r' || in[start] == '\n') && start < 64) {
        ++start;  // empty lines before a request are allowed and ignored
    }
    // The end of the head: an empty line.
    std::size_t head_end = std::string_view::npos;
    std::size_t lines = 0;
    std::size_t scan_end = std::min(in.size(), start + l.max_head);
    for (std::size_t p = in.find('\n', start); p != std::string_view::npos && p < scan_end; p = in.find('\n', p + 1)) {
        ++lines;
        if (p + 1 < in.size() && in[p + 1] == '\n') {
            head_end = p + 2;
            break;
        }
        if (p + 2 < in.size() && in[p + 1] == '\r' && in[p + 2] == '\n') {
            head_end = p + 3;
            break;
        }
        if (lines > l.max_headers + 1) {
            return error(431, "more than " + std::to_string(l.max_headers) + " header lines");
        }
    }
    if (head_end == std::string_view::npos) {
        if (in.size() - start >= l.max_head) {
            return error(431, "the request head is larger than " + std::to_string(l.max_head) + " bytes");
        }
        return {};
    }
    if (head_end - start > l.max_head) {
        return error(431, "the request head is larger than " + std::to_string(l.max_head) + " bytes");
    }
    ParseResult r;
    Request& req = r.request;
    std::string_view head = in.substr(start, head_end - start);
    std::vector<std::string_view> hl;
    for (std::size_t p = 0; p < head.size();) {
        std::size_t e = head.find('\n', p);
        std::string_view line = head.substr(p, e - p);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (!line.empty()) {
            hl.push_back(line);
        }
        p = e + 1;
    }
    if (hl.empty()) {
        return error(400, "an empty request");
    }
    std::string_view rl = hl.front();
    std::size_t s1 = rl.find(' ');
    std::size_t s2 = s1 == std::string_view::npos ? s1 : rl.find(' ', s1 + 1);
    if (s1 == std::string_view::npos || s2 == std::string_view::npos || rl.find(' ', s2 + 1) != std::string_view::npos) {
        return error(400, "not an HTTP request line");
    }
    req.method = std::string(rl.substr(0, s1));
    req.target = std::string(rl.substr(s1 + 1, s2 - s1 - 1));
    req.version = std::string(rl.substr(s2 + 1));
    if (!is_token(req.method) || req.target.empty() || (req.target[0] != '/' && req.target != "*")) {
        return error(400, "not an HTTP request line");
    }
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") {
        return error(req.version.rfind("HTTP/", 0) == 0 ? 505 : 400, "only HTTP/1.0 and HTTP/1.1 are served");
    }
    req.path = req.target.substr(0, req.target.find('?'));
    if (hl.size() - 1 > l.max_headers) {
        return error(431, "more than " + std::to_string(l.max_headers) + " header lines");
    }
    for (std::size_t i = 1; i < hl.size(); ++i) {
        std::string_view h = hl[i];
        std::size_t colon = h.find(':');
        if (h.front() == ' ' || h.front() == '\t' || colon == std::string_view::npos || !is_token(h.substr(0, colon))) {
            return error(400, "a malformed header line");
        }
        req.headers.emplace_back(lower(h.substr(0, colon)), std::string(trim(h.substr(colon + 1))));
    }
    // The body's length: chunked, or Content-Length (never both: which one a proxy in between
    // believes would be anyone's guess).
    std::string te;
    std::string length;
    bool has_length = false;
    for (const auto& [k, v] : req.headers) {
        if (k == "transfer-encoding") {
            te += te.empty() ? lower(v) : "," + lower(v);
        } else if (k == "content-length") {
            if (has_length && v != length) {
                return error(400, "two different Content-Length headers");
            }
            has_length = true;
            length = v;
        }
    }
    r.consumed = head_end;
    if (!te.empty()) {
        if (has_length) {
            return error(400, "both Transfer-Encoding and Content-Length");
        }
        if (te != "chunked") {
            return error(501, "only the chunked transfer coding is taken");
        }
        r.wants_continue = lower(req.header("expect")) == "100-continue";
        return dechunk(in, head_end, l, std::move(r));
    }
    std::size_t n = 0;
    if (has_length) {
        if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
            return error(400, "a malformed Content-Length");
        }
        n = std::stoull(length);
        if (n > l.max_body) {
            return error(413, "the request body is larger than " + std::to_string(l.max_body) + " bytes");
        }
    }
    if (in.size() - head_end < n) {
        r.wants_continue = lower(req.header("expect")) == "100-continue";
        r.what = Parsed::Incomplete;
        return r;
    }
    req.body = std::string(in.substr(head_end, n));
    r.consumed = head_end + n;
    r.what = Parsed::Done;
    return r;
}

bool keep_alive(const Request& req) {
    std::string c = lower(req.header("connection"));
    if (req.version == "HTTP/1.0") {
        return c.find("keep-alive") != std::string::npos;
    }
    return c.find("close") == std::string::npos;
}

// Writes all of `bytes` to a non-blocking socket, waiting at most `timeout` for each step.
bool write_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto until = Clock::now() + timeout;
            for (;;) {
                if (stop) {
                    return false;
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                if (left.count() <= 0) {
                    return false;  // the client takes nothing: it is dropped
                }
                pollfd p{fd, POLLOUT, 0};
                int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
                if (r > 0) {
                    if (p.revents & (POLLERR | POLLHUP)) {
                        return false;
                    }
                    break;
                }
            }
            continue;
        }
        return false;
    }
    return true;
}

class FdWriter : public Writer {
public:
    FdWriter(int fd, std::chrono::milliseconds timeout, const std::atomic<bool>& stop)
        : fd_(fd), timeout_(timeout), stop_(stop) {}
    bool write(std::string_view bytes) override { return write_all(fd_, bytes, timeout_, stop_); }
    bool gone() override {
        if (stop_) {
            return true;
        }
        pollfd p{fd_, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
    }

private:
    int fd_;
    std::chrono::milliseconds timeout_;
    const std::atomic<bool>& stop_;
};

std::string head_of(const Response& res, bool keep, std::size_t body_length, bool has_length) {
    std::string h = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
    if (!res.content_type.empty()) {
        h += "Content-Type: " + res.content_type + "\r\n";
    }
    for (const auto& [k, v] : res.headers) {
        h += k + ": " + v + "\r\n";
    }
    if (has_length) {
        h += "Content-Length: " + std::to_string(body_length) + "\r\n";
    }
    h += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return h;
}

std::atomic<int> g_streams{0};  // streaming threads still running, of every server
std::mutex g_streams_mu;
std::condition_variable g_streams_cv;

}  // namespace

std::string Request::header(std::string_view name) const {
    std::string n = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == n) {
            return v;
        }
    }
    return "";
}

const char* reason(int status) {
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
    }
}

struct Server::Conn {
    enum class State { Reading, Handling, Draining };
    int fd = -1;
    std::string in;
    State state = State::Reading;
    Clock::time_point deadline{};
    bool peer_closed = false;
    bool continued = false;  // "100 Continue" sent for the request being read
    std::size_t drained = 0;
};

Server::Server(Handler handler, Limits limits) : handler_(std::move(handler)), limits_(limits) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
    stop();
    for (auto& [fd, c] : conns_) {
        ::close(fd);
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
    if (wake_fd_ >= 0) {
        ::close(wake_fd_);
    }
}

int Server::bind(const std::string& host, int port, std::string& error) {
    // Every idle connection holds a descriptor: room for the limit on open connections.
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < limits_.max_connections + 64) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, limits_.max_connections + 64);
        ::setrlimit(RLIMIT_NOFILE, &nofile);
    }
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        len = sizeof *v6;
    } else {
        error = host + " is not a numeric address";
        return -1;
    }
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (ss.ss_family == AF_INET6) {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    listener_ = fd;
    return ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

void Server::wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::stop() {
    stop_ = true;
    work_cv_.notify_all();
    wake();
}

void Server::close_conn(int fd) {
    auto it = conns_.find(fd);
    if (it == conns_.end()) {
        return;
    }
    ::close(fd);
    conns_.erase(it);
    --open_;
}

void Server::evict_one() {
    Conn* oldest = nullptr;
    for (auto& [fd, c] : conns_) {
        if (c->state != Conn::State::Handling && (oldest == nullptr || c->deadline < oldest->deadline)) {
            oldest = c.get();
        }
    }
    if (oldest != nullptr) {
        close_conn(oldest->fd);
    }
}

void Server::accept_all() {
    for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        if (conns_.size() >= limits_.max_connections) {
            evict_one();
            if (conns_.size() >= limits_.max_connections) {
                ::close(fd);  // every one of them is being answered
                continue;
            }
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int buf = 256 * 1024;  // an event stream's bursts go out without waiting on the page
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->deadline = Clock::now() + limits_.head_deadline;
        conns_[fd] = std::move(c);
        ++open_;
    }
}

void Server::refuse(Conn& c, int status, const std::string& message) {
    Response res;
    res.status = status;
    res.body = message + "\n";
    std::string out = head_of(res, false, res.body.size(), true) + res.body;
    (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // Read what the client still sends for a moment, so that the close does not reset the
    // connection before it has read the answer.
    ::shutdown(c.fd, SHUT_WR);
    c.state = Conn::State::Draining;
    c.in.clear();
    c.in.shrink_to_fit();
    c.deadline = Clock::now() + std::chrono::milliseconds(1000);
}

void Server::advance(Conn& c) {
    if (c.state != Conn::State::Reading) {
        return;
    }
    ParseResult r = parse_request(c.in, limits_);
    if (r.what == Parsed::Error) {
        refuse(c, r.status, r.message);
        return;
    }
    if (r.what == Parsed::Incomplete) {
        if (c.peer_closed) {
            close_conn(c.fd);  // gone before its request was whole
        } else if (r.wants_continue && !c.continued) {
            c.continued = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        return;
    }
    c.in.erase(0, r.consumed);
    c.state = Conn::State::Handling;
    c.continued = false;
    bool keep = keep_alive(r.request);
    {
        std::lock_guard<std::mutex> lock(mu_);
        jobs_.push_back(Job{c.fd, std::move(r.request), keep});
    }
    work_cv_.notify_one();
}

void Server::on_readable(Conn& c) {
    char buf[16384];
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return;
    }
    if (c.state == Conn::State::Draining) {
        c.drained += n > 0 ? static_cast<std::size_t>(n) : 0;
        if (n <= 0 || c.drained > 1024 * 1024) {
            close_conn(c.fd);
        }
        return;
    }
    if (n < 0) {
        close_conn(c.fd);
        return;
    }
    if (n == 0) {
        c.peer_closed = true;  // a half-close: what it sent is still answered
    } else {
        c.in.append(buf, static_cast<std::size_t>(n));
    }
    if (c.state == Conn::State::Handling) {
        return;
    }
    // No request takes more than its head, its body and the chunked coding's overhead.
    std::size_t cap = limits_.max_head + 8 * limits_.max_body + 1024;
    const int fd = c.fd;
    advance(c);  // may close the connection
    auto it = conns_.find(fd);
    if (it != conns_.end() && it->second->state == Conn::State::Reading && it->second->in.size() > cap) {
        refuse(*it->second, 413, "the request is larger than this server takes");
    }
}

void Server::give_back(int fd, bool keep) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        returned_.push_back(Returned{fd, keep});
    }
    wake();
}

void Server::respond(Job& job) {
    Response res;
    try {
        handler_(job.request, res);
    } catch (const std::exception& e) {
        res = Response{};
        res.status = 500;
        res.body = std::string("internal error: ") + e.what() + "\n";
    }
    const bool head_only = job.request.method == "HEAD";
    bool keep = job.keep_alive && !res.close && !stop_ && !res.stream;
    std::string out;
    if (res.stream) {
        out = head_of(res, keep, static_cast<std::size_t>(std::max<std::int64_t>(0, res.stream_length)),
                      res.stream_length >= 0);
    } else {
        out = head_of(res, keep, res.body.size(), true);
        if (!head_only) {
            out += res.body;
        }
    }
    if (!write_all(job.fd, out, limits_.write_timeout, stop_)) {
        give_back(job.fd, false);
        return;
    }
    if (!res.stream || head_only) {
        give_back(job.fd, keep);
        return;
    }
    // A stream gets a thread of its own, so that the pool stays free for short requests.
    ++g_streams;
    int fd = job.fd;
    auto stream = std::move(res.stream);
    std::thread([this, fd, stream = std::move(stream)] {
        FdWriter w(fd, limits_.write_timeout, stop_);
        try {
            stream(w);
        } catch (...) {
        }
        give_back(fd, false);  // a stream ends its connection
        {
            std::lock_guard<std::mutex> lock(g_streams_mu);
            --g_streams;
        }
        g_streams_cv.notify_all();
    }).detach();
}

void Server::worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mu_);
            work_cv_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        respond(job);
    }
}

void Server::serve() {
    for (int i = 0; i < limits_.workers; ++i) {
        workers_.emplace_back([this] { worker(); });
    }
    std::vector<pollfd> fds;
    std::vector<int> ready;
    while (!stop_) {
        std::vector<Returned> back;
        {
            std::lock_guard<std::mutex> lock(mu_);
            back.swap(returned_);
        }
        auto now = Clock::now();
        for (const auto& r : back) {
            auto it = conns_.find(r.fd);
            if (it == conns_.end()) {
                continue;
            }
            if (!r.keep_alive) {
                close_conn(r.fd);
                continue;
            }
            Conn& c = *it->second;
            c.state = Conn::State::Reading;
            c.deadline = now + limits_.keep_alive;
            advance(c);  // a pipelined request may be waiting already
        }

        fds.clear();
        fds.push_back({listener_, POLLIN, 0});
        fds.push_back({wake_fd_, POLLIN, 0});
        auto next = now + std::chrono::seconds(1);
        for (auto& [fd, c] : conns_) {
            if (c->state == Conn::State::Handling) {
                continue;  // its bytes wait in the socket until its answer is out
            }
            fds.push_back({fd, static_cast<short>(c->peer_closed ? 0 : POLLIN | POLLRDHUP), 0});
            next = std::min(next, c->deadline);
        }
        int timeout = static_cast<int>(
            std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t v;
            (void)!::read(wake_fd_, &v, sizeof v);
        }
        ready.clear();
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents != 0) {
                ready.push_back(fds[i].fd);
            }
        }
        for (int fd : ready) {
            auto it = conns_.find(fd);
            if (it != conns_.end()) {
                on_readable(*it->second);
            }
        }
        if (fds[0].revents & POLLIN) {
            accept_all();
        }
        now = Clock::now();
        ready.clear();
        for (auto& [fd, c] : conns_) {
            if (c->state != Conn::State::Handling && c->deadline <= now) {
                ready.push_back(fd);
            }
        }
        for (int fd : ready) {
            Conn& c = *conns_[fd];
            if (c.state == Conn::State::Reading && !c.in.empty()) {
                refuse(c, 408, "the request did not arrive whole in time");
            } else {
                close_conn(fd);
            }
        }
    }
    stop_ = true;
    work_cv_.notify_all();
    for (auto& t : workers_) {
        t.join();
    }
    workers_.clear();
    {
        // The streams see the stop within their next wait.
        std::unique_lock<std::mutex> lock(g_streams_mu);
        g_streams_cv.wait_for(lock, std::chrono::seconds(5), [] { return g_streams.load() == 0; });
    }
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.clear();
}

}  // namespace f401daq::http
