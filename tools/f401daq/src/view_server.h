// The HTTP side of f401daq view: the page and its assets, the record stream as Server-Sent
// Events, and a small JSON interface for the page's controls.
#pragma once

#include "view_request.h"
#include "view_session.h"

#include <atomic>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace f401daq {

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
    void routes();
    bool host_allowed(const std::string& host) const;

    BoardSession& session_;
    ListenAddress listen_;
    int port_ = 0;
    std::unique_ptr<httplib::Server> http_;
    std::atomic<int> streams_{0};
};

}  // namespace f401daq
