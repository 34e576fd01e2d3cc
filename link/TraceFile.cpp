#include "link/TraceFile.h"

#include <cerrno>
#include <cstring>

namespace vt::link {

namespace {
std::chrono::steady_clock::time_point& programStart() {
  static std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}
}  // namespace

void startProgramClock() { programStart() = std::chrono::steady_clock::now(); }

double secondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - programStart()).count();
}

TraceFile::~TraceFile() {
  if (file_) std::fclose(file_);
}

bool TraceFile::open(const std::string& path, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (!f) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  file_ = f;
  return true;
}

void TraceFile::line(const std::string& port, char kind, const std::string& data) {
  if (!file_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const double t = secondsSinceStart();  // under the lock, so times never go backwards
  std::fprintf(file_, "%.6f %s %c %s\n", t, port.c_str(), kind, data.c_str());
  std::fflush(file_);
}

std::string PortTrace::hex(ByteView bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace vt::link
