#include "recording.h"

#include "gdb/target_description.h"
#include "sim/time_units.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace f401emu {

namespace {

constexpr const char* kMagic = "f401emu-recording";
constexpr int kVersion = 2;
// Version 1 counted time in 16 MHz cycles.
constexpr int kVersionInCycles = 1;
// The longest line a recording holds: an `rx` of a few kilobytes in hex, with room to spare.
constexpr std::size_t kMaxLine = 256 * 1024;

// Where a debugger's write can land: flash and its alias, SRAM, the peripherals, the core's
// system control space.
bool debugger_writable(std::uint32_t addr, std::size_t len)
{
    const std::uint64_t end = std::uint64_t{addr} + len;
    const auto within = [&](std::uint64_t lo, std::uint64_t size) { return addr >= lo && end <= lo + size; };
    return within(0x00000000, 512 * 1024) || within(0x08000000, 512 * 1024) || within(0x20000000, 96 * 1024) ||
           within(0x40000000, 0x20000000) || within(0xE0000000, 0x100000);
}

std::string to_hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::optional<std::string> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned v = 0;
        const auto r = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        if (r.ec != std::errc() || r.ptr != hex.data() + i + 2) {
            return std::nullopt;
        }
        out += static_cast<char>(v);
    }
    return out;
}

template <class T>
std::optional<T> number(std::string_view text, int base = 10)
{
    T v{};
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, base);
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
        return std::nullopt;
    }
    return v;
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        const std::size_t j = line.find(' ', i);
        out.push_back(line.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) {
            break;
        }
        i = j + 1;
    }
    return out;
}

}  // namespace

const char* fault_name(ClockFault f)
{
    switch (f) {
    case ClockFault::HsiNotReady: return "hsi-not-ready";
    case ClockFault::ClockSwitchFails: return "clock-switch-fails";
    case ClockFault::None: break;
    }
    return "none";
}

Recording read_recording(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw std::runtime_error("the recording '" + path + "' is a folder, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read the recording '" + path + "': " + std::strerror(errno));
    }
    // Read a line at a time, each within a bound: a file without line ends (a device, a file
    // that is no recording) is refused instead of read until memory runs out.
    std::string all;
    {
        char buf[65536];
        std::size_t line_length = 0;
        std::size_t line_no = 1;
        while (in.read(buf, sizeof buf) || in.gcount() > 0) {
            const std::size_t got = static_cast<std::size_t>(in.gcount());
            for (std::size_t i = 0; i < got; ++i) {
                if (buf[i] == '\n') {
                    line_length = 0;
                    ++line_no;
                } else if (++line_length > kMaxLine) {
                    throw std::runtime_error("the recording '" + path + "', line " + std::to_string(line_no) +
                                             ": longer than " + std::to_string(kMaxLine) +
                                             " bytes without a line end (not a recording)");
                }
            }
            all.append(buf, got);
        }
    }
    // A run killed while a line was being written leaves it cut: the lines before it hold.
    if (!all.empty() && all.back() != '\n') {
        all.erase(all.find_last_of('\n') == std::string::npos ? 0 : all.find_last_of('\n') + 1);
    }
    std::istringstream lines(all);
    Recording r;
    std::string text;
    std::size_t n = 0;
    Cycle last = 0;
    const auto bad = [&](const std::string& why) {
        return std::runtime_error("the recording '" + path + "', line " + std::to_string(n) + ": " + why);
    };
    bool have_hash = false;
    bool have_adc = false;
    Cycle unit = 1;  // time units per number in the file
    while (std::getline(lines, text)) {
        ++n;
        if (!text.empty() && text.back() == '\r') {
            text.pop_back();  // a recording that passed through a tool writing CR LF
        }
        if (n == 1) {
            if (text == std::string(kMagic) + " " + std::to_string(kVersionInCycles)) {
                unit = hsi_cycles(1);
                continue;
            }
            if (text != std::string(kMagic) + " " + std::to_string(kVersion)) {
                if (text.starts_with(kMagic)) {
                    throw bad("format version '" + text.substr(std::strlen(kMagic) + 1) +
                              "' is not one this f401emu reads (" + std::to_string(kVersionInCycles) + " or " +
                              std::to_string(kVersion) + ")");
                }
                throw bad("not an f401emu recording (it starts with '" + text.substr(0, 40) + "')");
            }
            continue;
        }
        if (r.ended) {
            throw bad("lines after 'end'");
        }
        const auto sp = text.find(' ');
        const std::string key = text.substr(0, sp);
        const std::string rest = sp == std::string::npos ? std::string() : text.substr(sp + 1);
        const auto w = words(rest);
        const auto cycle_at = [&](std::size_t i) {
            if (i >= w.size()) {
                throw bad("'" + key + "' lacks its cycle");
            }
            const auto c = number<Cycle>(w[i]);
            if (!c) {
                throw bad("'" + std::string(w[i]) + "' is not a cycle number");
            }
            if (*c < last) {
                throw bad("the cycle " + std::string(w[i]) + " lies before the one of the line above");
            }
            if (*c > kNever / unit) {
                throw bad("the cycle " + std::string(w[i]) + " lies beyond the time this f401emu counts");
            }
            last = *c;
            return *c * unit;
        };
        if (key == "image") {
            r.header.image_path = rest;
        } else if (key == "image-sha256" && w.size() == 1 && w[0].size() == 64) {
            r.header.image_sha256 = rest;
            have_hash = true;
        } else if (key == "adc") {
            r.header.adc = rest;
            have_adc = true;
        } else if (key == "pin" && !rest.empty()) {
            r.header.pins.emplace_back(rest);
        } else if (key == "adc-file-sha256" && w.size() == 1) {
            r.header.adc_file_sha256 = rest;
        } else if (key == "seed" && w.size() == 1 && number<std::uint64_t>(w[0])) {
            r.header.seed = *number<std::uint64_t>(w[0]);
        } else if (key == "fault" && (rest == "none" || rest == "hsi-not-ready" || rest == "clock-switch-fails")) {
            r.header.fault = rest == "none"            ? ClockFault::None
                             : rest == "hsi-not-ready" ? ClockFault::HsiNotReady
                                                       : ClockFault::ClockSwitchFails;
        } else if (key == "strict" && (rest == "yes" || rest == "no")) {
            r.header.strict = rest == "yes";
        } else if (key == "rx" && w.size() == 2) {
            InputEvent e;
            e.when = cycle_at(0);
            const auto bytes = from_hex(w[1]);
            if (!bytes || bytes->empty()) {
                throw bad("'rx' needs its bytes in hex");
            }
            e.bytes = *bytes;
            r.events.push_back(std::move(e));
        } else if (key == "mem" && w.size() == 3) {
            InputEvent e;
            e.kind = InputEvent::Kind::Memory;
            e.when = cycle_at(0);
            const auto addr = number<std::uint32_t>(w[1], 16);
            const auto bytes = from_hex(w[2]);
            if (!addr || !bytes || bytes->empty()) {
                throw bad("'mem' needs CYCLE ADDRESS HEX");
            }
            if (!debugger_writable(*addr, bytes->size())) {
                throw bad("'mem' writes " + std::to_string(bytes->size()) + " bytes at " + std::string(w[1]) +
                          ", outside the board's memories and registers (flash, SRAM, peripherals, the core's)");
            }
            e.where = *addr;
            e.bytes = *bytes;
            r.events.push_back(std::move(e));
        } else if (key == "reg" && w.size() == 3) {
            InputEvent e;
            e.kind = InputEvent::Kind::Register;
            e.when = cycle_at(0);
            const auto reg = number<std::uint32_t>(w[1]);
            const auto value = number<std::uint64_t>(w[2], 16);
            if (!reg || !value) {
                throw bad("'reg' needs CYCLE N VALUE");
            }
            if (*reg >= gdb::register_count()) {
                throw bad("'reg' names register " + std::string(w[1]) + "; the core has " +
                          std::to_string(gdb::register_count()) + " (GDB's numbering, 0 to " +
                          std::to_string(gdb::register_count() - 1) + ")");
            }
            if (gdb::registers()[*reg].bits == 32 && *value > 0xFFFFFFFFu) {
                throw bad("'reg' gives register " + std::string(w[1]) + " a value wider than its 32 bits");
            }
            e.where = *reg;
            e.value = *value;
            r.events.push_back(std::move(e));
        } else if (key == "reset" && w.size() == 1) {
            InputEvent e;
            e.kind = InputEvent::Kind::Reset;
            e.when = cycle_at(0);
            r.events.push_back(std::move(e));
        } else if (key == "step" && w.size() == 1) {
            InputEvent e;
            e.kind = InputEvent::Kind::Step;
            e.when = cycle_at(0);
            r.events.push_back(std::move(e));
        } else if (key == "button" && w.size() == 2 && (w[1] == "press" || w[1] == "release")) {
            InputEvent e;
            e.kind = InputEvent::Kind::Button;
            e.when = cycle_at(0);
            e.value = w[1] == "press" ? 1 : 0;
            r.events.push_back(std::move(e));
        } else if (key == "at" && w.size() == 1) {
            r.reached = cycle_at(0);
        } else if (key == "end" && w.size() == 2) {
            r.reached = cycle_at(0);
            r.ended = std::string(w[1]);
        } else {
            throw bad("'" + text.substr(0, 40) + "' is not a recording line");
        }
    }
    if (n == 0) {
        throw std::runtime_error("the recording '" + path + "' is empty");
    }
    // Inputs after the last `at` (a run killed before its next mark) were taken where the
    // board stood: the replay goes that far.
    if (!r.events.empty() && r.events.back().when > r.reached) {
        r.reached = r.events.back().when;
    }
    if (!have_hash || !have_adc) {
        throw std::runtime_error("the recording '" + path + "' lacks its header (image-sha256, adc)");
    }
    return r;
}

RecordingWriter::RecordingWriter(const std::string& path, const RecordingHeader& h) : path_(path)
{
    if (h.image_path.find('\n') != std::string::npos || h.adc.find('\n') != std::string::npos) {
        throw std::runtime_error("--record: the image path or --adc holds a line break, which a recording cannot hold");
    }
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        throw std::runtime_error("cannot write the recording '" + path + "': " + std::strerror(errno));
    }
    line(std::string(kMagic) + " " + std::to_string(kVersion));
    line("image " + h.image_path);
    line("image-sha256 " + h.image_sha256);
    line("adc " + h.adc);
    if (!h.adc_file_sha256.empty()) {
        line("adc-file-sha256 " + h.adc_file_sha256);
    }
    for (const std::string& p : h.pins) {
        if (p.find('\n') != std::string::npos) {
            throw std::runtime_error("--record: a --pin source holds a line break, which a recording cannot hold");
        }
        line("pin " + p);
    }
    line("seed " + std::to_string(h.seed));
    line(std::string("fault ") + fault_name(h.fault));
    line(std::string("strict ") + (h.strict ? "yes" : "no"));
    flush();
    if (failed()) {
        std::fclose(file_);
        file_ = nullptr;
        throw std::runtime_error("cannot write the recording '" + path + "': " + error_);
    }
}

RecordingWriter::~RecordingWriter()
{
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

void RecordingWriter::line(const std::string& text)
{
    if (failed()) {
        return;
    }
    if (std::fputs(text.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) {
        error_ = std::strerror(errno);
    }
}

void RecordingWriter::flush()
{
    if (!failed() && std::fflush(file_) != 0) {
        error_ = std::strerror(errno);
    }
    flushed_ = std::chrono::steady_clock::now();
}

void RecordingWriter::add(const InputEvent& e)
{
    const std::string when = std::to_string(e.when);
    char num[32];
    switch (e.kind) {
    case InputEvent::Kind::Rx: line("rx " + when + " " + to_hex(e.bytes)); break;
    case InputEvent::Kind::Memory:
        std::snprintf(num, sizeof num, "%x", e.where);
        line("mem " + when + " " + num + " " + to_hex(e.bytes));
        break;
    case InputEvent::Kind::Register:
        std::snprintf(num, sizeof num, "%llx", static_cast<unsigned long long>(e.value));
        line("reg " + when + " " + std::to_string(e.where) + " " + num);
        break;
    case InputEvent::Kind::Reset: line("reset " + when); break;
    case InputEvent::Kind::Step: line("step " + when); break;
    case InputEvent::Kind::Button: line("button " + when + (e.value != 0 ? " press" : " release")); break;
    }
    if (e.kind != InputEvent::Kind::Rx) {
        flush();  // a debugger's change is rare and worth keeping at once
    }
}

void RecordingWriter::keep_up(Cycle now)
{
    if (std::chrono::steady_clock::now() - flushed_ >= std::chrono::seconds(1)) {
        mark(now);
    }
}

void RecordingWriter::mark(Cycle now)
{
    line("at " + std::to_string(now));
    flush();
}

void RecordingWriter::finish(Cycle now, const std::string& reason)
{
    line("end " + std::to_string(now) + " " + reason);
    flush();
}

}  // namespace f401emu
