#include "analog_source.h"

#include "file_checks.h"

#include "excerpt.h"
#include "number.h"
#include "sim/time_units.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace f401emu {

namespace {

double seconds_at(Cycle t) { return to_seconds(t); }

// Fraction of the period reached at time t, computed from whole time units so that it stays
// exact over hours of simulated time.
double phase_at(Cycle t, double hz)
{
    const long double units_per_period = static_cast<long double>(kTicksPerSecond) / hz;
    return static_cast<double>(std::fmod(static_cast<long double>(t), units_per_period) / units_per_period);
}

std::uint64_t splitmix64(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

double unit_interval(std::uint64_t bits)  // (0, 1]
{
    return (static_cast<double>(bits >> 11) + 1.0) / 9007199254740992.0;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + 1);
    }
}

struct Field {
    const char* name;
    bool non_negative;
};

std::vector<double> numbers_of(const std::string& spec, std::string_view kind, std::string_view rest,
                               std::initializer_list<Field> fields)
{
    std::string form(kind);
    for (const Field& f : fields) {
        form += ':';
        form += f.name;
    }
    const auto parts = split(rest, ':');
    if (parts.size() != fields.size()) {
        throw std::invalid_argument("'" + spec + "': " + std::string(kind) + " takes " + std::to_string(fields.size()) +
                                    " value(s): " + form);
    }
    std::vector<double> values;
    auto part = parts.begin();
    for (const Field& f : fields) {
        const auto v = parse_real(*part);
        if (!v) {
            throw std::invalid_argument("'" + spec + "': " + f.name + " '" + std::string(*part) +
                                        "' is not a number (form " + form + ")");
        }
        if (f.non_negative && *v < 0) {
            throw std::invalid_argument("'" + spec + "': " + f.name + " must not be negative");
        }
        values.push_back(*v);
        ++part;
    }
    return values;
}

}  // namespace

AnalogSource constant_source(double volts)
{
    return [volts](Cycle) { return volts; };
}

AnalogSource sine_source(double hz, double amplitude, double offset)
{
    if (hz == 0) {
        return constant_source(offset);
    }
    return [=](Cycle c) { return offset + amplitude * std::sin(2 * std::numbers::pi * phase_at(c, hz)); };
}

AnalogSource square_source(double hz, double low, double high)
{
    if (hz == 0) {
        return constant_source(high);
    }
    return [=](Cycle c) { return phase_at(c, hz) < 0.5 ? high : low; };
}

AnalogSource noise_source(double mean, double sd, std::uint64_t seed)
{
    const std::uint64_t key = splitmix64(seed);
    return [=](Cycle c) {
        // Box-Muller from two draws keyed by the cycle: the same (seed, cycle) always gives
        // the same voltage, whatever else was sampled before.
        const std::uint64_t a = splitmix64(key ^ (2 * c));
        const std::uint64_t b = splitmix64(key ^ (2 * c + 1));
        const double r = std::sqrt(-2.0 * std::log(unit_interval(a)));
        return mean + sd * r * std::cos(2 * std::numbers::pi * unit_interval(b));
    };
}

AnalogSource piecewise_linear(std::vector<std::pair<double, double>> points)
{
    if (points.empty()) {
        throw std::invalid_argument("an analogue source needs at least one point");
    }
    return [points = std::move(points)](Cycle c) {
        const double t = seconds_at(c);
        if (t <= points.front().first) {
            return points.front().second;
        }
        const auto after =
            std::upper_bound(points.begin(), points.end(), t, [](double v, const auto& p) { return v < p.first; });
        if (after == points.end()) {
            return points.back().second;
        }
        const auto before = std::prev(after);
        const double span = after->first - before->first;
        const double f = (t - before->first) / span;
        return before->second + f * (after->second - before->second);
    };
}

std::vector<std::pair<double, double>> read_csv_points(const std::string& path)
{
    std::istringstream in(read_text_file(path, "the analogue input file"));
    std::vector<std::pair<double, double>> points;
    std::string line;
    int number = 0;
    bool header_allowed = true;
    while (std::getline(in, line)) {
        ++number;
        std::string_view text = line;
        if (!text.empty() && text.back() == '\r') {
            text.remove_suffix(1);
        }
        text = trim(text);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        const auto where = path + ":" + std::to_string(number) + ": ";
        const auto fields = split(text, ',');
        if (fields.size() != 2) {
            throw std::runtime_error(where + "expected 'time_s,volts', found " + quoted_excerpt(text));
        }
        const std::string_view time_text = trim(fields[0]);
        const std::string_view volts_text = trim(fields[1]);
        const auto t = parse_real(time_text);
        const auto v = parse_real(volts_text);
        // A first line of column names, as spreadsheets export them, is skipped.
        if (header_allowed && !t && !v) {
            header_allowed = false;
            continue;
        }
        header_allowed = false;
        if (!t) {
            throw std::runtime_error(where + "time " + quoted_excerpt(time_text) + " is not a number");
        }
        if (!v) {
            throw std::runtime_error(where + "voltage " + quoted_excerpt(volts_text) + " is not a number");
        }
        if (*t < 0) {
            throw std::runtime_error(where + "time must not be negative");
        }
        if (!points.empty() && *t < points.back().first) {
            throw std::runtime_error(where + "time " + excerpt(time_text) +
                                     " is before the previous line's; times must not decrease");
        }
        points.emplace_back(*t, *v);
    }
    if (points.empty()) {
        throw std::runtime_error("the analogue input file '" + path + "' holds no 'time_s,volts' line");
    }
    return points;
}

AnalogSource parse_analog_source(const std::string& spec, std::uint64_t seed)
{
    const auto colon = spec.find(':');
    const std::string_view kind = std::string_view(spec).substr(0, colon);
    const std::string_view rest =
        colon == std::string::npos ? std::string_view{} : std::string_view(spec).substr(colon + 1);
    if (colon == std::string::npos) {
        throw std::invalid_argument("'" + spec +
                                    "' is not an analogue source (const:V, sine:HZ:AMPLITUDE:OFFSET, "
                                    "square:HZ:LOW:HIGH, noise:MEAN:SD or csv:FILE)");
    }
    if (kind == "const") {
        return constant_source(numbers_of(spec, kind, rest, {{"V", false}})[0]);
    }
    if (kind == "sine") {
        const auto v = numbers_of(spec, kind, rest, {{"HZ", true}, {"AMPLITUDE", true}, {"OFFSET", false}});
        return sine_source(v[0], v[1], v[2]);
    }
    if (kind == "square") {
        const auto v = numbers_of(spec, kind, rest, {{"HZ", true}, {"LOW", false}, {"HIGH", false}});
        return square_source(v[0], v[1], v[2]);
    }
    if (kind == "noise") {
        const auto v = numbers_of(spec, kind, rest, {{"MEAN", false}, {"SD", true}});
        return noise_source(v[0], v[1], seed);
    }
    if (kind == "csv") {
        if (rest.empty()) {
            throw std::invalid_argument("'" + spec + "': csv needs a file name (csv:FILE)");
        }
        return piecewise_linear(read_csv_points(std::string(rest)));
    }
    throw std::invalid_argument("'" + spec + "': unknown source '" + std::string(kind) +
                                "' (const, sine, square, noise or csv)");
}

PinSource parse_pin_source(const std::string& spec, std::uint64_t seed)
{
    PinSource s;
    s.volts = parse_analog_source(spec, seed);
    const auto colon = spec.find(':');
    const std::string_view kind = std::string_view(spec).substr(0, colon);
    const std::string_view rest = std::string_view(spec).substr(colon + 1);
    const auto fixed_step = [](Cycle step) { return [step](Cycle t) { return t + step; }; };
    if (kind == "sine" || kind == "square") {
        const double hz = *parse_real(split(rest, ':')[0]);
        if (hz == 0) {
            return s;  // a constant
        }
        if (kind == "sine") {
            s.next_look = fixed_step(std::max<Cycle>(from_us(1), from_seconds(1.0 / hz / 256)));
        } else {
            // Edges at each half period from time 0, the first unit at which the level differs.
            const double half = static_cast<double>(kTicksPerSecond) / hz / 2;
            s.next_look = [half](Cycle t) {
                double k = std::floor(static_cast<double>(t) / half) + 1;
                Cycle at = static_cast<Cycle>(std::ceil(k * half));
                while (at <= t) {
                    k += 1;
                    at = static_cast<Cycle>(std::ceil(k * half));
                }
                return at;
            };
        }
    } else if (kind == "noise" || kind == "csv") {
        s.next_look = fixed_step(from_us(10));
    }
    return s;
}

std::pair<PinId, std::string> parse_pin_assignment(const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos) {
        throw std::invalid_argument("'" + text + "': write PIN=SOURCE, e.g. PA1=sine:1:1.0:1.65 or PC13=const:0");
    }
    const auto pin = parse_pin(std::string_view(text).substr(0, eq));
    if (!pin) {
        throw std::invalid_argument("'" + text.substr(0, eq) +
                                    "' is no pin of the STM32F401 (PA0..PA15, PB0..PB15, PC0..PC15, PD0..PD15, "
                                    "PE0..PE15, PH0..PH15)");
    }
    const std::string source = text.substr(eq + 1);
    if (!source.starts_with("csv:")) {
        parse_analog_source(source);  // checked now; a csv file is read when the run starts
    }
    return {*pin, source};
}

}  // namespace f401emu
