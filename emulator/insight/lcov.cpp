#include "lcov.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace f401emu::insight {
namespace {

struct BranchStats {
    bool ran = false;
    std::uint64_t taken = 0;
    std::uint64_t not_taken = 0;
};

struct FileCoverage {
    std::map<std::uint32_t, std::uint64_t> lines;                             // line -> count
    std::map<std::pair<std::uint32_t, std::uint32_t>, BranchStats> branches;  // (line, n-th) -> stats
    std::vector<std::pair<const SourceFunction*, std::uint64_t>> functions;
};

bool wide(std::uint16_t hw1) { return (hw1 >> 11) >= 0x1D; }

// Every conditional branch of the code the line table covers, found by walking its
// instructions (data among them skipped), with the IT blocks they lie in.
std::vector<std::uint32_t> conditional_branches(const Recorder& rec, const SourceMap& map)
{
    std::vector<std::uint32_t> out;
    std::uint32_t it_end = 0;  // the walk is inside an IT block until here
    unsigned it_left = 0;
    for (const SourceMap::Range& r : map.ranges()) {
        if (r.begin != it_end) {
            it_left = 0;
        }
        std::uint32_t pc = r.begin;
        while (pc < r.end) {
            if (map.is_data(pc)) {
                pc += 2;
                it_left = 0;
                continue;
            }
            std::uint16_t hw[2] = {0, 0};
            if (!rec.read_code(pc, hw, sizeof hw) && !rec.read_code(pc, hw, 2)) {
                break;
            }
            const bool in_it = it_left > 0;
            if (in_it) {
                --it_left;
            }
            if (exit_kind(hw[0], hw[1], in_it) == BlockExit::Conditional) {
                out.push_back(pc);
            }
            if ((hw[0] & 0xFF00) == 0xBF00 && (hw[0] & 0xF) != 0) {
                it_left = 4 - static_cast<unsigned>(__builtin_ctz(hw[0] & 0xFu));
            }
            pc += wide(hw[0]) ? 4 : 2;
        }
        it_end = pc;
    }
    return out;
}

std::string test_name(const std::string& s)
{
    std::string out = s.empty() ? std::string("f401emu") : s;
    for (char& c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
            c = '_';
        }
    }
    return out;
}

}  // namespace

CoverageTotals write_lcov(const Recorder& rec, const SourceMap& map, const std::string& test, std::ostream& out,
                          bool all_sources)
{
    const auto costs = rec.instruction_costs();
    const auto executions = [&](std::uint32_t addr) {
        auto it = costs.find(addr);
        return it == costs.end() ? std::uint64_t{0} : it->second.executions;
    };

    std::map<std::uint32_t, FileCoverage> files;  // by file index

    // Lines: the most-run instruction of each copy, summed over the copies.
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::uint64_t> copies;
    for (const SourceMap::Range& r : map.ranges()) {
        if (r.spot.file == kNoFile) {
            continue;
        }
        std::uint64_t& most = copies[{r.spot.file, r.spot.line, r.spot.copy}];
        for (std::uint32_t a = r.begin; a < r.end; a += 2) {
            most = std::max(most, executions(a));
        }
    }
    for (const auto& [key, count] : copies) {
        files[std::get<0>(key)].lines[std::get<1>(key)] += count;
    }

    // Branches: how the runs left each conditional branch, from the blocks ending in it.
    std::unordered_map<std::uint32_t, BranchStats> by_addr;
    for (const BlockRecord& b : rec.blocks()) {
        if (b.exit == BlockExit::Conditional) {
            BranchStats& s = by_addr[b.last];
            s.taken += b.taken;
            s.not_taken += b.not_taken;
        }
    }
    std::vector<std::uint32_t> sites = conditional_branches(rec, map);
    for (const auto& [addr, stats] : by_addr) {
        sites.push_back(addr);  // a branch the walk could not see (code outside the line table)
    }
    std::sort(sites.begin(), sites.end());
    sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
    std::map<std::tuple<std::uint32_t, std::uint32_t, std::uint64_t>, std::uint32_t> nth;
    for (const std::uint32_t addr : sites) {
        const SourceSpot spot = map.at(addr);
        if (spot.file == kNoFile) {
            continue;
        }
        const std::uint32_t n = nth[{spot.file, spot.line, spot.copy}]++;
        BranchStats& s = files[spot.file].branches[{spot.line, n}];
        auto it = by_addr.find(addr);
        if (it != by_addr.end()) {
            s.taken += it->second.taken;
            s.not_taken += it->second.not_taken;
        }
        s.ran = s.ran || executions(addr) > 0;
    }

    for (const SourceFunction& f : map.functions()) {
        if (f.file != kNoFile) {
            files[f.file].functions.emplace_back(&f, executions(f.entry));
        }
    }

    // In the order of the file names.
    std::vector<std::pair<std::string, const FileCoverage*>> ordered;
    for (const auto& [file, cov] : files) {
        const std::string name = map.file_name(file);
        if (all_sources || ::access(name.c_str(), R_OK) == 0) {
            ordered.emplace_back(name, &cov);
        }
    }
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    CoverageTotals total;
    const std::string tn = test_name(test);
    for (const auto& [name, cov] : ordered) {
        out << "TN:" << tn << "\nSF:" << name << '\n';
        auto functions = cov->functions;
        std::sort(functions.begin(), functions.end(),
                  [](const auto& a, const auto& b) { return a.first->line < b.first->line; });
        std::uint64_t fn_hit = 0;
        for (const auto& [f, count] : functions) {
            out << "FN:" << f->line << ',' << f->name << '\n';
        }
        for (const auto& [f, count] : functions) {
            out << "FNDA:" << count << ',' << f->name << '\n';
            fn_hit += count > 0 ? 1 : 0;
        }
        out << "FNF:" << functions.size() << "\nFNH:" << fn_hit << '\n';
        std::uint64_t br_hit = 0;
        for (const auto& [where, s] : cov->branches) {
            const auto put = [&](int which, std::uint64_t count) {
                out << "BRDA:" << where.first << ',' << where.second << ',' << which << ',';
                if (s.ran) {
                    out << count;
                } else {
                    out << '-';
                }
                out << '\n';
                br_hit += s.ran && count > 0 ? 1 : 0;
            };
            put(0, s.taken);
            put(1, s.not_taken);
        }
        out << "BRF:" << cov->branches.size() * 2 << "\nBRH:" << br_hit << '\n';
        std::uint64_t hit = 0;
        for (const auto& [line, count] : cov->lines) {
            out << "DA:" << line << ',' << count << '\n';
            hit += count > 0 ? 1 : 0;
        }
        out << "LF:" << cov->lines.size() << "\nLH:" << hit << "\nend_of_record\n";
        total.lines += cov->lines.size();
        total.lines_hit += hit;
        total.branches += cov->branches.size() * 2;
        total.branches_hit += br_hit;
        total.functions += functions.size();
        total.functions_hit += fn_hit;
    }
    return total;
}

}  // namespace f401emu::insight
