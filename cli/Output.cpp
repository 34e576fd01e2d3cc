#include "cli/Output.h"

#include <cstdio>

namespace vt::cli {

void out(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fputs(("veltrane-flash: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

std::string hexBytes(const std::array<std::uint8_t, 4>& b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
  return buf;
}

}  // namespace vt::cli
