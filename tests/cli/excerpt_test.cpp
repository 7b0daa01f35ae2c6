// Text from a file quoted in an error message reaches the terminal escaped and short.
#include "excerpt.h"

#include <gtest/gtest.h>

namespace f401emu {
namespace {

TEST(Excerpt, ControlBytesAreEscapedAndLongTextIsCut)
{
    const struct {
        std::string text;
        std::string quoted;
    } cases[] = {
        {"start", "'start'"},
        {"", "''"},
        {"a\rb\nc\td\\e", "'a\\rb\\nc\\td\\\\e'"},
        {"\x1b[2J", "'\\x1b[2J'"},
        {"caf\xc3\xa9", "'caf\\xc3\\xa9'"},
        {std::string(50, 'z'), "'" + std::string(40, 'z') + "'... (50 characters)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoted_excerpt(c.text), c.quoted);
    }
    EXPECT_EQ(excerpt("0.5\r"), "0.5\\r");
    EXPECT_EQ(excerpt("abcdef", 3), "abc... (6 characters)");
}

}  // namespace
}  // namespace f401emu
