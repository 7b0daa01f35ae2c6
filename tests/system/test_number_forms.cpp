// The forms of a command's number that the image accepts, on the real image: spaces before
// it, a plus sign, trailing text, a fraction and leading zeros. Each sets the trigger or
// table timer as the plain number does.
#include "board_fixture.h"
#include "device_map.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace f401sys {
namespace {

struct NumberForm {
    const char* line;
    std::uint32_t reg;       // the timer register the command sets
    std::uint32_t expected;  // its value afterwards
};

// TIM4->ARR = 1000 / N - 1 (whole milliseconds per sample); TIM2->PSC = 15625 / N.
const NumberForm kForms[] = {
    {"fvz= 50", reg::kTim4 + reg::kTimArr, 19},    {"fvz=  \t50", reg::kTim4 + reg::kTimArr, 19},
    {"fvz=+50", reg::kTim4 + reg::kTimArr, 19},    {"fvz=50Hz", reg::kTim4 + reg::kTimArr, 19},
    {"fvz=50.7", reg::kTim4 + reg::kTimArr, 19},   {"fvz=0500", reg::kTim4 + reg::kTimArr, 1},
    {"fvz=+-50", reg::kTim4 + reg::kTimArr, 99},   {"fvz=- 5", reg::kTim4 + reg::kTimArr, 99},
    {"fper= 2", reg::kTim2 + reg::kTimPsc, 7812},  {"fper=+4", reg::kTim2 + reg::kTimPsc, 3906},
    {"fper=-2", reg::kTim2 + reg::kTimPsc, 15624},
};

void PrintTo(const NumberForm& f, std::ostream* os) { *os << ::testing::PrintToString(std::string(f.line)); }

class NumberForms : public BoardTest, public ::testing::WithParamInterface<NumberForm> {};

TEST_P(NumberForms, SetTheTimerAsThePlainNumberDoes)
{
    const NumberForm& f = GetParam();
    send(std::string(f.line) + "\r");
    ASSERT_TRUE(run_for(0.01));
    EXPECT_EQ(read_reg(f.reg), f.expected) << f.line;
    EXPECT_EQ(peek_u8("machineState"), 0) << "a rate command switches nothing on";
}

INSTANTIATE_TEST_SUITE_P(Lines, NumberForms, ::testing::ValuesIn(kForms), [](const auto& info) {
    std::string name;
    for (const char* p = info.param.line; *p != '\0'; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    }
    return name + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace f401sys
