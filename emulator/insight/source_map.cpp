#include "source_map.h"
#include "core/elf_image.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace f401emu::insight {
namespace {

struct Row {
    std::uint32_t addr;
    std::uint32_t line;
    std::string file;
    bool end_sequence;
    std::size_t order;  // position in the table: of several rows at one address, the last holds
};

class DwarfFile {
public:
    explicit DwarfFile(const std::string& path) : path_(path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            throw std::runtime_error(path + ": " + std::strerror(errno));
        }
        dw_ = dwarf_begin(fd_, DWARF_C_READ);
        if (dw_ == nullptr) {
            ::close(fd_);
            throw std::runtime_error(path + ": no DWARF debug information (" + dwarf_errmsg(-1) +
                                     "); build the image with -g");
        }
    }
    ~DwarfFile()
    {
        dwarf_end(dw_);
        ::close(fd_);
    }
    DwarfFile(const DwarfFile&) = delete;
    DwarfFile& operator=(const DwarfFile&) = delete;
    Dwarf* get() const { return dw_; }

private:
    std::string path_;
    int fd_ = -1;
    Dwarf* dw_ = nullptr;
};

// The innermost function or inlined instance holding `addr` in this unit.
std::uint64_t copy_at(Dwarf_Die* cu, std::uint32_t addr)
{
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(cu, addr, &scopes);
    std::uint64_t id = 0;
    for (int i = 0; i < n; ++i) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram) {
            id = dwarf_dieoffset(&scopes[i]);
            break;
        }
    }
    std::free(scopes);
    return id;
}

const char* die_name(Dwarf_Die* die, std::string& demangled)
{
    Dwarf_Attribute attr;
    Dwarf_Die* d = die;
    Dwarf_Die origin;
    // A concrete instance takes its name from the entry it was made from: its abstract
    // origin (an inlined or out-of-line copy) or the declaration it completes.
    for (int hops = 0; hops < 4; ++hops) {
        const char* linkage = nullptr;
        if (dwarf_attr_integrate(d, DW_AT_linkage_name, &attr) != nullptr) {
            linkage = dwarf_formstring(&attr);
        }
        if (linkage != nullptr) {
            demangled = linkage;
            return demangled.c_str();
        }
        if (const char* name = dwarf_diename(d)) {
            demangled = name;
            return demangled.c_str();
        }
        if (dwarf_attr(d, DW_AT_abstract_origin, &attr) == nullptr &&
            dwarf_attr(d, DW_AT_specification, &attr) == nullptr) {
            break;
        }
        if (dwarf_formref_die(&attr, &origin) == nullptr) {
            break;
        }
        d = &origin;
    }
    return nullptr;
}

void collect_functions(Dwarf_Die* parent, std::vector<std::pair<SourceFunction, std::string>>& out)
{
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) {
        return;
    }
    do {
        const int tag = dwarf_tag(&child);
        if (tag == DW_TAG_subprogram) {
            Dwarf_Addr low = 0;
            if (dwarf_lowpc(&child, &low) == 0) {
                std::string name;
                if (die_name(&child, name) != nullptr) {
                    SourceFunction f;
                    f.name = name;  // the linker's name: what the coverage tools expect
                    f.entry = static_cast<std::uint32_t>(low) & ~1u;
                    int line = 0;
                    dwarf_decl_line(&child, &line);
                    f.line = static_cast<std::uint32_t>(line);
                    const char* file = dwarf_decl_file(&child);
                    out.emplace_back(std::move(f), file != nullptr ? file : "");
                }
            }
        } else if (tag == DW_TAG_namespace || tag == DW_TAG_class_type || tag == DW_TAG_structure_type) {
            collect_functions(&child, out);
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

}  // namespace

std::string demangle(const std::string& name)
{
    if (name.rfind("_Z", 0) != 0) {
        return name;
    }
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && out ? std::string(out.get()) : name;
}

SourceMap SourceMap::load(const std::string& elf_path)
{
    DwarfFile file(elf_path);
    SourceMap map;
    std::unordered_map<std::string, std::uint32_t> file_ids;
    const auto file_id = [&](const std::string& name) {
        auto [it, fresh] = file_ids.emplace(name, static_cast<std::uint32_t>(map.files_.size()));
        if (fresh) {
            map.files_.push_back(name);
        }
        return it->second;
    };
    std::vector<std::pair<SourceFunction, std::string>> functions;

    Dwarf_CU* cu = nullptr;
    Dwarf_Die cudie;
    Dwarf_Half version = 0;
    std::uint8_t unit_type = 0;
    bool any_lines = false;
    while (dwarf_get_units(file.get(), cu, &cu, &version, &unit_type, &cudie, nullptr) == 0) {
        if (dwarf_tag(&cudie) != DW_TAG_compile_unit && dwarf_tag(&cudie) != DW_TAG_partial_unit) {
            continue;
        }
        collect_functions(&cudie, functions);
        Dwarf_Lines* lines = nullptr;
        std::size_t n = 0;
        if (dwarf_getsrclines(&cudie, &lines, &n) != 0) {
            continue;
        }
        std::vector<Row> rows;
        rows.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            Dwarf_Line* l = dwarf_onesrcline(lines, i);
            Dwarf_Addr addr = 0;
            int line = 0;
            bool end = false;
            dwarf_lineaddr(l, &addr);
            dwarf_lineno(l, &line);
            dwarf_lineendsequence(l, &end);
            const char* src = dwarf_linesrc(l, nullptr, nullptr);
            rows.push_back({static_cast<std::uint32_t>(addr), static_cast<std::uint32_t>(line),
                            src != nullptr ? src : "", end, i});
        }
        // Each row holds from its address up to the next row's (the table runs in sequences,
        // in address order within each); of several rows at one address the last one holds.
        for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
            const Row& r = rows[i];
            const Row& next = rows[i + 1];
            if (r.end_sequence || next.addr <= r.addr) {
                continue;
            }
            Range range;
            range.begin = r.addr;
            range.end = next.addr;
            if (r.line != 0 && !r.file.empty()) {
                range.spot.file = file_id(r.file);
                range.spot.line = r.line;
                range.spot.copy = copy_at(&cudie, r.addr);
            }
            map.ranges_.push_back(range);
            any_lines = true;
        }
    }
    if (!any_lines) {
        throw std::runtime_error(elf_path + ": its debug information has no line table; build the image with -g");
    }
    std::sort(map.ranges_.begin(), map.ranges_.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    // ARM mapping symbols: $t starts Thumb code, $a ARM code, $d data.
    for (const MappingSymbol& m : read_elf(elf_path).mapping) {
        map.mapping_.emplace_back(m.addr, m.data);
    }
    std::sort(map.mapping_.begin(), map.mapping_.end());
    std::map<std::uint32_t, bool> seen;
    for (auto& [f, path] : functions) {
        if (seen.emplace(f.entry, true).second) {
            f.file = path.empty() ? kNoFile : file_id(path);
            map.functions_.push_back(std::move(f));
        }
    }
    return map;
}

const std::string& SourceMap::file_name(std::uint32_t file) const
{
    static const std::string unknown = "???";
    return file < files_.size() ? files_[file] : unknown;
}

bool SourceMap::is_data(std::uint32_t addr) const
{
    auto it = std::upper_bound(mapping_.begin(), mapping_.end(), std::make_pair(addr, true));
    return it != mapping_.begin() && std::prev(it)->second;
}

SourceSpot SourceMap::at(std::uint32_t addr) const
{
    auto it = std::upper_bound(ranges_.begin(), ranges_.end(), addr,
                               [](std::uint32_t a, const Range& r) { return a < r.begin; });
    if (it == ranges_.begin()) {
        return {};
    }
    --it;
    return addr < it->end ? it->spot : SourceSpot{};
}

}  // namespace f401emu::insight
