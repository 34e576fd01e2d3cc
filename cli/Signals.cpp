// The stop requests of SIGINT, SIGTERM and SIGHUP and the pipe that wakes the loop.

#include "cli/Commands.h"

namespace vt::cli {

std::atomic<bool>& stopRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& gracefulStop() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& softStopRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<int>& signalPipe() {
  static std::atomic<int> fd{-1};
  return fd;
}

}  // namespace vt::cli
