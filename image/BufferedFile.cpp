#include "image/BufferedFile.h"

#include "util/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace vt::image {

namespace {

#ifdef _WIN32
using StatBuf = struct _stat64;
int statFd(int fd, StatBuf* st) { return _fstat64(fd, st); }
std::int64_t mtimeNs(const StatBuf& st) { return std::int64_t{st.st_mtime} * 1000000000; }
bool isRegular(const StatBuf& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
#else
using StatBuf = struct stat;
int statFd(int fd, StatBuf* st) { return ::fstat(fd, st); }
std::int64_t mtimeNs(const StatBuf& st) {
#if defined(__APPLE__)
  return std::int64_t{st.st_mtimespec.tv_sec} * 1000000000 + st.st_mtimespec.tv_nsec;
#else
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
#endif
}
bool isRegular(const StatBuf& st) { return S_ISREG(st.st_mode); }
#endif

int openForReading(const std::filesystem::path& path) {
#ifdef _WIN32
  // A port or a console is never opened (opening a port raises its modem
  // lines, and a console read waits for a key): it is no image.
  if (util::isWindowsDeviceName(path.u8string().empty() ? std::string() : std::string(reinterpret_cast<const char*>(path.u8string().c_str())))) {
    errno = ENODEV;
    return -1;
  }
  // Every sharing mode, delete included: while the image is open another
  // program may write it, or replace it by a rename (as a build does), as
  // on Linux; the checks on every read notice the change.
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // The reasons in errno's words, as _wsopen gives them.
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
      case ERROR_INVALID_NAME:
        errno = ENOENT;
        break;
      case ERROR_ACCESS_DENIED:
      case ERROR_SHARING_VIOLATION:
        errno = EACCES;
        break;
      default:
        errno = EIO;
    }
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
#else
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below as not a
  // regular file.
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
#endif
}

void closeFd(int fd) {
#ifdef _WIN32
  _close(fd);
#else
  ::close(fd);
#endif
}

// Reads up to n bytes at offset; the count read, or -1.
long long readFd(int fd, std::uint64_t offset, std::uint8_t* out, std::size_t n) {
#ifdef _WIN32
  if (_lseeki64(fd, static_cast<__int64>(offset), SEEK_SET) < 0) return -1;
  return _read(fd, out, static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30)));
#else
  ssize_t got;
  do {
    got = ::pread(fd, out, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
#endif
}

}  // namespace

std::filesystem::path BufferedFile::pathFromUtf8(const std::string& utf8Path) {
  return std::filesystem::path(std::u8string(utf8Path.begin(), utf8Path.end()));
}

bool BufferedFile::open(const std::string& utf8Path) {
  if (utf8Path.empty()) {
    close();
    return false;
  }
  return open(pathFromUtf8(utf8Path));
}

bool BufferedFile::open(const std::filesystem::path& path) {
  close();
  const int fd = openForReading(path);
  if (fd < 0) return false;
  // Only regular files: a directory or a device is not an image. Asked of
  // the open file, so that what was checked is what is read.
  StatBuf st{};
  if (statFd(fd, &st) != 0 || !isRegular(st)) {
    closeFd(fd);
    return false;
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtimeNs_ = mtimeNs(st);
  return true;
}

void BufferedFile::close() {
  if (fd_ >= 0) closeFd(fd_);
  fd_ = -1;
  size_ = 0;
  mtimeNs_ = 0;
  window_.clear();
  windowOffset_ = 0;
}

bool BufferedFile::unchangedSinceOpen() const {
  if (fd_ < 0) return false;
  StatBuf st{};
  if (statFd(fd_, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == size_ && mtimeNs(st) == mtimeNs_;
}

std::size_t BufferedFile::readAt(std::uint64_t offset, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  if (fd_ < 0 || out.empty() || offset >= size_) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t got = 0;
  while (got < want) {
    const std::uint64_t at = offset + got;
    if (at < windowOffset_ || at >= windowOffset_ + window_.size()) {
      // Refill the window from here on.
      window_.resize(kWindowSize);
      std::size_t filled = 0;
      while (filled < kWindowSize) {
        const long long n = readFd(fd_, at + filled, window_.data() + filled, kWindowSize - filled);
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
      }
      window_.resize(filled);
      windowOffset_ = at;
      if (filled == 0) break;  // the file shrank or the read failed: the rest stays zero
    }
    const std::size_t from = static_cast<std::size_t>(at - windowOffset_);
    const std::size_t n = std::min(want - got, window_.size() - from);
    std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(from), n, out.begin() + static_cast<std::ptrdiff_t>(got));
    got += n;
  }
  return got;
}

std::size_t BufferedFile::readAtPosition(std::uint64_t position, std::span<std::uint8_t> out) {
  if (position == 0) {  // there is no position 0
    std::fill(out.begin(), out.end(), std::uint8_t{0});
    return 0;
  }
  return readAt(position - 1, out);
}

Bytes BufferedFile::read(std::uint64_t offset, std::size_t n, std::size_t* real) {
  Bytes bytes(n, 0);
  const std::size_t got = readAt(offset, bytes);
  if (real) *real = got;
  return bytes;
}

}  // namespace vt::image
