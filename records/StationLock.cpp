#include "records/StationLock.h"

#include <QCryptographicHash>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "records/Stores.h"

namespace vt::records {

std::string StationLock::fileName(const std::string& storePath, const std::string& station) {
  // The name as it stands where it is plain; other bytes as %XX, so that two
  // names never share a file; a long name by its hash.
  std::string safe;
  for (const char c : station) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.') {
      safe += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", b);
      safe += hex;
    }
  }
  if (safe.size() > 80)
    safe = QCryptographicHash::hash(QByteArray::fromStdString(station), QCryptographicHash::Sha256)
               .toHex()
               .left(32)
               .toStdString();
  return storePath + ".station-" + safe + ".lock";
}

std::unique_ptr<StationLock> StationLock::take(const std::string& storePath, const std::string& station) {
#ifdef Q_OS_UNIX
  const std::string path = fileName(storePath, station);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw StoreError("cannot make the lock file " + shownName(path) + " of station \"" + station +
                     "\": " + std::strerror(errno) + "; give --record a writable place");
  // What the file says: "pid N" and "unit N" lines.
  auto read = [&](const char* key) -> std::int64_t {
    char buf[256] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    const char* at = std::strstr(buf, key);
    return at ? std::strtoll(at + std::strlen(key), nullptr, 10) : 0;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::int64_t pid = read("pid ");
    ::close(fd);
    if (err == EWOULDBLOCK)
      throw StationBusy("station " + station + " is already running here (process " +
                        (pid > 0 ? std::to_string(pid) : std::string("unknown")) +
                        "); give --station another name");
    throw StoreError("cannot lock " + shownName(path) + ": " + std::strerror(err));
  }
  std::unique_ptr<StationLock> lock(new StationLock(fd, path, read("unit ")));
  std::string why;
  if (!lock->write(why)) throw StoreError("cannot write the lock file " + shownName(path) + ": " + why);
  return lock;
#else
  (void)storePath;
  (void)station;
  return nullptr;
#endif
}

StationLock::~StationLock() {
#ifdef Q_OS_UNIX
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor; the file stays for the unit
#endif
}

bool StationLock::write(std::string& why) {
#ifdef Q_OS_UNIX
  const std::string text = "pid " + std::to_string(::getpid()) + "\nunit " + std::to_string(unit_) + "\n";
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd_) != 0) {
    why = std::strerror(errno);
    return false;
  }
#else
  (void)why;
#endif
  return true;
}

bool StationLock::takeUnit(std::int64_t unit, std::string& why) {
  const std::int64_t before = unit_;
  unit_ = std::max(unit_, unit);
  if (write(why)) return true;
  unit_ = before;
  return false;
}

}  // namespace vt::records
