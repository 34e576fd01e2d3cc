#pragma once
// The lock of one device, whatever name it was reached by (COMn, a link in
// the port folder, /dev/ttyUSB0 itself). Taken before the port is opened
// and held while it is open, by every program of this project that opens a
// port: an exclusive flock on a lock file named after the device itself (its
// device numbers, for a device node; its file system and inode numbers
// otherwise), in /run/lock where a program may write there, else in /tmp.
// The file holds the holder's process id and program name, for the message
// the next one gets. A flock binds root as well (TIOCEXCL does not), and the
// system lets go of it when the holder dies, so a lock file left by a dead
// process is simply taken over. The file is removed when the lock is let go.

#include <string>

#include "link/DeviceLock.h"

namespace vt::link::qt {

// The folder of the lock files.
std::string lockFolder();
// The lock file of a device (links followed); "" when the device is not
// there.
std::string deviceLockPath(const std::string& device);

// NoLock: no lock file could be made (no writable folder): the port is
// opened without one, as the serial port's own lock allows.
class DeviceLock final : public link::DeviceLock {
 public:
  DeviceLock() = default;
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;
  ~DeviceLock() override { release(); }

  Take take(const std::string& device, std::string& holder) override;
  // Removes the lock file (when it is still this lock's) and lets go.
  void release() override;
  bool held() const override { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vt::link::qt
