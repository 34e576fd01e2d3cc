#include "sim/program/PortLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace fs = std::filesystem;

namespace vt::sim {

PortLock& PortLock::operator=(PortLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void PortLock::release() {
  if (fd_ < 0) return;
  // Removed while still held: a simulator that opened the old file before
  // the removal finds, once it has the lock, that the name is gone, and
  // starts again with a new file.
  std::error_code ec;
  fs::remove(path_, ec);
  close(fd_);
  fd_ = -1;
}

bool PortLock::take(const fs::path& dir, const std::string& name) {
  release();
  path_ = dir / ("." + name + ".lock");
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << "veltrane-sim: cannot create " << path_ << ": " << std::strerror(errno) << "\n";
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      char pid[32] = {};
      const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
      close(fd);
      if (err == EWOULDBLOCK) {
        std::string holder = n > 0 ? std::string(pid, static_cast<std::size_t>(n)) : std::string();
        while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
        std::cerr << "veltrane-sim: " << name << " is already published in " << dir.string()
                  << " by a running veltrane-sim" << (holder.empty() ? "" : " (pid " + holder + ")")
                  << "; end that one first or choose another port number\n";
      } else {
        std::cerr << "veltrane-sim: cannot lock " << path_ << ": " << std::strerror(err) << "\n";
      }
      return false;
    }
    // The holder before us may have removed the file just before it let go;
    // the lock counts only on the file that the name still refers to.
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      // The pid serves only the message of a second simulator.
      const std::string pid = std::to_string(getpid()) + "\n";
      if (ftruncate(fd, 0) == 0) {
        const ssize_t written = pwrite(fd, pid.data(), pid.size(), 0);
        (void)written;
      }
      fd_ = fd;
      return true;
    }
    close(fd);
  }
  std::cerr << "veltrane-sim: cannot lock " << path_ << "\n";
  return false;
}

}  // namespace vt::sim
