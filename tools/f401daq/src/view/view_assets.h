// The page and its scripts and styles, built into the program from tools/f401daq/web (the
// chart library from its npm package), so that the page needs no internet and the installed
// program no files beside it.
#pragma once

#include <string_view>

namespace f401daq {

struct ViewAsset {
    std::string_view path;  // "/", "/assets/view.js"
    std::string_view content_type;
    std::string_view body;
};

// nullptr for a path that is not one of the page's files.
const ViewAsset* find_view_asset(std::string_view path);

}  // namespace f401daq
