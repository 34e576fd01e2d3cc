#include "cli/Output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "util/Utf8.h"

namespace vt::cli {

namespace {

std::mutex gOutMutex;
std::string gStdoutFailure;

}  // namespace

void out(const std::string& line) {
  const std::string text = util::displayText(line) + "\n";
  std::lock_guard<std::mutex> lock(gOutMutex);
  errno = 0;
  const bool ok = std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0;
  if (!ok && gStdoutFailure.empty()) gStdoutFailure = errno ? std::strerror(errno) : "write failed";
  // The stream stays in its error state otherwise; the next line tries again.
  std::clearerr(stdout);
}

std::string stdoutFailure() {
  std::lock_guard<std::mutex> lock(gOutMutex);
  return gStdoutFailure;
}

void err(const std::string& line) {
  std::fputs(("veltrane-flash: " + util::displayText(line) + "\n").c_str(), stderr);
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
