#include "run_insight.h"

#include "callgrind.h"
#include "core/cpu.h"
#include "lcov.h"
#include "trace/output_file.h"

#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace f401emu::insight {
namespace {

// Written whole or not at all: the text is made first, then goes to a file beside the path
// that replaces the earlier one only once it is all on disk (a full disk or a size limit
// leaves the earlier file as it was, never a cut one that the viewers would take as whole).
template <class Write>
void write_file(const std::string& path, const std::string& what, Write&& write)
{
    std::ostringstream text;
    write(text);
    const std::string bytes = text.str();
    std::optional<OutputFile> opened;
    try {
        opened.emplace(path, what);
    } catch (const std::runtime_error& e) {
        std::string why = e.what();
        const std::string made = "cannot create ";
        if (why.starts_with(made)) {
            why = "cannot write " + why.substr(made.size());
        }
        throw std::runtime_error(why);
    }
    OutputFile& out = *opened;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(out.fd(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int err = n < 0 ? errno : ENOSPC;
            out.discard();
            throw std::runtime_error("cannot write " + what + " '" + path + "': " + std::strerror(err) +
                                     (out.had_earlier() ? " (the earlier file is left as it was)" : ""));
        }
        done += static_cast<std::size_t>(n);
    }
    std::string error;
    if (!out.commit(error)) {
        out.discard();
        throw std::runtime_error("cannot write " + what + " '" + path + "': " + error +
                                 (out.had_earlier() ? " (the earlier file is left as it was)" : ""));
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
    std::string failed;  // the files asked for that could not be written, each named
    if (!files_.coverage.empty()) {
        try {
            write_file(files_.coverage, "the coverage tracefile", [&](std::ostream& out) {
                totals = write_lcov(*recorder_, map_, files_.test_name, out, files_.all_sources);
            });
        } catch (const std::runtime_error& e) {
            (files_.coverage_for_suite ? suite_error_ : failed) = e.what();
        }
    }
    if (!files_.profile.empty()) {
        try {
            write_file(files_.profile, "the profile",
                       [&](std::ostream& out) { write_callgrind(*recorder_, map_, files_.command, out); });
        } catch (const std::runtime_error& e) {
            failed += (failed.empty() ? "" : "; ") + std::string(e.what());
        }
    }
    if (!failed.empty()) {
        throw std::runtime_error(failed);
    }
    return totals;
}

}  // namespace f401emu::insight
