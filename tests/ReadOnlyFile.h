#pragma once
// Makes a file read-only for the test's own process, and writable again
// when it goes: chmod 0444 for a user; for root, whom no mode bit stops,
// the file system's immutable flag (ext2/3/4, XFS, Btrfs). ok() is false
// (why() says why) where neither can be had.

#include <string>

#ifdef __linux__
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vt::test {

class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(std::string path) : path_(std::move(path)) {
    if (::geteuid() != 0) {
      struct stat st {};
      if (::stat(path_.c_str(), &st) != 0 || ::chmod(path_.c_str(), 0444) != 0) {
        why_ = "chmod " + path_ + ": " + std::strerror(errno);
        return;
      }
      mode_ = st.st_mode & 07777;
      ok_ = true;
      return;
    }
    immutable(true);
  }
  ~ReadOnlyFile() {
    if (!ok_) return;
    if (::geteuid() != 0)
      ::chmod(path_.c_str(), mode_);
    else
      immutable(false);
  }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }

 private:
  void immutable(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
      why_ = "no file flags on " + path_ + ": " + std::strerror(errno);
    } else {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0)
        ok_ = on;
      else
        why_ = "cannot make " + path_ + " immutable: " + std::strerror(errno);
    }
    if (fd >= 0) ::close(fd);
  }

  std::string path_;
  std::string why_;
  mode_t mode_ = 0644;
  bool ok_ = false;
};

}  // namespace vt::test
#endif
