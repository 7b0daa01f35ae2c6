#include "view/http_server.h"

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace f401daq::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// A byte no header name or value may hold: the C0 controls but the tab, and DEL. A bare CR
// would end the line for one reader and not for another.
bool control_byte(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

unsigned int whole_seconds(std::chrono::milliseconds t)
{
    return static_cast<unsigned int>(std::max<long long>(1, (t.count() + 999) / 1000));
}

}  // namespace

std::string Request::header(std::string_view name) const
{
    std::string n = lower(name);
    for (const auto& [k, v] : headers) {
        if (k == n) {
            return v;
        }
    }
    return "";
}

const char* reason(int status)
{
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

// What the server keeps of one connection (the library's socket context).
struct Conn {
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    bool waiting_head = true;   // between requests: no request head taken yet
    bool reading_body = false;  // the head taken, its body still coming
    bool had_request = false;
    Clock::time_point deadline{};  // for the head it waits for
    // A refusal the loop writes itself, while the library is still reading the request (it
    // answers only once a request is whole): status and text, then the write side closes
    // and, a moment later, the read side.
    int refuse_status = 0;
    std::string refuse_text;
    bool refused = false;
    Clock::time_point refused_at{};
    std::list<Conn*>::iterator self;
};

// One request on its way: what the handler is given and what it answered.
struct Exchange {
    Request request;
    bool too_large = false;
    enum class State { Reading, Working, Done } state = State::Reading;
    Response response;
};

// A streaming response's state, owned by the library's response object.
struct StreamBody {
    struct Server::Impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    std::function<Pull(std::string&)> source;
    std::string pending;
    std::size_t offset = 0;
    bool first = true;
    bool ended = false;
};

struct Server::Impl {
    Handler handler;
    Limits limits;
    int listener = -1;
    bool v6 = false;
    MHD_Daemon* daemon = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> open{0};

    std::list<Conn*> conns;                        // in the order they last began to wait for a head: the loop's own
    std::vector<MHD_Connection*> waiting_streams;  // suspended until the next tick: the loop's own
    Clock::time_point next_tick{};
    Clock::time_point next_hangup_check{};

    std::mutex mu;  // guards the job queue
    std::condition_variable work_cv;
    struct Job {
        MHD_Connection* connection;
        Exchange* exchange;
    };
    std::deque<Job> jobs;
    std::atomic<int> working{0};
    std::vector<std::thread> workers;

    Impl(Handler h, Limits l) : handler(std::move(h)), limits(l) {}

    void touch_waiting(Conn& c, std::chrono::milliseconds wait)
    {
        c.waiting_head = true;
        c.reading_body = false;
        c.deadline = Clock::now() + wait;
        conns.splice(conns.end(), conns, c.self);  // the one that waited longest stays first
    }

    // The oldest connection that waits for a head gives way.
    void evict_one()
    {
        for (Conn* c : conns) {
            if (c->waiting_head && !c->refused) {
                c->refused = true;
                c->refused_at = Clock::now() - std::chrono::seconds(10);  // closes at once
                ::shutdown(c->fd, SHUT_RDWR);
                return;
            }
        }
    }

    void refuse_raw(Conn& c)
    {
        std::string body = c.refuse_text + "\n";
        std::string out =
            "HTTP/1.1 " + std::to_string(c.refuse_status) + " " + reason(c.refuse_status) +
            "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c.fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // Read what the client still sends for a moment, so that the close does not reset the
        // connection before the client has read the answer.
        ::shutdown(c.fd, SHUT_WR);
        c.refused = true;
        c.refused_at = Clock::now();
        MHD_set_connection_option(c.mhd, MHD_CONNECTION_OPTION_TIMEOUT, 1u);
    }

    // A client that closed its side while no request of its is under way is gone: what it
    // sent whole has been answered, and the library, which has read all there was, would
    // wait for the next request until the deadline.
    void close_hung_up()
    {
        std::vector<pollfd> fds;
        std::vector<Conn*> who;
        for (Conn* c : conns) {
            if (c->waiting_head && !c->refused) {
                fds.push_back({c->fd, POLLRDHUP, 0});
                who.push_back(c);
            }
        }
        if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) {
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
                who[i]->refused = true;
                who[i]->refused_at = Clock::now() - std::chrono::seconds(10);
                ::shutdown(who[i]->fd, SHUT_RDWR);
            }
        }
    }

    // Deadlines and refusals: run on the loop between the library's passes.
    void sweep()
    {
        auto now = Clock::now();
        std::vector<Conn*> due;
        for (Conn* c : conns) {
            if (c->refused) {
                if (now - c->refused_at >= std::chrono::seconds(1)) {
                    ::shutdown(c->fd, SHUT_RD);  // the library sees the end and closes it
                }
                continue;
            }
            if (c->refuse_status != 0) {
                refuse_raw(*c);
            } else if ((c->waiting_head || c->reading_body) && c->deadline <= now) {
                if (c->waiting_head && c->had_request) {
                    c->refused = true;  // a kept connection that stays idle just ends
                    c->refused_at = now - std::chrono::seconds(10);
                    ::shutdown(c->fd, SHUT_RDWR);
                } else {
                    c->refuse_status = 408;
                    c->refuse_text = "the request did not arrive whole in time";
                    refuse_raw(*c);
                }
            }
        }
        if (now >= next_hangup_check) {
            next_hangup_check = now + std::chrono::milliseconds(100);
            close_hung_up();
        }
        if (now >= next_tick) {
            next_tick = now + limits.stream_tick;
            std::vector<MHD_Connection*> ready;
            ready.swap(waiting_streams);
            for (MHD_Connection* m : ready) {
                MHD_resume_connection(m);
            }
        }
    }

    // Queues `res` on the connection; false when the library took none.
    bool queue(MHD_Connection* connection, Response& res)
    {
        MHD_Response* r = nullptr;
        if (res.stream) {
            auto* body = new StreamBody;
            body->server = this;
            body->connection = connection;
            const MHD_ConnectionInfo* fd_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            body->fd = fd_info != nullptr ? fd_info->connect_fd : -1;
            body->source = std::move(res.stream);
            r = MHD_create_response_from_callback(
                res.stream_length >= 0 ? static_cast<std::uint64_t>(res.stream_length) : MHD_SIZE_UNKNOWN, 64 * 1024,
                &Impl::read_stream, body, &Impl::free_stream);
            if (r == nullptr) {
                delete body;
                return false;
            }
            if (res.stream_length < 0) {
                // No chunked coding: the stream ends with its connection, as a page's
                // EventSource and a plain reader both expect.
                MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
            }
            // A stream whose client takes nothing for the write timeout is dropped.
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, whole_seconds(limits.write_timeout));
        } else {
            // The library sends the head alone for HEAD.
            r = res.static_body.data() != nullptr
                    ? MHD_create_response_from_buffer(res.static_body.size(), const_cast<char*>(res.static_body.data()),
                                                      MHD_RESPMEM_PERSISTENT)
                    : MHD_create_response_from_buffer(res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
            if (r == nullptr) {
                return false;
            }
        }
        if (!res.content_type.empty()) {
            MHD_add_response_header(r, "Content-Type", res.content_type.c_str());
        }
        for (const auto& [k, v] : res.headers) {
            MHD_add_response_header(r, k.c_str(), v.c_str());
        }
        if (res.close || stop) {
            MHD_add_response_header(r, "Connection", "close");
        }
        MHD_Result ok = MHD_queue_response(connection, static_cast<unsigned int>(res.status), r);
        MHD_destroy_response(r);
        return ok == MHD_YES;
    }

    MHD_Result refuse(MHD_Connection* connection, int status, const std::string& text)
    {
        Response res;
        res.status = status;
        res.body = text + "\n";
        res.close = true;
        return queue(connection, res) ? MHD_YES : MHD_NO;
    }

    static Conn* conn_of(MHD_Connection* connection)
    {
        const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
    }

    // The head is whole: what the library took, checked against what the view takes.
    MHD_Result begin(MHD_Connection* connection, Conn& c, Exchange& ex, const char* url, const char* method,
                     const char* version)
    {
        Request& req = ex.request;
        req.method = method;
        req.path = url;
        req.version = version;
        struct Scan {
            Request* req;
            std::size_t hosts = 0;
            bool control = false;
        } scan{&req};
        MHD_get_connection_values_n(
            connection, MHD_HEADER_KIND,
            [](void* cls, MHD_ValueKind, const char* key, std::size_t key_size, const char* value,
               std::size_t value_size) -> MHD_Result {
                auto* s = static_cast<Scan*>(cls);
                std::string_view k(key, key_size);
                std::string_view v(value != nullptr ? value : "", value != nullptr ? value_size : 0);
                for (char c : k) {
                    s->control |= control_byte(static_cast<unsigned char>(c));
                }
                for (char c : v) {
                    s->control |= control_byte(static_cast<unsigned char>(c));
                }
                std::string name = lower(k);
                s->hosts += name == "host";
                s->req->headers.emplace_back(std::move(name), std::string(v));
                return MHD_YES;
            },
            &scan);
        const MHD_ConnectionInfo* size = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if ((size != nullptr && size->header_size > limits.max_head)) {
            return refuse(connection, 431,
                          "the request head is larger than " + std::to_string(limits.max_head) + " bytes");
        }
        if (req.headers.size() > limits.max_headers) {
            return refuse(connection, 431, "more than " + std::to_string(limits.max_headers) + " header lines");
        }
        if (scan.control) {
            return refuse(connection, 400, "a control character in a header");
        }
        if (scan.hosts != 1) {
            return refuse(connection, 400, "a request takes exactly one Host header");
        }
        // The body's length: chunked, or Content-Length (never both: which one a proxy in
        // between believes would be anyone's guess).
        std::string te;
        std::string length;
        bool has_length = false;
        for (const auto& [k, v] : req.headers) {
            if (k == "transfer-encoding") {
                te += te.empty() ? lower(v) : "," + lower(v);
            } else if (k == "content-length") {
                if (has_length && v != length) {
                    return refuse(connection, 400, "two different Content-Length headers");
                }
                has_length = true;
                length = v;
            }
        }
        if (!te.empty() && has_length) {
            return refuse(connection, 400, "both Transfer-Encoding and Content-Length");
        }
        if (!te.empty() && te != "chunked") {
            return refuse(connection, 501, "only the chunked transfer coding is taken");
        }
        if (has_length) {
            if (length.empty() || length.size() > 12 || length.find_first_not_of("0123456789") != std::string::npos) {
                return refuse(connection, 400, "a malformed Content-Length");
            }
            if (std::stoull(length) > limits.max_body) {
                return refuse(connection, 413,
                              "the request body is larger than " + std::to_string(limits.max_body) + " bytes");
            }
        }
        if (!te.empty() || (has_length && length != "0")) {
            // The body has the same time to arrive whole as a head.
            c.reading_body = true;
            c.deadline = Clock::now() + limits.head_deadline;
        }
        return MHD_YES;
    }

    MHD_Result access(MHD_Connection* connection, const char* url, const char* method, const char* version,
                      const char* upload_data, std::size_t* upload_data_size, void** con_cls)
    {
        Conn* c = conn_of(connection);
        if (c == nullptr || c->refused) {
            return MHD_NO;
        }
        auto* ex = static_cast<Exchange*>(*con_cls);
        if (ex == nullptr) {
            ex = new Exchange;
            *con_cls = ex;
            c->waiting_head = false;
            c->had_request = true;
            return begin(connection, *c, *ex, url, method, version);
        }
        if (*upload_data_size != 0) {
            if (!ex->too_large && ex->request.body.size() + *upload_data_size <= limits.max_body) {
                ex->request.body.append(upload_data, *upload_data_size);
            } else if (!ex->too_large) {
                // The library answers only once the request is whole: the loop answers now.
                ex->too_large = true;
                c->refuse_status = 413;
                c->refuse_text = "the request body is larger than " + std::to_string(limits.max_body) + " bytes";
            }
            *upload_data_size = 0;
            return MHD_YES;
        }
        c->reading_body = false;
        if (ex->too_large) {
            c->refuse_status = 0;  // whole after all: answered the ordinary way
            return refuse(connection, 413,
                          "the request body is larger than " + std::to_string(limits.max_body) + " bytes");
        }
        switch (ex->state) {
        case Exchange::State::Reading:
            if (ex->request.method == "GET" || ex->request.method == "HEAD") {
                run(*ex);
                return queue(connection, ex->response) ? MHD_YES : MHD_NO;
            }
            ex->state = Exchange::State::Working;
            MHD_suspend_connection(connection);
            {
                std::lock_guard<std::mutex> lock(mu);
                jobs.push_back(Job{connection, ex});
                ++working;
            }
            work_cv.notify_one();
            return MHD_YES;
        case Exchange::State::Working: return MHD_YES;  // resumed before its answer: not by this server
        case Exchange::State::Done: return queue(connection, ex->response) ? MHD_YES : MHD_NO;
        }
        return MHD_NO;
    }

    void run(Exchange& ex)
    {
        try {
            handler(ex.request, ex.response);
        } catch (const std::exception& e) {
            ex.response = Response{};
            ex.response.status = 500;
            ex.response.body = std::string("internal error: ") + e.what() + "\n";
        }
    }

    void worker()
    {
        for (;;) {
            Job job{};
            {
                std::unique_lock<std::mutex> lock(mu);
                work_cv.wait(lock, [this] { return stop || !jobs.empty(); });
                if (jobs.empty()) {
                    return;
                }
                job = jobs.front();
                jobs.pop_front();
            }
            run(*job.exchange);
            job.exchange->state = Exchange::State::Done;
            MHD_resume_connection(job.connection);
            --working;
        }
    }

    // The library asks a stream for more whenever its client can take it.
    static ssize_t read_stream(void* cls, std::uint64_t, char* buf, std::size_t max)
    {
        auto* s = static_cast<StreamBody*>(cls);
        if (s->offset == s->pending.size()) {
            s->pending.clear();
            s->offset = 0;
            if (s->ended || s->server->stop) {
                return MHD_CONTENT_READER_END_OF_STREAM;
            }
            // A client that closed its side (or the connection) ends its stream; the first
            // answer goes out before looking, so one that half-closed after its request still
            // gets it.
            if (!s->first && s->fd >= 0) {
                pollfd p{s->fd, POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
                    return MHD_CONTENT_READER_END_OF_STREAM;
                }
            }
            Pull what = Pull::End;
            try {
                what = s->source(s->pending);
            } catch (...) {
                return MHD_CONTENT_READER_END_WITH_ERROR;
            }
            s->first = false;
            if (what == Pull::End) {
                s->ended = true;
                if (s->pending.empty()) {
                    return MHD_CONTENT_READER_END_OF_STREAM;
                }
            }
            if (s->pending.empty()) {
                // Nothing to say: set aside until the next tick, holding no thread.
                MHD_suspend_connection(s->connection);
                s->server->waiting_streams.push_back(s->connection);
                return 0;
            }
        }
        std::size_t n = std::min(max, s->pending.size() - s->offset);
        std::memcpy(buf, s->pending.data() + s->offset, n);
        s->offset += n;
        return static_cast<ssize_t>(n);
    }

    static void free_stream(void* cls) { delete static_cast<StreamBody*>(cls); }

    static MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                                const char* version, const char* upload_data, std::size_t* upload_data_size,
                                void** con_cls)
    {
        return static_cast<Impl*>(cls)->access(connection, url, method, version, upload_data, upload_data_size,
                                               con_cls);
    }

    static void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode)
    {
        auto* self = static_cast<Impl*>(cls);
        delete static_cast<Exchange*>(*con_cls);
        *con_cls = nullptr;
        if (Conn* c = conn_of(connection); c != nullptr && !c->refused) {
            self->touch_waiting(*c, self->limits.keep_alive);
            MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                                      whole_seconds(self->limits.head_deadline) + 2);
        }
    }

    static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                              MHD_ConnectionNotificationCode code)
    {
        auto* self = static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* c = new Conn;
            c->mhd = connection;
            const MHD_ConnectionInfo* fd_info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = fd_info != nullptr ? fd_info->connect_fd : -1;
            c->self = self->conns.insert(self->conns.end(), c);
            self->touch_waiting(*c, self->limits.head_deadline);
            *socket_context = c;
            if (++self->open > self->limits.max_connections) {
                self->evict_one();
            }
            int buf = 256 * 1024;  // an event stream's bursts go out without waiting on the page
            ::setsockopt(c->fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* c = static_cast<Conn*>(*socket_context);
            if (c != nullptr) {
                self->conns.erase(c->self);
                delete c;
                --self->open;
            }
            *socket_context = nullptr;
        }
    }
};

Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

Server::~Server()
{
    stop();
    if (impl_->daemon != nullptr) {
        MHD_stop_daemon(impl_->daemon);
    }
    if (impl_->listener >= 0) {
        ::close(impl_->listener);
    }
}

bool Server::stopping() const { return impl_->stop; }

std::size_t Server::connections() const { return impl_->open.load(); }

int Server::bind(const std::string& host, int port, std::string& error)
{
    // Every idle connection holds a descriptor: room for the limit on open connections.
    const Limits& limits = impl_->limits;
    rlimit nofile{};
    if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < limits.max_connections + 64) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, limits.max_connections + 64);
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
    impl_->listener = fd;
    impl_->v6 = ss.ss_family == AF_INET6;
    return ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

void Server::stop()
{
    impl_->stop = true;
    impl_->work_cv.notify_all();
}

void Server::serve()
{
    Impl& s = *impl_;
    const Limits& l = s.limits;
    unsigned int flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (s.v6 ? MHD_USE_IPv6 : 0);
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_access, &s, MHD_OPTION_LISTEN_SOCKET, s.listener,
                                // Past the limit the library accepts a few more, so that the oldest waiting
                                // connection gives way to the newest instead of the newest waiting in the backlog.
                                MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(l.max_connections + 16),
                                // The head, its parsed headers and the answer's head share this pool.
                                MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<std::size_t>(2 * l.max_head),
                                MHD_OPTION_CONNECTION_TIMEOUT, whole_seconds(l.head_deadline) + 2,
                                MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &s, MHD_OPTION_NOTIFY_COMPLETED,
                                &Impl::on_completed, &s, MHD_OPTION_END);
    if (s.daemon == nullptr) {
        return;
    }
    s.listener = -1;  // the library's now: it closes it
    for (int i = 0; i < l.workers; ++i) {
        s.workers.emplace_back([&s] { s.worker(); });
    }
    while (!s.stop) {
        MHD_run_wait(s.daemon, static_cast<std::int32_t>(l.stream_tick.count()));
        s.sweep();
    }
    // Whatever is on its way: the workers' answers, then every stream set aside, end.
    s.work_cv.notify_all();
    for (auto& t : s.workers) {
        t.join();
    }
    s.workers.clear();
    for (MHD_Connection* m : s.waiting_streams) {
        MHD_resume_connection(m);
    }
    s.waiting_streams.clear();
    MHD_run(s.daemon);
    MHD_stop_daemon(s.daemon);
    s.daemon = nullptr;
}

}  // namespace f401daq::http
