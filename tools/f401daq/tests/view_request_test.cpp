// What the live page may send: the board's keywords, values as plain whole numbers in range,
// nothing else; and the address the page is served on.
#include "view/view_request.h"

#include <gtest/gtest.h>

using namespace f401daq;

namespace {

struct Case {
    const char* command;
    const char* value;  // nullptr: no value
    const char* line;   // nullptr: refused
    const char* error_has;
};

const Case kCases[] = {
    {"adc", nullptr, "adc", ""},
    {"start", nullptr, "start", ""},
    {"stop", nullptr, "stop", ""},
    {"tim_rst", nullptr, "tim_rst", ""},
    {"fvz", "1", "fvz=1", ""},
    {"fvz", "500", "fvz=500", ""},
    {"fvz", "0500", "fvz=500", ""},
    {"fper", "10", "fper=10", ""},
    {"fvz", "501", nullptr, "1 to 500"},
    {"fvz", "0", nullptr, "1 to 500"},
    {"fvz", "50Hz", nullptr, "not a plain whole number"},
    {"fvz", " 50", nullptr, "not a plain whole number"},
    {"fvz", "+50", nullptr, "not a plain whole number"},
    {"fvz", "-5", nullptr, "not a plain whole number"},
    {"fvz", "12.5", nullptr, "not a plain whole number"},
    {"fvz", "99999999999999999999", nullptr, "not a plain whole number"},
    {"fvz", "", nullptr, "needs a value"},
    {"fvz", nullptr, nullptr, "needs a value"},
    {"fper", "11", nullptr, "1 to 10"},
    {"fper", "0", nullptr, "1 to 10"},
    {"stop", "1", nullptr, "takes no value"},
    {"adc 5", nullptr, nullptr, "not a command"},
    {"ADC", nullptr, nullptr, "not a command"},
    {"fvz=100", nullptr, nullptr, "not a command"},
    {"", nullptr, nullptr, "not a command"},
    {"stop\r\nadc", nullptr, nullptr, "not a command"},
};

}  // namespace

TEST(ViewRequest, OnlyTheBoardsCommandsWithPlainValuesInRange)
{
    for (const Case& c : kCases) {
        CommandRequest r{c.command, c.value ? std::optional<std::string>(c.value) : std::nullopt};
        CheckedCommand got = check_command_request(r);
        SCOPED_TRACE(std::string(c.command) + " / " + (c.value ? c.value : "(none)"));
        if (c.line != nullptr) {
            EXPECT_TRUE(got.ok()) << got.error;
            EXPECT_EQ(got.line, c.line);
        } else {
            EXPECT_FALSE(got.ok());
            EXPECT_EQ(got.line, "");
            EXPECT_NE(got.error.find(c.error_has), std::string::npos) << got.error;
        }
    }
}

TEST(ViewRequest, ListenAddresses)
{
    auto a = parse_listen_address("127.0.0.1:8080");
    EXPECT_EQ(a.host, "127.0.0.1");
    EXPECT_EQ(a.port, 8080);
    EXPECT_TRUE(a.loopback);
    EXPECT_EQ(page_url(a, 8080), "http://127.0.0.1:8080/");

    auto v6 = parse_listen_address("[::1]:0");
    EXPECT_TRUE(v6.v6);
    EXPECT_TRUE(v6.loopback);
    EXPECT_EQ(page_url(v6, 4321), "http://[::1]:4321/");

    EXPECT_TRUE(parse_listen_address("localhost:9000").loopback);
    EXPECT_TRUE(parse_listen_address("127.1.2.3:9000").loopback);
    EXPECT_EQ(parse_listen_address("9000").host, "127.0.0.1");

    auto any = parse_listen_address("0.0.0.0:8080");
    EXPECT_FALSE(any.loopback);
    EXPECT_EQ(page_url(any, 8080), "http://127.0.0.1:8080/");
    EXPECT_FALSE(parse_listen_address("[::]:8080").loopback);
    EXPECT_FALSE(parse_listen_address("192.0.2.7:8080").loopback);

    for (const char* bad : {"example.com:80", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:http", "::1:80", ":80x"}) {
        EXPECT_THROW(parse_listen_address(bad), std::invalid_argument) << bad;
    }
}
