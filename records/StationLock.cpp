#include "records/StationLock.h"

#include <QCryptographicHash>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "util/Files.h"
#endif

#include "records/Stores.h"

namespace vt::records {

#if !defined(Q_OS_UNIX) && defined(_WIN32)
namespace {

// The locked byte: at 2^62, far beyond the text at the file's start. A
// byte-range lock on Windows bars every other handle from reading or
// writing the range, so the text is never in it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

}  // namespace
#endif

namespace {

// The lock file's text: "pid N" and "unit N" lines.
std::string lockText(std::int64_t pid, std::int64_t unit) {
  return "pid " + std::to_string(pid) + "\nunit " + std::to_string(unit) + "\n";
}

// The number after `key` in the lock file's text; 0 when there is none.
std::int64_t valueIn(const char* text, const char* key) {
  const char* at = std::strstr(text, key);
  return at ? std::strtoll(at + std::strlen(key), nullptr, 10) : 0;
}

// A second run of the name, with the holder's process number read from the
// lock file (0: not known).
StationBusy busy(const std::string& station, std::int64_t pid) {
  return StationBusy("station " + station + " is already running here (process " +
                     (pid > 0 ? std::to_string(pid) : std::string("unknown")) + "); give --station another name");
}

StoreError cannotMake(const std::string& path, const std::string& station, const std::string& why) {
  return StoreError("cannot make the lock file " + shownName(path) + " of station \"" + station + "\": " + why +
                    "; give --record a writable place");
}

// The store's path with its links resolved, so that a store named by a
// link to its file, in another folder, has the one lock beside the file
// itself (a link to its folder already leads to that lock). A link to what
// is no regular file (/dev/full) keeps its lock beside the link, never in
// the device's folder. A store that is not made yet: its folder resolved,
// its own name as given.
std::string resolvedPath(const std::string& path) {
#ifdef Q_OS_UNIX
  const auto real = [](const std::string& p) -> std::string {
    char* r = ::realpath(p.c_str(), nullptr);
    if (!r) return {};
    std::string s(r);
    std::free(r);
    return s;
  };
  if (std::string s = real(path); !s.empty()) {
    struct stat st {};
    return ::stat(s.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? s : path;
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (std::string s = real(folder); !s.empty())
    return (s == "/" ? s : s + "/") + path.substr(slash == std::string::npos ? 0 : slash + 1);
#endif
  return path;
}

}  // namespace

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
  return resolvedPath(storePath) + ".station-" + safe + ".lock";
}

std::unique_ptr<StationLock> StationLock::take(const std::string& storePath, const std::string& station) {
#ifdef Q_OS_UNIX
  const std::string path = fileName(storePath, station);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw cannotMake(path, station, std::strerror(errno));
  auto read = [&](const char* key) -> std::int64_t {
    char buf[256] = {};
    return ::pread(fd, buf, sizeof buf - 1, 0) > 0 ? valueIn(buf, key) : 0;
  };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const std::int64_t pid = read("pid ");
    ::close(fd);
    if (err == EWOULDBLOCK) throw busy(station, pid);
    throw StoreError("cannot lock " + shownName(path) + ": " + std::strerror(err));
  }
  std::unique_ptr<StationLock> lock(new StationLock(fd, path, read("unit ")));
  std::string why;
  if (!lock->write(why)) throw StoreError("cannot write the lock file " + shownName(path) + ": " + why);
  return lock;
#elif defined(_WIN32)
  const std::string path = fileName(storePath, station);
  if (util::isWindowsDeviceName(path)) throw cannotMake(path, station, "a device name");
  // Shared for reading and writing (a refused run reads the holder's
  // number there), not for deleting: the file stays while the station runs.
  // Not inherited by child processes.
  const HANDLE h = CreateFileW(util::widePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw cannotMake(path, station, util::lastErrorText(GetLastError()));
  auto read = [&](const char* key) -> std::int64_t {
    char buf[256] = {};
    OVERLAPPED from{};  // the file's start
    DWORD n = 0;
    return ReadFile(h, buf, sizeof buf - 1, &n, &from) && n > 0 ? valueIn(buf, key) : 0;
  };
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    const DWORD err = GetLastError();
    const std::int64_t pid = read("pid ");
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) throw busy(station, pid);
    throw StoreError("cannot lock " + shownName(path) + ": " + util::lastErrorText(err));
  }
  std::unique_ptr<StationLock> lock(new StationLock(h, path, read("unit ")));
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
#elif defined(_WIN32)
  if (handle_) CloseHandle(handle_);  // the lock goes with the handle; the file stays for the unit
#endif
}

bool StationLock::write(std::string& why) {
#ifdef Q_OS_UNIX
  const std::string text = lockText(::getpid(), unit_);
  if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::fsync(fd_) != 0) {
    why = std::strerror(errno);
    return false;
  }
#elif defined(_WIN32)
  // Written from the start, then cut to its length (the text is never
  // missing in between), and on disk before this returns.
  const std::string text = lockText(GetCurrentProcessId(), unit_);
  OVERLAPPED from{};
  DWORD n = 0;
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(text.size());
  if (!WriteFile(handle_, text.data(), static_cast<DWORD>(text.size()), &n, &from) || n != text.size() ||
      !SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_) || !FlushFileBuffers(handle_)) {
    why = util::lastErrorText(GetLastError());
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
