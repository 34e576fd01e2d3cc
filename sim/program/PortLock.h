#pragma once
// The lock that says "a live simulator publishes DIR/COMN": an exclusive
// flock on DIR/.COMN.lock, held while the program runs. A second simulator
// asked for the same COMN finds it taken and refuses; a link without a live
// lock holder (a simulator that crashed) may be replaced.

#include <filesystem>
#include <string>

namespace vt::sim {

class PortLock {
 public:
  PortLock() = default;
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  PortLock(PortLock&& other) noexcept { *this = std::move(other); }
  PortLock& operator=(PortLock&& other) noexcept;
  ~PortLock() { release(); }

  // Takes the lock for `name` (COMN) in `dir`. False, with a message on
  // stderr, when another simulator holds it or the file cannot be made.
  bool take(const std::filesystem::path& dir, const std::string& name);
  // Removes the lock file and lets go.
  void release();
  bool held() const { return fd_ >= 0; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace vt::sim
