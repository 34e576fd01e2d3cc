#pragma once
// What the commands print: a line on standard output, a message on standard
// error. The hexadecimal texts are util/Hex.h's.

#include <string>

namespace vt::cli {

void out(const std::string& line);
// "veltrane-flash: " + line on standard error.
void err(const std::string& line);

}  // namespace vt::cli
