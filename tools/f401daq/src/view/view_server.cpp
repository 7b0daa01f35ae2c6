#include "view/view_server.h"

#include "view/view_assets.h"

#include "view/http_server.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

namespace f401daq {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A page gets at most this many events per second: records arrive in batches, not one
// event per record.
constexpr auto kBatchInterval = std::chrono::milliseconds(25);
constexpr auto kStatusInterval = std::chrono::milliseconds(250);
constexpr std::size_t kMaxBatch = 4096;
// A page that opens is sent the latest records, enough for the longest window at 500/s.
constexpr std::uint64_t kBacklog = 30000;

json status_json(const SessionStatus& s, int streams)
{
    return json{{"state", s.state},
                {"detail", s.detail},
                {"port", s.port},
                {"mode", s.mode},
                {"rate", s.rate},
                {"real_rate", s.real_rate},
                {"table_hz", s.table_hz},
                {"vref", s.vref},
                {"records", s.records},
                {"gaps", s.gaps},
                {"missing", s.missing},
                {"malformed", s.malformed},
                {"out_of_order", s.out_of_order},
                {"reconnects", s.reconnects},
                {"recording", s.recording},
                {"recording_path", s.recording_path},
                {"recording_rows", s.recording_rows},
                {"recording_error", s.recording_error},
                {"finished_path", s.finished_path},
                {"finished_rows", s.finished_rows},
                {"streams", streams},
                {"limits", {{"fvz", {kRateMin, kRateMax}}, {"fper", {kTableHzMin, kTableHzMax}}}}};
}

void reply_json(http::Response& res, int status, const json& body)
{
    res.status = status;
    res.content_type = "application/json";
    res.body = body.dump();
}

void reply_error(http::Response& res, int status, const std::string& message)
{
    reply_json(res, status, json{{"error", message}});
}

void reply_text(http::Response& res, int status, const std::string& text)
{
    res.status = status;
    res.content_type = "text/plain";
    res.body = text + "\n";
}

// One "records" event: device times in 0.1 ms and values, the indexes that follow a gap.
std::string records_event(const RecordFeed::Batch& b)
{
    std::string out;
    out.reserve(64 + b.records.size() * 14);
    char num[32];
    out += "event: records\ndata: {\"seq\":";
    out += std::to_string(b.first_seq);
    out += ",\"skipped\":";
    out += std::to_string(b.skipped);
    out += ",\"table\":";
    out += !b.records.empty() && b.records.front().table ? "true" : "false";
    out += ",\"t\":[";
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        int n = std::snprintf(num, sizeof num, i == 0 ? "%" PRId64 : ",%" PRId64, b.records[i].device_ticks);
        out.append(num, static_cast<std::size_t>(n));
    }
    out += "],\"v\":[";
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        int n = std::snprintf(num, sizeof num, i == 0 ? "%d" : ",%d", b.records[i].value);
        out.append(num, static_cast<std::size_t>(n));
    }
    out += "],\"gap\":[";
    bool first = true;
    for (std::size_t i = 0; i < b.records.size(); ++i) {
        if (b.records[i].gap) {
            out += first ? "" : ",";
            out += std::to_string(i);
            first = false;
        }
    }
    out += "]}\n\n";
    return out;
}

// One page's stream: its cursor in the feed and when it last got what.
struct Stream {
    std::uint64_t cursor = 0;
    Clock::time_point last_batch{};
    Clock::time_point last_status{};
};

}  // namespace

ViewServer::ViewServer(BoardSession& session, const ListenAddress& listen) : session_(session), listen_(listen)
{
    http::Limits limits;
    limits.max_body = 4096;
    // A page that stops reading fills its socket; one that takes nothing for this long ends
    // its connection.
    limits.write_timeout = std::chrono::milliseconds(3000);
    http_ = std::make_unique<http::Server>([this](const http::Request& req, http::Response& res) { handle(req, res); },
                                           limits);
}

ViewServer::~ViewServer() = default;

int ViewServer::bind(std::string& error)
{
    std::string why;
    int port = http_->bind(listen_.host, listen_.port, why);
    if (port < 0) {
        error = "cannot listen on " + listen_.host + ":" + std::to_string(listen_.port) + " (" + why +
                "); choose another port with --listen " + (listen_.v6 ? "[" + listen_.host + "]" : listen_.host) +
                ":PORT, or 0 for a free one";
        return -1;
    }
    port_ = port;
    return port;
}

void ViewServer::serve() { http_->serve(); }

void ViewServer::stop() { http_->stop(); }

bool ViewServer::host_allowed(const std::string& host) const
{
    if (!listen_.loopback) {
        return true;  // served to the network on purpose: names for this machine vary
    }
    // On loopback, only the names of loopback: a page from elsewhere whose name was made to
    // point at 127.0.0.1 must not reach the board.
    std::string p = ":" + std::to_string(port_);
    return host == "127.0.0.1" + p || host == "localhost" + p || host == "[::1]" + p ||
           host == (listen_.v6 ? "[" + listen_.host + "]" : listen_.host) + p;
}

void ViewServer::handle(const http::Request& req, http::Response& res)
{
    if (!host_allowed(req.header("host"))) {
        reply_error(res, 403, "unexpected Host header; open the address f401daq view printed");
        return;
    }
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.method == "POST") {
        // A form on another site can post to this port; it cannot send JSON without the
        // browser asking this server first, and this server never says yes.
        std::string origin = req.header("origin");
        if (!origin.empty() && origin != "http://" + req.header("host")) {
            reply_error(res, 403, "requests from other sites are refused");
            return;
        }
        if (req.header("content-type").rfind("application/json", 0) != 0) {
            reply_error(res, 415, "send the request as application/json");
            return;
        }
    }
    static const std::regex asset(R"(/|/index\.html|/assets/[A-Za-z0-9._-]+)");
    const std::string& path = req.path;
    if (std::regex_match(path, asset)) {
        if (!get) {
            reply_text(res, 405, "request refused (HTTP 405)");
            res.headers.emplace_back("Allow", "GET, HEAD");
            return;
        }
        const ViewAsset* a = find_view_asset(path == "/index.html" ? "/" : path);
        if (a == nullptr) {
            reply_text(res, 404, "no such page: " + path);
            return;
        }
        res.headers.emplace_back("Cache-Control", "no-cache");
        res.content_type = std::string(a->content_type);
        res.static_body = a->body;
        return;
    }
    static const char* const kPosts[] = {"/api/command", "/api/record/start", "/api/record/stop", "/api/reconnect"};
    static const char* const kGets[] = {"/api/status", "/api/recording.csv", "/events"};
    bool is_post = std::find(std::begin(kPosts), std::end(kPosts), path) != std::end(kPosts);
    bool is_get = std::find(std::begin(kGets), std::end(kGets), path) != std::end(kGets);
    if (!is_post && !is_get) {
        reply_text(res, 404, "no such page: " + path);
        return;
    }
    if ((is_post && req.method != "POST") || (is_get && !get)) {
        reply_text(res, 405, "request refused (HTTP 405)");
        res.headers.emplace_back("Allow", is_post ? "POST" : "GET, HEAD");
        return;
    }
    if (path == "/api/status") {
        reply_json(res, 200, status_json(session_.status(), streams_));
    } else if (path == "/events") {
        events(res);
    } else if (path == "/api/recording.csv") {
        recording_csv(res);
    } else if (path == "/api/command") {
        json body = json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("command") || !body["command"].is_string()) {
            reply_error(
                res, 400,
                R"(send {"command": "fvz", "value": "100"}: a command of the board and, for fvz and fper, its value)");
            return;
        }
        for (const auto& item : body.items()) {
            if (item.key() != "command" && item.key() != "value") {
                reply_error(res, 400, "unknown field '" + item.key() + "'; only command and value are taken");
                return;
            }
        }
        CommandRequest r{body["command"].get<std::string>(), std::nullopt};
        if (body.contains("value")) {
            const json& v = body["value"];
            if (v.is_string()) {
                r.value = v.get<std::string>();
            } else if (v.is_number_unsigned()) {
                r.value = std::to_string(v.get<std::uint64_t>());
            } else {
                r.value = v.dump();  // refused below: not digits
            }
        }
        CheckedCommand c = check_command_request(r);
        SessionReply reply = session_.command(c);
        if (reply.http_status != 200) {
            reply_error(res, reply.http_status, reply.message);
            return;
        }
        reply_json(res, 200, json{{"sent", reply.message}, {"status", status_json(session_.status(), streams_)}});
    } else {
        SessionReply reply = path == "/api/record/start"  ? session_.start_recording()
                             : path == "/api/record/stop" ? session_.stop_recording()
                                                          : session_.reconnect();
        if (reply.http_status != 200) {
            reply_error(res, reply.http_status, reply.message);
        } else {
            reply_json(res, 200,
                       json{{"message", reply.message}, {"status", status_json(session_.status(), streams_)}});
        }
    }
}

void ViewServer::recording_csv(http::Response& res)
{
    SessionStatus s = session_.status();
    if (s.finished_path.empty()) {
        reply_error(res, 404, "no recording has been finished yet; press Record, then Stop recording");
        return;
    }
    auto file = std::make_shared<std::ifstream>(s.finished_path, std::ios::binary);
    file->seekg(0, std::ios::end);
    std::streamoff size = file->tellg();
    file->seekg(0);
    if (!*file || size < 0) {
        reply_error(res, 410, s.finished_path + " can no longer be read");
        return;
    }
    std::string name = s.finished_path.substr(s.finished_path.find_last_of('/') + 1);
    res.content_type = "text/csv";
    res.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.stream_length = size;
    auto left = std::make_shared<std::streamoff>(size);
    res.stream = [file, left](std::string& out) {
        if (*left <= 0) {
            return http::Pull::End;
        }
        out.resize(static_cast<std::size_t>(std::min<std::streamoff>(*left, 65536)));
        file->read(out.data(), static_cast<std::streamsize>(out.size()));
        std::streamsize got = file->gcount();
        if (got <= 0) {
            throw std::runtime_error("the recording was cut while it was sent");
        }
        out.resize(static_cast<std::size_t>(got));
        *left -= got;
        return http::Pull::Ready;
    };
}

void ViewServer::events(http::Response& res)
{
    if (++streams_ > kMaxStreams) {
        --streams_;
        // The connection ends with this answer, whatever the client asked: a client that
        // keeps its socket holds nothing of the server's.
        reply_error(res, 503, "too many pages are watching (" + std::to_string(kMaxStreams) + "); close some");
        res.close = true;
        return;
    }
    auto stream = std::make_shared<Stream>();
    std::uint64_t next = session_.feed().next_seq();
    stream->cursor = next > kBacklog ? next - kBacklog : 0;
    res.content_type = "text/event-stream";
    res.headers.emplace_back("Cache-Control", "no-store");
    // The stream's share of the limit is given back when the server drops its source.
    auto release = std::shared_ptr<void>(nullptr, [this](void*) { --streams_; });
    res.stream = [this, stream, release](std::string& out) {
        auto now = Clock::now();
        if (now - stream->last_status >= kStatusInterval) {
            out = "event: status\ndata: " + status_json(session_.status(), streams_).dump() + "\n\n";
            stream->last_status = now;
        }
        if (now - stream->last_batch >= kBatchInterval) {
            auto batch = session_.feed().read(stream->cursor, kMaxBatch, std::chrono::milliseconds(0));
            if (!batch.records.empty() || batch.skipped > 0) {
                out += records_event(batch);
                stream->last_batch = now;
            }
        }
        return http::Pull::Ready;  // an empty answer waits for the next tick
    };
}

}  // namespace f401daq
