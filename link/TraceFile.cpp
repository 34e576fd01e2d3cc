#include "link/TraceFile.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include "util/Files.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

namespace {

#ifndef _WIN32
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// Why `st` may not be a trace ("" when it may).
std::string refusal(const struct stat& st, const std::vector<std::string>& notThese) {
  if (isDevNull(st)) return {};
  // A terminal or a serial device would get the text; a FIFO may block.
  if (!S_ISREG(st.st_mode)) return "not a regular file (a trace is a regular file, a new file or /dev/null)";
  for (const std::string& other : notThese) {
    struct stat o {};
    if (!other.empty() && ::stat(other.c_str(), &o) == 0 && sameFile(st, o))
      return "this is the image; the trace would overwrite it";
  }
  return {};
}
#endif

}  // namespace

bool TraceFile::open(const std::string& path, std::string& error, const std::vector<std::string>& notThese) {
#ifdef _WIN32
  // The checks of Linux, before anything is opened: NUL is the system's
  // /dev/null; a port (COM4, \\.\COM4), a console or a folder is refused,
  // and so is the image under any spelling (the file's identity decides).
  std::string up = path;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up != "NUL") {
    std::string what;
    if (util::isWindowsDeviceName(path) || util::pathKind(path, &what) == util::PathKind::NotRegular) {
      error = path + ": not a regular file (a trace is a regular file, a new file or NUL)";
      return false;
    }
    for (const std::string& other : notThese) {
      if (util::sameFile(path, other)) {
        error = path + ": this is the image; the trace would overwrite it";
        return false;
      }
    }
  }
  std::FILE* f = _wfopen(util::widePath(path).c_str(), L"w");
  if (!f) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
#else
  // Asked of the path first, so that nothing is opened that may not be (a
  // serial device raises its modem lines when opened), then again of the
  // open file, which is what gets written.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0) {
    if (const std::string why = refusal(before, notThese); !why.empty()) {
      error = path + ": " + why;
      return false;
    }
  } else if (errno != ENOENT) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0)
    why = std::strerror(errno);
  else
    why = refusal(st, notThese);
  if (why.empty() && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      why = errno == EWOULDBLOCK ? "in use by another process as its trace" : std::strerror(errno);
    else if (::ftruncate(fd, 0) != 0)
      why = std::strerror(errno);
  }
  if (why.empty()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  std::FILE* f = why.empty() ? ::fdopen(fd, "w") : nullptr;
  if (!f) {
    if (why.empty()) why = std::strerror(errno);
    ::close(fd);
    error = path + ": " + why;
    return false;
  }
#endif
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
    if (!file_ || !failure_.empty()) return;
    // Taken under the lock, so that times never go backwards in the file.
    const auto atUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    const std::string text = traceLine(static_cast<std::uint64_t>(atUs.count()), port, kind, data);
    errno = 0;
    if (std::fputs(text.c_str(), file_) >= 0 && std::fflush(file_) == 0) return;
    failure_ = errno ? std::strerror(errno) : "write failed";
    why = failure_;
    report = onFailure_;
  }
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
