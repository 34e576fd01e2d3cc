#pragma once
// The lock of one device, whatever name it was reached by: taken before the
// port is opened and held while it is open, by every program of this
// project, so that two programs of one machine never share a device. Each
// platform keeps its own kind of lock (link/qt: a flock on a lock file named
// after the device; link/net: a lock file per HOST:PORT).

#include <string>

namespace vt::link {

class DeviceLock {
 public:
  virtual ~DeviceLock() = default;
  enum class Take {
    Taken,   // held now
    Busy,    // another holder; `holder` says who ("process 123 (veltrane-flash)")
    NoLock,  // no lock could be made: the port is opened without one
  };
  virtual Take take(const std::string& device, std::string& holder) = 0;
  // Lets go (and removes the lock's file when it is still this lock's).
  virtual void release() = 0;
  virtual bool held() const = 0;
};

}  // namespace vt::link
