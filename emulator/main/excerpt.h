// Text quoted from a file in an error message: control and non-ASCII bytes escaped (so a raw
// CR or an escape sequence never reaches the terminal) and long text cut to a short excerpt.
#pragma once

#include <string>
#include <string_view>

namespace f401emu {

// At most `max_chars` characters of `text`, escaped, then "..." and the full length.
std::string excerpt(std::string_view text, std::size_t max_chars = 40);
// The same between single quotes.
std::string quoted_excerpt(std::string_view text, std::size_t max_chars = 40);

}  // namespace f401emu
