#include "excerpt.h"

#include <cstdio>

namespace f401emu {

std::string quoted_excerpt(std::string_view text, std::size_t max_chars)
{
    const std::string cut = excerpt(text, max_chars);
    const auto dots = cut.find("... (");
    if (dots == std::string::npos) {
        return "'" + cut + "'";
    }
    return "'" + cut.substr(0, dots) + "'" + cut.substr(dots);
}

std::string excerpt(std::string_view text, std::size_t max_chars)
{
    std::string out;
    const std::size_t shown = text.size() > max_chars ? max_chars : text.size();
    for (std::size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    if (shown < text.size()) {
        out += "... (" + std::to_string(text.size()) + " characters)";
    }
    return out;
}

}  // namespace f401emu
