#include "link/qt/DeviceLock.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vt::link::qt {

namespace {

bool writableFolder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::access(path, W_OK | X_OK) == 0;
}

// "process 123 (veltrane-flash)" from a lock file's text, when that process
// still lives; "another process" otherwise.
std::string holderOf(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return "another process";
  buf[n] = '\0';
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (pid <= 0 || end == buf || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH))
    return "another process";
  std::string name;
  for (const char* p = end; *p && *p != '\n'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' && name.empty()) continue;
    name += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  }
  std::string text = "process " + std::to_string(pid);
  if (!name.empty()) text += " (" + name + ")";
  return text;
}

}  // namespace

std::string lockFolder() {
  // /run/lock is the system's folder for such locks; /tmp is every user's.
  return writableFolder("/run/lock") ? "/run/lock" : "/tmp";
}

std::string deviceLockPath(const std::string& device) {
  struct stat st {};
  if (device.empty() || ::stat(device.c_str(), &st) != 0) return {};
  char name[96];
  if (S_ISCHR(st.st_mode))
    std::snprintf(name, sizeof name, "veltrane-dev-%u-%u.lock", major(st.st_rdev), minor(st.st_rdev));
  else
    std::snprintf(name, sizeof name, "veltrane-file-%llu-%llu.lock", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
  return lockFolder() + "/" + name;
}

DeviceLock::Take DeviceLock::take(const std::string& device, std::string& holder) {
  release();
  const std::string path = deviceLockPath(device);
  if (path.empty()) return Take::NoLock;  // the open fails next and says why
  const std::string program = QCoreApplication::applicationName().toStdString();
  const std::string text = std::to_string(::getpid()) + " " + (program.empty() ? "?" : program) + "\n";
  // A holder that lets go removes the file while it still holds it; whoever
  // opened that file before then finds, once it has the lock, that the name
  // is gone or another file's, and starts again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    // Another user's file that this one may not write can still be locked.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Take::NoLock;
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (known && st.st_nlink == 0) {
      ::close(fd);  // removed by its holder in between: start again
      continue;
    }
    // The folder is every user's: a name made there beforehand may be a hard
    // link to another file (of this user, root's too). A lock file has one
    // name; any other file is left as it is.
    if (!known || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      ::close(fd);
      return Take::NoLock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      if (e == EWOULDBLOCK) holder = holderOf(fd);
      ::close(fd);
      return e == EWOULDBLOCK ? Take::Busy : Take::NoLock;
    }
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      ::close(fd);
      continue;
    }
    // Nothing is changed before the lock is held and the file is the one
    // the name gives. Every user may take the lock over once this process is
    // gone.
    if (st.st_uid == ::geteuid()) ::fchmod(fd, 0666);
    if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, text.data(), text.size(), 0);
    fd_ = fd;
    path_ = path;
    return Take::Taken;
  }
  return Take::NoLock;
}

void DeviceLock::release() {
  if (fd_ < 0) return;
  struct stat mine {}, named {};
  if (::fstat(fd_, &mine) == 0 && ::stat(path_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
      mine.st_ino == named.st_ino)
    ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
  path_.clear();
}

}  // namespace vt::link::qt
