#include "report.h"

#include "clock.h"
#include "summary.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iomanip>

namespace f401bench {
namespace {

// The format must take exactly one double. Text beyond 63 characters is cut, not overrun.
std::string fmt(const char* f, double v)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, f, v);
    return buf;
}

double us(double cycles) { return cycles / kCyclesPerUs; }

// "152 cy  9.50 us": cycles are whole except for a median between two of them.
std::string cycles_cell(double cycles)
{
    const std::string c = std::floor(cycles) == cycles ? fmt("%.0f", cycles) : fmt("%.1f", cycles);
    return c + " cy " + fmt("%.2f", us(cycles)) + " us";
}

nlohmann::json summary_json(const Summary& s, const char* unit)
{
    return {{"count", s.count}, {"min", s.min}, {"median", s.median}, {"max", s.max}, {"unit", unit}};
}

// Times are shown in cycles and microseconds and stored in cycles, but a limit is given in
// microseconds. The worst case is what counts, so the maximum is converted and checked: 1600
// cycles is checked as 100 us.
Figure cycles_figure(std::string name, const std::vector<double>& cycles, std::optional<double> max_us)
{
    const Summary s = summarize(cycles);
    Figure f;
    f.name = std::move(name);
    f.min = cycles_cell(s.min);
    f.median = cycles_cell(s.median);
    f.max = cycles_cell(s.max);
    f.data = summary_json(s, "cycles");
    if (max_us) {
        f.target = at_most(*max_us, "us");
        f.checked = us(s.max);
    }
    return f;
}

// Sets no target; a caller that wants one fills in target and checked afterwards.
Figure plain_figure(std::string name, const Summary& s, const char* format, const char* unit)
{
    Figure f;
    f.name = std::move(name);
    f.min = fmt(format, s.min);
    f.median = fmt(format, s.median);
    f.max = fmt(format, s.max);
    f.data = summary_json(s, unit);
    return f;
}

// An empty whole yields a dash instead of a division by zero.
std::string percent(double part, double whole) { return whole > 0 ? fmt("%.2f %%", 100.0 * part / whole) : "-"; }

// A C++ function's plain name ("formatRecord"), also for one with internal linkage
// ("(anonymous namespace)::sendRecord(states_e)" is "sendRecord"); a C name as it stands.
std::string readable(const std::string& symbol)
{
    int status = 0;
    // The demangler allocates its result with malloc, hence the free once it has been copied. A
    // plain C name fails to demangle and is returned unchanged.
    char* d = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || d == nullptr) {
        return symbol;
    }
    std::string out(d);
    std::free(d);
    static const std::string anonymous = "(anonymous namespace)::";
    // The prefix has to go before the cut at the first parenthesis, because it starts with one
    // itself and the cut would leave an empty name. The loop handles nested occurrences and those
    // in the parameters.
    for (std::size_t at = out.find(anonymous); at != std::string::npos; at = out.find(anonymous)) {
        out.erase(at, anonymous.size());
    }
    return out.substr(0, out.find('('));
}

std::string run_label(const TimingRun& r)
{
    return std::string(mode_name(r.mode)) + ", " + std::to_string(r.rate) + "/s";
}

}  // namespace

Block timing_block(const TimingRun& run)
{
    Block b;
    b.title = std::string(mode_name(run.mode)) + " at " + std::to_string(run.rate) +
              " records per second: " + std::to_string(run.records.size()) + " records, " +
              std::to_string(run.samples) + " samples in " +
              fmt("%.3f", static_cast<double>(run.window) / kCyclesPerSecond) + " s simulated";

    std::vector<double> reaction, gaps, line, excess, slack, length;
    for (const auto& r : run.records) {
        reaction.push_back(static_cast<double>(r.first_write - *r.sample_ready));
        for (Cycle g : r.byte_gaps) {
            gaps.push_back(static_cast<double>(g));
        }
        const double on_line = static_cast<double>(r.last_frame_end - r.first_write);
        const double ideal = static_cast<double>(r.bytes * kFrameCycles);
        line.push_back(on_line);
        excess.push_back(100.0 * (on_line - ideal) / ideal);
        length.push_back(r.bytes);
        if (r.next_sample) {
            slack.push_back(static_cast<double>(*r.next_sample) - static_cast<double>(r.last_frame_end));
        }
    }

    b.figures.push_back(cycles_figure("reaction", reaction, budget::kReactionUs));
    b.figures.back().data["what"] = "DMA_LISR_TCIF0 set -> first character into USART2->DR";
    if (gaps.empty()) {
        b.notes.push_back("no byte gap measured: no transmission-complete event was followed by a character");
    } else {
        b.figures.push_back(cycles_figure("byte gap", gaps, budget::kByteGapUs));
        b.figures.back().data["what"] = "USART_SR_TC set -> next character into USART2->DR";
    }
    b.figures.push_back(cycles_figure("record on the line", line, std::nullopt));
    {
        Figure f = plain_figure("  above n x 86.875 us", summarize(excess), "%+.2f %%", "percent");
        f.target = at_most(budget::kLineExcessPercent, "%");
        f.checked = summarize(excess).max;
        b.figures.push_back(std::move(f));
    }
    if (slack.empty()) {
        b.notes.push_back("no slack measured: no sample fell due after a record");
    } else {
        // Below zero the next sample fell due while this record was still on the line.
        Figure f = cycles_figure("slack before next sample", slack, std::nullopt);
        f.target = at_least(0, "us");
        f.checked = us(summarize(slack).min);
        b.figures.push_back(std::move(f));
    }
    b.figures.push_back(plain_figure("record length", summarize(length), "%.0f ch", "characters"));

    const double window = static_cast<double>(run.window);
    const double busy = window - static_cast<double>(run.idle_cycles);
    Cycle in_handlers = 0;
    for (const auto& e : run.exceptions) {
        in_handlers += e.cycles;
    }
    {
        Figure f;
        f.name = "CPU busy (outside idle poll)";
        f.value = percent(busy, window) + " of " + fmt("%.0f", window) + " cy";
        f.data = {{"busy_cycles", busy}, {"window_cycles", window}, {"percent", 100.0 * busy / window}};
        if (run.rate == budget::kCpuShareRate) {
            f.target = at_most(budget::kCpuSharePercent, "%");
            f.checked = 100.0 * busy / window;
        }
        b.figures.push_back(std::move(f));
    }
    {
        Figure f;
        f.name = "  main loop work";
        const double loop = busy - static_cast<double>(in_handlers);
        f.value = percent(loop, window);
        f.data = {{"cycles", loop}, {"percent", 100.0 * loop / window}};
        b.figures.push_back(std::move(f));
    }
    for (const auto& e : run.exceptions) {
        Figure f;
        f.name = "  in " + e.name + " handler";
        const double per_entry = e.entries ? static_cast<double>(e.cycles) / static_cast<double>(e.entries) : 0;
        f.value = percent(static_cast<double>(e.cycles), window) + ", " + std::to_string(e.entries) + " entries, " +
                  fmt("%.1f", per_entry) + " cy each";
        f.data = {{"exception", e.number},
                  {"cycles", e.cycles},
                  {"entries", e.entries},
                  {"percent", 100.0 * static_cast<double>(e.cycles) / window}};
        b.figures.push_back(std::move(f));
    }
    for (auto& f : b.figures) {
        f.data["run"] = run_label(run);
    }

    if (run.idle_cycles == 0) {
        b.notes.push_back("the core detected no idle poll in this window: CPU busy counts the polling loop too");
    }
    const auto& ft = run.faults;
    if (ft.samples_while_sending) {
        b.notes.push_back(std::to_string(ft.samples_while_sending) +
                          " samples fell due while the previous record was still on the line");
    }
    if (ft.samples_overwritten) {
        b.notes.push_back(std::to_string(ft.samples_overwritten) +
                          " samples were lost: the flag was set again before the firmware answered it");
    }
    if (ft.unsolicited_records) {
        b.notes.push_back(std::to_string(ft.unsolicited_records) + " records began with no sample pending");
    }
    if (ft.frame_mismatches) {
        b.notes.push_back(std::to_string(ft.frame_mismatches) +
                          " records left the line with a frame count unlike the characters written");
    }
    if (run.records.size() != run.samples) {
        b.notes.push_back("records answering a sample of the window: " + std::to_string(run.records.size()) + " of " +
                          std::to_string(run.samples));
    }
    return b;
}

Block profile_block(const TimingRun& run, std::size_t top)
{
    Block b;
    b.title = "Profile, " + run_label(run) + ": instructions and cycles by function over the window (top " +
              std::to_string(top) + ")";
    for (std::size_t i = 0; i < run.profile.size() && i < top; ++i) {
        const FunctionShare& fs = run.profile[i];
        Figure f;
        f.name = "  " + readable(fs.name);
        f.value = std::to_string(fs.instructions) + " (" +
                  percent(static_cast<double>(fs.instructions), static_cast<double>(run.instructions)) + ", " +
                  fmt("%.1f", static_cast<double>(fs.instructions) / std::max<double>(1, run.records.size())) +
                  " per record), " + std::to_string(fs.cycles) + " cycles (" +
                  percent(static_cast<double>(fs.cycles), static_cast<double>(run.window)) + ")";
        f.data = {{"function", readable(fs.name)},
                  {"symbol", fs.name},
                  {"instructions", fs.instructions},
                  {"cycles", fs.cycles}};
        b.figures.push_back(std::move(f));
    }
    b.notes.push_back("instructions executed in the window: " + std::to_string(run.instructions) +
                      "; cycles: each function's own, idle time in its loops included (the same profile as "
                      "f401emu --profile)");
    return b;
}

Block size_block(const ImageSize& s)
{
    Block b;
    b.title = "Image size, from the section headers";
    auto bytes = [](std::uint32_t n) { return std::to_string(n) + " B"; };
    {
        Figure f;
        f.name = "flash";
        f.value = bytes(s.flash()) + " = vectors " + std::to_string(s.vectors) + " + text " + std::to_string(s.text) +
                  " + rodata " + std::to_string(s.rodata) + " + other " + std::to_string(s.other_flash) +
                  " + data image " + std::to_string(s.data);
        f.target = at_most(budget::kFlashBytes, "B");
        f.checked = s.flash();
        f.data = {{"bytes", s.flash()}, {"vectors", s.vectors},   {"text", s.text},
                  {"rodata", s.rodata}, {"other", s.other_flash}, {"data", s.data}};
        b.figures.push_back(std::move(f));
    }
    {
        Figure f;
        f.name = "RAM";
        f.value = bytes(s.ram()) + " = data " + std::to_string(s.data) + " + bss " + std::to_string(s.bss);
        f.target = at_most(budget::kRamBytes, "B");
        f.checked = s.ram();
        f.data = {{"bytes", s.ram()}, {"data", s.data}, {"bss", s.bss}};
        b.figures.push_back(std::move(f));
    }
    b.notes.push_back("heap and stack reservation, not counted as data: " + bytes(s.reserved));
    return b;
}

Block stack_block(std::uint32_t stack_top, std::uint32_t stack_size, std::uint32_t msp_lowest)
{
    Block b;
    b.title = "Stack, over every run";
    Figure f;
    f.name = "stack high-water";
    const std::uint32_t used = stack_top - msp_lowest;
    char msp[16];
    std::snprintf(msp, sizeof msp, "%08x", msp_lowest);
    f.value = std::to_string(used) + " B" +
              (stack_size ? " of the " + std::to_string(stack_size) + " B reservation" : std::string()) +
              " (deepest MSP 0x" + msp + ")";
    f.target = at_most(budget::kStackBytes, "B");
    f.checked = used;
    f.data = {{"bytes", used}, {"stack_top", stack_top}, {"msp_lowest", msp_lowest}, {"reservation", stack_size}};
    b.figures.push_back(std::move(f));
    return b;
}

Block speed_block(const std::vector<SpeedRun>& runs)
{
    Block b;
    b.title = "Emulator speed, no tracing";
    for (const auto& r : runs) {
        Figure f;
        f.name = r.rate == 0 ? "idle" : std::to_string(r.rate) + " records/s";
        if (r.debug_image) {
            f.name += ", -O0 image";
        }
        if (r.debugger) {
            f.name += ", debugger on";  // attached through the GDB server, nothing set
        }
        if (r.public_api) {
            f.name += ", no patches";  // the engine's public API alone (f401emu --engine-patches off)
        }
        f.value = fmt("%.1f", r.ratio()) + " x real time (" + fmt("%.1f", r.simulated_seconds) + " s in " +
                  fmt("%.3f", r.wall_seconds) + " s)";
        const double target = r.public_api    ? budget::kPublicApiStreamingSpeed
                              : r.debug_image ? (r.rate == 0 ? budget::kDebugIdleSpeed : budget::kDebugStreamingSpeed)
                                              : (r.rate == 0 ? budget::kIdleSpeed : budget::kStreamingSpeed);
        f.target = at_least(target, "x");
        f.checked = r.ratio();
        f.data = {{"what", r.what},
                  {"rate", r.rate},
                  {"debugger", r.debugger},
                  {"simulated_s", r.simulated_seconds},
                  {"wall_s", r.wall_seconds},
                  {"ratio", r.ratio()},
                  {"bytes_sent", r.bytes_sent},
                  {"instructions", r.instructions},
                  {"blocks", r.blocks},
                  {"blocks_cut", r.blocks_cut},
                  {"engine_runs", r.engine_runs},
                  {"exceptions", r.exceptions},
                  {"debug_image", r.debug_image},
                  {"public_api", r.public_api}};
        b.figures.push_back(std::move(f));
    }
    return b;
}

namespace {

// Left-aligned in a column of `width`, with at least two spaces after a longer text.
std::string cell(const std::string& text, std::size_t width)
{
    // Count characters, not bytes, so that a multi-byte character does not shift the columns.
    std::size_t shown = 0;
    for (unsigned char c : text) {
        // UTF-8 continuation bytes have the form 10xxxxxx; leaving them out counts each character
        // once.
        shown += (c & 0xC0) != 0x80 ? 1 : 0;
    }
    // The comparison also keeps width - shown from wrapping. In a column of 30, a text of 28 gets
    // two spaces and fits, while one of 29 also gets two and pushes the rest of the line one place
    // right.
    return text + std::string(shown + 2 > width ? 2 : width - shown, ' ');
}

constexpr std::size_t kNameWidth = 30;
constexpr std::size_t kCellWidth = 24;

std::string checked_text(const Figure& f)
{
    return std::floor(f.checked) == f.checked ? fmt("%.0f", f.checked) : fmt("%.2f", f.checked);
}

}  // namespace

void print_block(std::ostream& os, const Block& b)
{
    os << b.title << '\n';
    bool header = false;
    for (const auto& f : b.figures) {
        // Column titles appear once, before the first figure that has three cells. A block with
        // single values only, such as the image size, gets none.
        if (!f.min.empty() && !header) {
            os << "  " << cell("", kNameWidth) << cell("min", kCellWidth) << cell("median", kCellWidth)
               << cell("max", kCellWidth) << "target\n";
            header = true;
        }
        std::string line = "  " + cell(f.name, kNameWidth);
        if (!f.min.empty()) {
            line += cell(f.min, kCellWidth) + cell(f.median, kCellWidth) + cell(f.max, kCellWidth);
        } else {
            // A single value takes the width of the three cells, which keeps the target column
            // aligned.
            line += cell(f.value, 3 * kCellWidth);
        }
        if (f.target) {
            line += cell(f.target->text(), 12) + (f.met() ? "met" : "NOT met");
        }
        // Removes the padding left at the end of the line when no target follows.
        line.erase(line.find_last_not_of(' ') + 1);
        os << line << '\n';
    }
    for (const auto& n : b.notes) {
        os << "  note: " << n << '\n';
    }
    os << '\n';
}

// Goes through the figures of all blocks and lists those with a target. Missing a target changes
// the count and the wording here, nothing else.
void print_verdicts(std::ostream& os, const std::vector<Block>& blocks)
{
    std::size_t total = 0, missed = 0;
    os << "Targets\n";
    for (const auto& b : blocks) {
        for (const auto& f : b.figures) {
            if (!f.target) {
                continue;
            }
            ++total;
            missed += f.met() ? 0 : 1;
            // The key is tested first because reading an absent key from a const JSON object is
            // undefined. Figures from blocks that set no run label get no prefix.
            std::string where = f.data.contains("run") ? f.data["run"].get<std::string>() + ": " : "";
            std::string name = f.name;
            name.erase(0, name.find_first_not_of(' '));
            os << "  " << std::left << std::setw(9) << (f.met() ? "met" : "NOT met") << where << name << " "
               << checked_text(f) << " " << f.target->unit << " (" << f.target->text() << ")\n";
        }
    }
    os << "  " << (total - missed) << " of " << total << " targets met";
    if (missed) {
        os << ", " << missed << " NOT met";
    }
    os << '\n';
}

// Writes every figure's raw data, and a target object only where a target exists, so a reader must
// test for that key. The number compared is stored as checked, in the target's unit, which can
// differ from the unit in data: reaction has cycles there and microseconds here.
nlohmann::json to_json(const std::vector<Block>& blocks)
{
    nlohmann::json out = nlohmann::json::array();
    for (const auto& b : blocks) {
        nlohmann::json jb = {{"title", b.title}, {"notes", b.notes}, {"figures", nlohmann::json::array()}};
        for (const auto& f : b.figures) {
            std::string name = f.name;
            name.erase(0, name.find_first_not_of(' '));
            nlohmann::json jf = {{"name", name}, {"data", f.data}};
            if (f.target) {
                jf["target"] = {{"kind", f.target->kind == Target::Kind::AtMost ? "at_most" : "at_least"},
                                {"limit", f.target->limit},
                                {"unit", f.target->unit},
                                {"checked", f.checked},
                                {"met", f.met()}};
            }
            jb["figures"].push_back(std::move(jf));
        }
        out.push_back(std::move(jb));
    }
    return out;
}

}  // namespace f401bench
