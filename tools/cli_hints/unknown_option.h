// A mistyped option named, with the nearest known one: "unknown option '--prot'; did you
// mean '--port'?". The parsers of f401emu and f401daq (CLI11) would otherwise report what
// follows from it ("--port is required", "arguments were not expected: IMAGE --seriel").
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace f401::cli {

// Edits (insert, delete, replace, swap two neighbours) from `a` to `b`.
inline std::size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The known word nearest to `word`, when it is near enough to be a slip of the fingers
// (two letters wrong, or a third of them in a long one), or "".
inline std::string nearest(std::string_view word, const std::vector<std::string>& known)
{
    std::string best;
    std::size_t best_distance = std::max<std::size_t>(2, word.size() / 3) + 1;
    for (const std::string& k : known) {
        std::size_t d = edit_distance(word, k);
        if (d < best_distance) {
            best_distance = d;
            best = k;
        }
    }
    return best;
}

// "unknown option '--prot'; did you mean '--port'?" for the first long option in `args`
// (argv without the program's name) that `app`, or the subcommand the words before it
// chose, does not know; "" when every one is known. Values of options that take one are
// skipped; "--" ends the options.
inline std::string unknown_option(const CLI::App& app, const std::vector<std::string>& args)
{
    const CLI::App* current = &app;
    bool value_next = false;
    for (const std::string& arg : args) {
        if (value_next) {
            value_next = false;
            continue;
        }
        if (arg == "--") {
            return "";
        }
        if (arg.rfind("--", 0) != 0) {
            for (const CLI::App* sub : current->get_subcommands([](const CLI::App*) { return true; })) {
                if (sub->get_name() == arg) {
                    current = sub;
                }
            }
            continue;
        }
        std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
        std::vector<std::string> known;
        const CLI::Option* match = nullptr;
        for (const CLI::App* a = current; a != nullptr; a = a->get_parent()) {
            for (const CLI::Option* opt : a->get_options()) {
                for (const std::string& l : opt->get_lnames()) {
                    known.push_back(l);
                    if (l == name && match == nullptr) {
                        match = opt;
                    }
                }
            }
            if (a != current && !a->get_fallthrough()) {
                break;
            }
        }
        if (match != nullptr) {
            value_next = arg.find('=') == std::string::npos && match->get_type_size() > 0;
            continue;
        }
        std::string near = nearest(name, known);
        return "unknown option '--" + name + "'" + (near.empty() ? "" : "; did you mean '--" + near + "'?");
    }
    return "";
}

}  // namespace f401::cli
