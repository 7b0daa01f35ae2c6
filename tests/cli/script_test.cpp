#include "script.h"
#include "sim/time_units.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace f401emu {
namespace {

std::vector<ScriptEntry> parse(const std::string& text)
{
    std::istringstream in(text);
    return parse_script(in, "s.txt");
}

TEST(Script, EntriesWithTimesTextAndLineNumbers)
{
    const auto entries = parse(
        "# rate first, then the table signal\n"
        "\n"
        "0.1 fvz=500\\r\n"
        "0.5\tstart\\r\n"
        "   2     stop\\n   \r\n"
        "2 #1 is text, not a comment\\r\n");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].when, from_ms(100));
    EXPECT_EQ(entries[0].bytes, "fvz=500\r");
    EXPECT_EQ(entries[0].line, 3);
    EXPECT_EQ(entries[1].when, from_ms(500));
    EXPECT_EQ(entries[1].bytes, "start\r");
    EXPECT_EQ(entries[2].when, from_ms(2'000));
    EXPECT_EQ(entries[2].bytes, "stop\n");
    EXPECT_EQ(entries[2].line, 5);
    EXPECT_EQ(entries[3].bytes, "#1 is text, not a comment\r");
}

TEST(Script, ButtonLinesWorkTheUserButton)
{
    const auto entries = parse("0.1 @button press\n0.2 \\x40button press\n0.3   @button release  \n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].kind, ScriptEntry::Kind::ButtonPress);
    EXPECT_TRUE(entries[0].bytes.empty());
    EXPECT_EQ(entries[1].kind, ScriptEntry::Kind::Serial);
    EXPECT_EQ(entries[1].bytes, "@button press");
    EXPECT_EQ(entries[2].kind, ScriptEntry::Kind::ButtonRelease);
    EXPECT_EQ(entries[2].when, 2 * entries[0].when + entries[0].when);
    try {
        parse("1 @button push\n");
        ADD_FAILURE() << "accepted an unknown board action";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("s.txt:1: '@button push' is no board action"), std::string::npos)
            << e.what();
    }
}

TEST(Script, Escapes)
{
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"adc\\r\\n", "adc\r\n"},
        {"a\\tb", "a\tb"},
        {"back\\\\slash", "back\\slash"},
        {"\\x20adc", " adc"},
        {"st\\x00op\\x0D", std::string("st\0op\r", 6)},
        {"\\xff\\xFe", "\xff\xfe"},
        {"\\\\r", "\\r"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unescape(c.text), c.bytes) << c.text;
    }
}

TEST(Script, ErrorsNameTheFileAndLine)
{
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"0.1 adc\\r\nsoon start\\r\n", "s.txt:2: 'soon' is not a time"},
        {"0.1\n", "s.txt:1: no text after the time 0.1"},
        {"-1 adc\n", "s.txt:1: time -1 is negative"},
        {"1 adc\n\n0.5 stop\n", "s.txt:3: time 0.5 is before the previous line's"},
        {"1 adc\\q\n", "s.txt:1: unknown escape \\q"},
        {"1 adc\\x4\n", "s.txt:1: \\x needs two hex digits"},
        {"1 adc\\xg0\n", "s.txt:1: \\x needs two hex digits"},
        {"1 adc\\\n", "s.txt:1: a lone '\\' ends the text"},
        {"1e12 adc\n", "s.txt:1: time 1e12 is too far away"},
        {"0.5s start\n", "s.txt:1: '0.5s' is not a time in seconds"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.text);
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(Script, MissingFileIsNamed)
{
    try {
        load_script("/nonexistent/commands.txt");
        ADD_FAILURE() << "accepted a missing file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open the script '/nonexistent/commands.txt'"), std::string::npos);
    }
}

}  // namespace
}  // namespace f401emu
