#include "callgrind.h"

#include <algorithm>
#include <map>
#include <vector>

namespace f401emu::insight {
namespace {

struct Cost {
    std::uint64_t cycles = 0;
    std::uint64_t instructions = 0;
};

struct Place {
    std::string file;
    std::uint32_t line = 0;
    bool operator<(const Place& o) const { return file != o.file ? file < o.file : line < o.line; }
};

Place place_of(const SourceMap& map, std::uint32_t addr)
{
    const SourceSpot s = map.at(addr);
    return {map.file_name(s.file), s.line};
}

// Exclusive costs per function and source line, from each block's instructions.
std::vector<std::map<Place, Cost>> exclusive(const Recorder& rec, const SourceMap* map)
{
    std::vector<std::map<Place, Cost>> out(rec.functions().size());
    for (const BlockRecord& b : rec.blocks()) {
        const std::size_t n = b.offsets.size();
        for (std::size_t i = 0; i < n; ++i) {
            Cost c;
            c.instructions = b.runs;
            c.cycles = b.runs * b.costs[i] + (i == 0 ? b.head_cycles : 0) + (i + 1 == n ? b.tail_cycles : 0);
            if (c.cycles == 0 && c.instructions == 0) {
                continue;
            }
            Cost& to = out[b.function][map != nullptr ? place_of(*map, b.addr + b.offsets[i]) : Place{}];
            to.cycles += c.cycles;
            to.instructions += c.instructions;
        }
    }
    for (const auto& [addr, e] : rec.extra_cycles()) {
        out[e.first][map != nullptr ? place_of(*map, addr) : Place{}].cycles += e.second;
    }
    return out;
}

}  // namespace

void write_callgrind(const Recorder& rec, const SourceMap& map, const std::string& command, std::ostream& out)
{
    const auto& fns = rec.functions();
    const auto costs = exclusive(rec, &map);
    const auto edges = rec.calls();
    std::vector<std::vector<const CallEdge*>> calls_from(fns.size());
    for (const CallEdge& e : edges) {
        if (e.count > 0) {
            calls_from[e.caller].push_back(&e);
        }
    }
    Cost total;
    for (const auto& f : costs) {
        for (const auto& [p, c] : f) {
            total.cycles += c.cycles;
            total.instructions += c.instructions;
        }
    }
    total.cycles += rec.unattributed();

    out << "# callgrind format\nversion: 1\ncreator: f401emu\n";
    out << "cmd: " << command << "\n";
    out << "desc: Cycles: simulated CPU cycles (HCLK), idle and asleep included\n";
    out << "desc: Instr: instructions executed\n";
    out << "positions: line\nevents: Cycles Instr\n";
    out << "summary: " << total.cycles << ' ' << total.instructions << "\n\n";

    for (std::size_t f = 0; f < fns.size(); ++f) {
        if (costs[f].empty() && calls_from[f].empty()) {
            continue;
        }
        const Place home = place_of(map, fns[f].entry);
        out << "fl=" << home.file << "\nfn=" << fns[f].name << '\n';
        std::string current = home.file;
        const auto in_file = [&](const std::string& file) {
            if (file != current) {
                out << (file == home.file ? "fe=" : "fi=") << file << '\n';
                current = file;
            }
        };
        for (const auto& [p, c] : costs[f]) {
            in_file(p.file);
            out << p.line << ' ' << c.cycles << ' ' << c.instructions << '\n';
        }
        auto calls = calls_from[f];
        std::sort(calls.begin(), calls.end(), [](const CallEdge* a, const CallEdge* b) {
            return a->site != b->site ? a->site < b->site : a->callee < b->callee;
        });
        for (const CallEdge* e : calls) {
            const Place site = place_of(map, e->site);
            in_file(site.file);
            const Place target = place_of(map, fns[e->callee].entry);
            out << "cfi=" << target.file << "\ncfn=" << fns[e->callee].name << '\n';
            out << "calls=" << e->count << ' ' << target.line << '\n';
            out << site.line << ' ' << e->cycles << ' ' << e->instructions << '\n';
        }
        out << '\n';
    }
    out << "totals: " << total.cycles << ' ' << total.instructions << '\n';
}

std::vector<FunctionCost> function_costs(const Recorder& rec)
{
    const auto costs = exclusive(rec, nullptr);
    std::vector<FunctionCost> out;
    for (std::size_t f = 0; f < costs.size(); ++f) {
        FunctionCost fc;
        fc.name = rec.functions()[f].name;
        fc.symbol = rec.functions()[f].symbol;
        for (const auto& [p, c] : costs[f]) {
            fc.cycles += c.cycles;
            fc.instructions += c.instructions;
        }
        if (fc.cycles != 0 || fc.instructions != 0) {
            out.push_back(std::move(fc));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const FunctionCost& a, const FunctionCost& b) {
        return a.cycles != b.cycles ? a.cycles > b.cycles : a.name < b.name;
    });
    return out;
}

}  // namespace f401emu::insight
