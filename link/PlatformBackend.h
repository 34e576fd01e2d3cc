#pragma once
// This machine's link: the one place that picks the platform's backend
// (link/qt on Linux, link/win on Windows) and adds the port on a serial
// device server (link/net) for socket:// names. Every front end makes its
// backend here; the platform's port list and its COMn devices come from
// here as well.

#include <memory>
#include <string>
#include <vector>

#include "link/Backend.h"
#include "link/PortList.h"

namespace vt::link {

class PlatformBackend : public Backend {
 public:
  // boundMs: the longest a yield sleeps when no event arrives.
  explicit PlatformBackend(int boundMs = 1);
  ~PlatformBackend() override;

  // socket://HOST:PORT is the device server's connection; every other name
  // is a serial port of the platform.
  Port& port(const std::string& name) override;
  std::unique_ptr<Timer> createTimer() override { return serial_->createTimer(); }
  std::uint32_t tickCount() override { return serial_->tickCount(); }
  void yield() override { serial_->yield(); }
  void yieldToEvents() override { serial_->yieldToEvents(); }
  void processEvents() override { serial_->processEvents(); }
  void noteActivity() override { serial_->noteActivity(); }

 private:
  std::unique_ptr<Backend> serial_;
  std::unique_ptr<Port> net_;
};

std::unique_ptr<Backend> makePlatformBackend(int boundMs = 1);

// The COMn ports of this machine, as far as they go (Windows: the system's;
// Linux: the port folder or the numbering of link/qt/PortNames.h).
std::vector<PortEntry> listComPorts();
// The system device COMn stands for now ("" when there is none).
std::string comDevice(int n);
// The system device a path stands for (links followed; "ttyUSB0" is
// /dev/ttyUSB0 on Linux); "" for an empty path.
std::string canonicalDevice(const std::string& path);
// True where port names take the system's COM forms (Windows: COMn, COMn:
// and \\.\COMn, no bare device names); elsewhere a port is COMn or a path.
bool windowsPortNames();
// Called once at each program's start: a relative VELTRANE_COM_DIR becomes
// absolute (Linux; nothing on Windows).
void makeComDirAbsolute();

}  // namespace vt::link
