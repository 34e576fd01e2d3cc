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

}  // namespace vt::cli
