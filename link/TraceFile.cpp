/*
 * Writes trace entries as text lines to one file that several threads may share. The mutex guards
 * the file, the first failure and its handler, and a line is timed, written and flushed under it.
 * A failure stops further lines until open() succeeds again.
 */
#include "link/TraceFile.h"

#include <cerrno>
#include <cstring>

#include "util/OutputFile.h"

namespace vt::link {

std::string traceTime(std::uint64_t atUs) {
  char buf[32];
  // The fraction is padded to six digits: 1000005 gives "1.000005".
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

bool TraceFile::open(const std::string& path, std::string& error, const std::vector<std::string>& notThese) {
  using Refusal = util::OpenedOutput::Refusal;
  const util::OpenedOutput opened = util::openOutputFile(path, notThese);
  switch (opened.refusal) {
    case Refusal::None:
      break;
    case Refusal::NotRegular:
      error = path + ": not a regular file (a trace is a regular file, a new file or " + util::nullDeviceName() + ")";
      return false;
    case Refusal::OneOfThose:
      error = path + ": this is the image; the trace would overwrite it";
      return false;
    case Refusal::InUse:
      error = path + ": in use by another process as its trace";
      return false;
    case Refusal::System:
      error = path + ": " + opened.systemError;
      return false;
  }
  // The old file is closed only now, so a refused open leaves the trace in use as it was.
  std::FILE* f = opened.file;
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = f;
  failure_.clear();
  return true;
}

void TraceFile::line(const std::string& port, char kind, const std::string& data) {
  std::function<void(const std::string&)> report;
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without an open file a line is dropped silently, so callers need not check.
    if (!file_ || !failure_.empty()) return;
    // Taken under the lock, so that times never go backwards in the file.
    const auto atUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    const std::string text = traceLine(static_cast<std::uint64_t>(atUs.count()), port, kind, data);
    // Cleared so that an older error is not reported as the reason; if it stays 0, the text is
    // "write failed".
    errno = 0;
    if (std::fputs(text.c_str(), file_) >= 0 && std::fflush(file_) == 0) return;
    failure_ = errno ? std::strerror(errno) : "write failed";
    why = failure_;
    report = onFailure_;
  }
  // Called after the lock is released: a handler that calls failure() or setFailureHandler() would
  // otherwise block on the mutex its own thread holds.
  if (report) report(why);
}

std::string TraceFile::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

void TraceFile::setFailureHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  onFailure_ = std::move(handler);
}

}  // namespace vt::link
