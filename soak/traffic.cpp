#include "traffic.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace soak {

namespace {

constexpr double kFrameSeconds = 10.0 * 139.0 / 16e6;  // one frame at USART2->BRR = 139

const char* const kInvalidLines[] = {
    "ADC",
    " adc",
    "Stop",
    "sto",
    "star",
    "tim_rs",
    "fvz",
    "fper",
    "fvz=",
    "fvz=abc",
    "fvz=0",
    "fvz=-5",
    "fvz=501",
    "fvz=99999999999",
    "fvz=-4294966796",
    "fper=0",
    "fper=11",
    "fper=-1",
    "fper=x",
    "hello",
    "",
    "sTart",
    "\tadc",
    "FVZ=10",
    "f vz=10",
    "tim-rst",
};

const char* terminator(std::mt19937_64& rng)
{
    static const char* const kEnds[] = {"\r", "\n", "\r\n"};
    return kEnds[rng() % 3];
}

}  // namespace

SoakTraffic::SoakTraffic(std::uint64_t seed, std::uint32_t rate) : rng_(seed), rate_(rate)
{
    nextSwitch_ = after(3, 1);
    nextResend_ = after(2, 0.5);
    nextReset_ = after(7, 3);
    nextFper_ = after(5, 2);
    nextOtherRate_ = after(40, 10);
    nextStop_ = after(60, 15);
}

double SoakTraffic::wireSeconds() const { return static_cast<double>(sent_) * kFrameSeconds; }

double SoakTraffic::after(double mean, double spread)
{
    std::uniform_real_distribution<double> d(mean - spread, mean + spread);
    return wireSeconds() + d(rng_);
}

std::string SoakTraffic::command(const std::string& text)
{
    // The leading CR ends whatever garbage came before, so the command starts its own line.
    return "\r" + text + terminator(rng_);
}

std::string SoakTraffic::randomRate()
{
    const std::uint32_t n = 1U + static_cast<std::uint32_t>(rng_() % 500U);
    static const char* const kForms[] = {"fvz=%u", "fvz= %u", "fvz=+%u", "fvz=0%u", "fvz=%uHz"};
    char text[32];
    std::snprintf(text, sizeof text, kForms[rng_() % 5], n);
    return text;
}

std::string SoakTraffic::opening() { return command("fvz=" + std::to_string(rate_)) + command("adc"); }

std::string SoakTraffic::filler()
{
    std::string s;
    switch (rng_() % 7) {
    case 0:
    case 1: {  // raw bytes of every value, CR, LF and NUL among them
        const std::size_t n = 1 + rng_() % 48;
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(static_cast<char>(rng_() & 0xFF));
        }
        break;
    }
    case 2:
    case 3: s = std::string(kInvalidLines[rng_() % std::size(kInvalidLines)]) + terminator(rng_); break;
    case 4: {  // longer than the receive ring
        const std::size_t n = 65 + rng_() % 90;
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(static_cast<char>(' ' + rng_() % 95));
        }
        s += terminator(rng_);
        break;
    }
    case 5: {  // bursts of terminators and NULs
        static const char kEnds[] = {'\r', '\n', '\0'};
        const std::size_t n = 1 + rng_() % 10;
        for (std::size_t i = 0; i < n; ++i) {
            s.push_back(kEnds[rng_() % 3]);
        }
        break;
    }
    default:  // valid lines that leave the stream as it is
        s = command(adcMode_ ? "adc" : "start");
        break;
    }
    return s;
}

std::string SoakTraffic::next(std::size_t atLeast)
{
    std::string out;
    while (out.size() < atLeast) {
        const double t = wireSeconds();
        std::string chunk;
        if (restoreMode_ >= 0 && t >= restoreMode_) {
            restoreMode_ = -1;
            chunk = command(adcMode_ ? "adc" : "start");
        } else if (restoreRate_ >= 0 && t >= restoreRate_) {
            restoreRate_ = -1;
            chunk = command("fvz=" + std::to_string(rate_));
        } else if (restoreMode_ < 0 && t >= nextStop_) {
            nextStop_ = after(60, 15);
            restoreMode_ = after(1, 0.5);
            chunk = command("stop");
        } else if (restoreRate_ < 0 && t >= nextOtherRate_) {
            nextOtherRate_ = after(40, 10);
            restoreRate_ = after(2, 1);
            chunk = command(randomRate());
        } else if (restoreMode_ < 0 && t >= nextSwitch_) {
            nextSwitch_ = after(3, 1);
            adcMode_ = !adcMode_;
            chunk = command(adcMode_ ? "adc" : "start");
        } else if (restoreRate_ < 0 && t >= nextResend_) {
            nextResend_ = after(2, 0.5);
            chunk = command("fvz=" + std::to_string(rate_));
        } else if (t >= nextReset_) {
            nextReset_ = after(7, 3);
            chunk = command("tim_rst");
        } else if (t >= nextFper_) {
            nextFper_ = after(5, 2);
            chunk = command("fper=" + std::to_string(1 + rng_() % 10));
        } else {
            chunk = filler();
        }
        sent_ += chunk.size();
        out += chunk;
    }
    return out;
}

std::vector<PlannedLine> planBackToBack(std::size_t count, std::uint64_t seed, std::size_t& openingCount)
{
    std::mt19937_64 rng(seed);
    std::vector<PlannedLine> plan;
    plan.push_back({"fvz=500\r", Command::Fvz});
    plan.push_back({"adc\r", Command::Adc});
    openingCount = plan.size();

    constexpr double kFrameMs = kFrameSeconds * 1000.0;
    constexpr std::size_t kLongestLine = 62;  // characters before the terminator that the ring keeps whole
    bool adc = true;
    bool stopped = false;
    std::uint32_t periodMs = 2;
    // Time the line just planned needs before the next one acts, in ms.
    double need = 1.2 + periodMs + 0.6;
    std::size_t pendingLf = 0;  // a CR LF end leaves its LF in front of the next line

    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        Command kind;
        const unsigned pick = static_cast<unsigned>(rng() % 100);
        if (stopped || pick < 30) {
            adc = stopped ? (rng() % 2 == 0) : !adc;
            stopped = false;
            text = adc ? "adc" : "start";
            kind = adc ? Command::Adc : Command::Start;
            // TIM5 resumes from the held count; the next record must show it.
        } else if (pick < 60) {
            periodMs = periodMs == 2 ? 3 : 2;
            // 2 ms for N in 334..500, 3 ms for N in 251..333.
            const std::uint32_t n = periodMs == 2 ? 334U + static_cast<std::uint32_t>(rng() % 167U)
                                                  : 251U + static_cast<std::uint32_t>(rng() % 83U);
            static const char* const kForms[] = {"fvz=%u", "fvz= %u", "fvz=+%u", "fvz=0%u", "fvz=%uHz"};
            char buf[32];
            std::snprintf(buf, sizeof buf, kForms[rng() % 5], n);
            text = buf;
            kind = Command::Fvz;
        } else if (pick < 85) {
            text = "tim_rst";
            kind = Command::TimRst;
        } else {
            text = "stop";
            kind = Command::Stop;
            stopped = true;
        }
        const char* end = terminator(rng);
        const std::size_t endLength = std::string_view(end) == "\r\n" ? 1 : 0;  // the LF trails
        // Bytes from the previous terminator up to and including this one.
        const std::size_t needBytes = static_cast<std::size_t>(std::ceil(need / kFrameMs));
        std::size_t length = pendingLf + text.size() + 1;
        if (length < needBytes) {
            text.push_back(' ');
            ++length;
            while (length < needBytes && text.size() < kLongestLine) {
                text.push_back(static_cast<char>('a' + rng() % 26));
                ++length;
            }
        }
        pendingLf = endLength;
        plan.push_back({text + end, kind});

        switch (kind) {
        case Command::Fvz: need = 1.2 + periodMs + 0.6; break;
        default: need = periodMs + 0.6; break;
        }
    }
    return plan;
}

}  // namespace soak
