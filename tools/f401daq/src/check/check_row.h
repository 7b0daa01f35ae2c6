// One line of the acceptance run's table: what was checked, the figure measured, the figure
// expected and the verdict, with the numbers behind them for the JSON report.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace f401daq::check {

enum class Verdict { Pass, Fail, NotChecked, Info };
const char* verdict_text(Verdict v);  // "pass", "FAIL", "not checked", "info"
const char* verdict_json(Verdict v);  // "pass", "fail", "not checked", "info"

struct CheckRow {
    std::string id;    // stable key for the report and the tests: "rate.100", "stop.hold"
    std::string name;  // as the table shows it: "rate fvz=100"
    Verdict verdict = Verdict::Fail;
    std::string measured;
    std::string expected;
    std::string note;  // why it failed, or what the figure means; "" when there is nothing to add
    std::vector<std::pair<std::string, double>> figures;

    CheckRow& figure(std::string key, double value)
    {
        figures.emplace_back(std::move(key), value);
        return *this;
    }
};

// The table as printed: one row per check, columns sized to their contents, then the notes,
// then the figures given for information only.
std::string format_table(const std::vector<CheckRow>& rows);

// Text helpers shared by the checks.
std::string ms_text(double ticks);               // 0.1 ms ticks as "10.0 ms"
std::string seconds_text4(double ticks);         // 0.1 ms ticks as "12.3456 s"
std::string fixed(double v, int decimals);       // "1.235"
std::string printable(const std::string& line);  // control bytes as \xHH, at most 40 characters

}  // namespace f401daq::check
