#include "run_insight.h"

#include "callgrind.h"
#include "core/cpu.h"
#include "lcov.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace f401emu::insight {
namespace {

template <class Write>
void write_file(const std::string& path, const std::string& what, Write&& write)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("cannot write " + what + " '" + path + "': " + std::strerror(errno));
    }
    write(out);
    out.flush();
    if (!out) {
        throw std::runtime_error("cannot write " + what + " '" + path + "': " + std::strerror(errno));
    }
}

}  // namespace

RunInsight::RunInsight(Cpu& cpu, const std::string& image, InsightFiles files, Cycle now)
    : cpu_(cpu), files_(std::move(files)), map_(SourceMap::load(image))
{
    Recorder::Options opts;
    opts.calls = !files_.profile.empty();
    recorder_ = std::make_unique<Recorder>(cpu_, now, opts);
    cpu_.set_observer(recorder_.get());
    attached_ = true;
}

RunInsight::~RunInsight()
{
    if (attached_) {
        cpu_.set_observer(nullptr);
    }
}

void RunInsight::pause(bool on)
{
    if (attached_) {
        cpu_.set_observer(on ? nullptr : recorder_.get());
    }
}

CoverageTotals RunInsight::finish(Cycle end)
{
    if (attached_) {
        cpu_.set_observer(nullptr);
        attached_ = false;
    }
    recorder_->finish(end);
    CoverageTotals totals;
    if (!files_.coverage.empty()) {
        write_file(files_.coverage, "the coverage tracefile",
                   [&](std::ostream& out) { totals = write_lcov(*recorder_, map_, files_.test_name, out); });
    }
    if (!files_.profile.empty()) {
        write_file(files_.profile, "the profile",
                   [&](std::ostream& out) { write_callgrind(*recorder_, map_, files_.command, out); });
    }
    return totals;
}

}  // namespace f401emu::insight
