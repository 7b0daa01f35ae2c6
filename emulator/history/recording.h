// A recording of a run's inputs: a small text file, one item per line, written as the run
// goes and flushed at least once a second, so a crash or a kill loses at most the last
// second. A replay boots the same image with the same options and feeds it these inputs.
//
//   f401emu-recording 2                   the format and its version
//   image PATH                            where the image was (a replay may name another)
//   image-sha256 HEX                      the image's bytes: a replay refuses any other
//   adc SOURCE                            --adc as given
//   adc-file-sha256 HEX                   only for csv:FILE, the file's bytes
//   pin PIN=SOURCE                        each --pin as given
//   seed N                                --seed
//   fault none|hsi-not-ready|clock-switch-fails
//   strict yes|no
//   rx CYCLE HEX                          bytes onto the receive wire from that cycle on
//   mem CYCLE ADDRESS HEX                 a debugger's memory write while halted there
//   reg CYCLE N VALUE                     a debugger's register write (GDB numbering)
//   reset CYCLE                           a debugger's reset
//   step CYCLE                            a debugger's single step from there
//   button CYCLE press|release            the user button B1 (a script's or a debugger's)
//   at CYCLE                              the run got this far (written with each flush)
//   end CYCLE REASON                      the run ended there
//
// CYCLE is the board's time in picoseconds (version 1 wrote 16 MHz cycles: read as such).
// Numbers are decimal except ADDRESS, VALUE and the byte strings (hex). Lines after `end`,
// unknown item names and a version other than 1 or 2 are refused.
#pragma once

#include "board/board.h"
#include "input_log.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace f401emu {

struct RecordingHeader {
    std::string image_path;
    std::string image_sha256;
    std::string adc;
    std::string adc_file_sha256;    // csv: sources only
    std::vector<std::string> pins;  // --pin PIN=SOURCE
    std::uint64_t seed = 1;
    ClockFault fault = ClockFault::None;
    bool strict = true;
};

struct Recording {
    RecordingHeader header;
    std::vector<InputEvent> events;
    Cycle reached = 0;                 // the last `at` or `end`
    std::optional<std::string> ended;  // the reason, when the run ended cleanly
};

const char* fault_name(ClockFault f);

// Throws std::runtime_error naming the file and the line.
Recording read_recording(const std::string& path);

class RecordingWriter {
public:
    // Throws std::runtime_error naming the file when it cannot be created.
    RecordingWriter(const std::string& path, const RecordingHeader& header);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    void add(const InputEvent& e);
    // Writes `at` and hands everything to the file when a second of wall time has passed.
    void keep_up(Cycle now);
    // Writes `at` and hands everything to the file now.
    void mark(Cycle now);
    void finish(Cycle now, const std::string& reason);
    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }

private:
    void line(const std::string& text);
    void flush();

    std::string path_;
    std::FILE* file_ = nullptr;
    std::string error_;
    std::chrono::steady_clock::time_point flushed_;
};

}  // namespace f401emu
