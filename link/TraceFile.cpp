#include "link/TraceFile.h"

#include <cerrno>
#include <cstring>

namespace vt::link {

std::string traceTime(std::uint64_t atUs) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llu.%06llu", static_cast<unsigned long long>(atUs / 1000000),
                static_cast<unsigned long long>(atUs % 1000000));
  return buf;
}

std::string traceLine(std::uint64_t atUs, std::string_view port, char kind, std::string_view data) {
  std::string out = traceTime(atUs);
  out += ' ';
  out += port;
  out += ' ';
  out += kind;
  out += ' ';
  out += data;
  out += '\n';
  return out;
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
  // Taken under the lock, so that times never go backwards in the file.
  const auto atUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
  const std::string text = traceLine(static_cast<std::uint64_t>(atUs.count()), port, kind, data);
  std::fputs(text.c_str(), file_);
  std::fflush(file_);
}

}  // namespace vt::link
