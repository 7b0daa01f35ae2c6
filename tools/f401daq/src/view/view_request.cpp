#include "view/view_request.h"

#include <arpa/inet.h>
#include <stdexcept>

namespace f401daq {

namespace {

struct Keyword {
    const char* name;
    int lo;  // 0, 0: takes no value
    int hi;
    const char* unit;
};

constexpr Keyword kKeywords[] = {
    {"adc", 0, 0, ""},
    {"start", 0, 0, ""},
    {"stop", 0, 0, ""},
    {"tim_rst", 0, 0, ""},
    {"fvz", kRateMin, kRateMax, "samples per second"},
    {"fper", kTableHzMin, kTableHzMax, "Hz for the table sine"},
};

CheckedCommand refuse(std::string why) { return {"", std::move(why)}; }

std::string range_text(const Keyword& k) { return std::to_string(k.lo) + " to " + std::to_string(k.hi) + " " + k.unit; }

}  // namespace

CheckedCommand check_command_request(const CommandRequest& req)
{
    const Keyword* k = nullptr;
    for (const auto& candidate : kKeywords) {
        if (req.command == candidate.name) {
            k = &candidate;
        }
    }
    if (k == nullptr) {
        return refuse("'" + req.command +
                      "' is not a command of the board; use adc, start, stop, tim_rst, fvz or fper");
    }
    bool takes_value = k->hi > 0;
    if (!takes_value) {
        if (req.value.has_value()) {
            return refuse(std::string(k->name) + " takes no value");
        }
        return {k->name, ""};
    }
    if (!req.value.has_value() || req.value->empty()) {
        return refuse(std::string(k->name) + " needs a value: " + range_text(*k));
    }
    const std::string& v = *req.value;
    if (v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) {
        return refuse("'" + v + "' is not a plain whole number; " + k->name + " takes " + range_text(*k));
    }
    long n = std::stol(v);
    if (n < k->lo || n > k->hi) {
        return refuse("'" + v + "' is out of range; " + k->name + " takes " + range_text(*k));
    }
    // Leading zeros are dropped: the board would read "0500" as 500 too, but the line that
    // goes out is the number the page shows.
    return {std::string(k->name) + "=" + std::to_string(n), ""};
}

ListenAddress parse_listen_address(const std::string& text)
{
    auto bad = [&](const std::string& why) {
        return std::invalid_argument("--listen " + text + ": " + why +
                                     "; write HOST:PORT with a numeric address, e.g. 127.0.0.1:8080 or [::1]:8080");
    };
    ListenAddress a;
    std::string host = "127.0.0.1";
    std::string port = text;
    std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        } else if (host.find(':') != std::string::npos) {
            throw bad("an IPv6 address goes in brackets");
        }
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stol(port) > 65535) {
        throw bad("'" + port + "' is not a port number (0 to 65535; 0 picks a free one)");
    }
    a.port = static_cast<int>(std::stol(port));
    if (host == "localhost") {
        host = "127.0.0.1";
    }
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        a.loopback = (ntohl(v4.s_addr) >> 24) == 127;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        a.v6 = true;
        a.loopback = IN6_IS_ADDR_LOOPBACK(&v6);
    } else {
        throw bad("'" + host + "' is not a numeric address");
    }
    a.host = host;
    return a;
}

std::string page_url(const ListenAddress& a, int bound_port)
{
    std::string host = a.host;
    if (host == "0.0.0.0") {
        host = "127.0.0.1";
    } else if (host == "::") {
        host = "::1";
    }
    if (host.find(':') != std::string::npos) {
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(bound_port) + "/";
}

}  // namespace f401daq
