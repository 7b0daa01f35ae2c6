// SHA-256 of a byte string or a file, as 64 lower-case hex digits: what a recording names
// the image and the input files by.
#pragma once

#include <string>
#include <string_view>

namespace f401emu {

std::string sha256_hex(std::string_view bytes);
// Throws std::runtime_error naming the file when it cannot be read.
std::string sha256_of_file(const std::string& path);

}  // namespace f401emu
