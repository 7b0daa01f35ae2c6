// How the CPU engine runs, as a program chooses it and reports it: with the engine patches
// (engine_patches.h: reaching below the engine's API for speed) or on its public API alone
// (slower, just as exact). The choice is the process's, made before the first core opens.
#pragma once

#include <string>

namespace f401emu {

// What the engine runs with, for the messages at start, the report, --version and the bench.
struct EngineMode {
    std::string engine_version;  // the loaded library's, "2.0.1"
    bool built = false;          // compiled with the patches
    bool in_use = false;         // decided before the first engine opened
    std::string why_not;         // empty while in use
    std::string bad_switch;      // F401EMU_ENGINE_PATCHES held neither on nor off
    // The CPU object was not laid out as the patches expect, found during a run: its patches
    // stopped and the core went over to the public paths.
    bool layout_refused = false;
    std::string mode() const { return in_use && !layout_refused ? "patched" : "public-api"; }
    std::string summary() const;  // one line: "Unicorn 2.0.1, engine patches in use"
};

// The program's choice (its --engine-patches option), taken if made before the first core
// opens or the mode is first asked for; false once the mode is decided. Without a choice the
// environment variable F401EMU_ENGINE_PATCHES ("on" or "off"; unset is "on") decides, which
// is how scripts and tests run the other mode.
bool choose_engine_patches(bool wanted);

// The mode, decided on the first call (or when the first core opens).
EngineMode engine_mode();

// Whether `value` of F401EMU_ENGINE_PATCHES (null when unset) asks for the patches; a value
// other than on/off/1/0 is an error, given in `error`.
bool engine_patches_wanted(const char* value, std::string& error);

}  // namespace f401emu
