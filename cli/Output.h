#pragma once
// What the commands print: a line on standard output, a message on standard
// error, and the hexadecimal texts of the image commands. File names are
// bytes; both show a byte that is not part of valid UTF-8 as U+FFFD.

#include <array>
#include <cstdint>
#include <string>

namespace vt::cli {

void out(const std::string& line);
// "veltrane-flash: " + line on standard error.
void err(const std::string& line);
// Why a line could not be written to standard output ("" while every line
// was written).
std::string stdoutFailure();

std::string hex8(std::uint32_t v);                       // "0000A0F0"
std::string hexBytes(const std::array<std::uint8_t, 4>& b);  // "A0B1C2D3"

}  // namespace vt::cli
