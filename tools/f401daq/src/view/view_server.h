// The HTTP side of f401daq view: the page and its assets, the record stream as Server-Sent
// Events, and a small JSON interface for the page's controls.
#pragma once

#include "view/view_request.h"
#include "view/view_session.h"

#include <atomic>
#include <memory>
#include <string>

namespace f401daq {

namespace http {
class Server;
struct Request;
struct Response;
}  // namespace http

class ViewServer {
public:
    ViewServer(BoardSession& session, const ListenAddress& listen);
    ~ViewServer();

    // Binds the address; returns the port, or -1 (the message in `error`).
    int bind(std::string& error);
    // Serves until stop(); call from a thread of its own.
    void serve();
    void stop();
    int streams() const { return streams_; }

    static constexpr int kMaxStreams = 32;

private:
    void handle(const http::Request& req, http::Response& res);
    void events(http::Response& res);
    void recording_csv(http::Response& res);
    bool host_allowed(const std::string& host) const;

    BoardSession& session_;
    ListenAddress listen_;
    int port_ = 0;
    std::unique_ptr<http::Server> http_;
    std::atomic<int> streams_{0};
};

}  // namespace f401daq
