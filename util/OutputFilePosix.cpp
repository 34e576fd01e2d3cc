// openOutputFile on POSIX systems: stat before the open, fstat after it, an
// exclusive flock held until the file is closed.
#include "util/OutputFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::util {

namespace {

using Refusal = OpenedOutput::Refusal;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool isDevNull(const struct stat& st) {
  struct stat null {};
  return S_ISCHR(st.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
         st.st_rdev == null.st_rdev;
}

// Why `st` may not be written (None when it may).
Refusal refusal(const struct stat& st, const std::vector<std::string>& notThese) {
  if (isDevNull(st)) return Refusal::None;
  // A terminal or a serial device would get the text; a FIFO may block.
  if (!S_ISREG(st.st_mode)) return Refusal::NotRegular;
  for (const std::string& other : notThese) {
    struct stat o {};
    if (!other.empty() && ::stat(other.c_str(), &o) == 0 && sameFile(st, o)) return Refusal::OneOfThose;
  }
  return Refusal::None;
}

OpenedOutput refused(Refusal why, int error = 0) {
  OpenedOutput r;
  r.refusal = why;
  if (why == Refusal::System) r.systemError = std::strerror(error);
  return r;
}

}  // namespace

const char* nullDeviceName() { return "/dev/null"; }

OpenedOutput openOutputFile(const std::string& path, const std::vector<std::string>& notThese) {
  // Asked of the path first, so that nothing is opened that may not be, then
  // again of the open file, which is what gets written.
  struct stat before {};
  if (::stat(path.c_str(), &before) == 0) {
    if (const Refusal why = refusal(before, notThese); why != Refusal::None) return refused(why);
  } else if (errno != ENOENT) {
    return refused(Refusal::System, errno);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return refused(Refusal::System, errno);
  struct stat st {};
  OpenedOutput r;
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    r.refusal = Refusal::System;
    error = errno;
  } else {
    r.refusal = refusal(st, notThese);
  }
  if (r.refusal == Refusal::None && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      r.refusal = errno == EWOULDBLOCK ? Refusal::InUse : Refusal::System;
      error = errno;
    } else if (::ftruncate(fd, 0) != 0) {
      r.refusal = Refusal::System;
      error = errno;
    }
  }
  if (r.refusal == Refusal::None) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    r.file = ::fdopen(fd, "w");
    if (!r.file) {
      r.refusal = Refusal::System;
      error = errno;
    }
  }
  if (!r.file) {
    ::close(fd);
    if (r.refusal == Refusal::System) r.systemError = std::strerror(error);
  }
  return r;
}

}  // namespace vt::util
