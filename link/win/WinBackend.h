#pragma once
// The link on Windows: serial ports on Win32 overlapped I/O (WinSerialPort),
// precise QTimers, a monotonic millisecond clock, and a yield that runs
// pending events and otherwise sleeps until one arrives (a port's completion,
// a timer tick, input) or a bound passes, so that the waits never spin a core.

#include <QElapsedTimer>
#include <QTimer>
#include <memory>

#include "link/Backend.h"
#include "link/PortList.h"
#include "link/win/WinSerialPort.h"

namespace vt::link::win {

class WinTimer : public Timer {
 public:
  WinTimer();
  bool enabled() const override { return enabled_; }
  void setEnabled(bool on) override;
  int interval() const override { return interval_; }
  void setInterval(int ms) override;

 private:
  void rearm();
  QTimer timer_;
  bool enabled_ = false;
  int interval_ = 0;
};

class WinBackend : public Backend {
 public:
  // boundMs: the longest a tick-counted wait sleeps when no event arrives.
  explicit WinBackend(int boundMs = 1);
  ~WinBackend() override;

  Port& port(const std::string&) override { return *serial_; }
  std::unique_ptr<Timer> createTimer() override { return std::make_unique<WinTimer>(); }
  std::uint32_t tickCount() override;
  void yield() override;
  void yieldToEvents() override;
  void processEvents() override;
  void noteActivity() override { activity_ = true; }

 private:
  // One yield: `wake` (started with boundMs unless running) bounds the
  // sleep, `waited` tells its tick that a wait went on.
  void runOrSleep(QTimer& wake, bool& waited, int boundMs);

  std::unique_ptr<WinSerialPort> serial_;
  QElapsedTimer clock_;
  std::uint32_t base_;
  QTimer wake_;
  bool waited_ = false;  // a yield slept since the wake-up's last tick
  int boundMs_;
  QTimer eventWaitWake_;      // the wake-up of yieldToEvents
  bool eventWaited_ = false;  // a yieldToEvents slept since its last tick
  bool activity_ = false;     // the link wrote or read since the last yield
};

// The system's COM ports as the link lists them; the device is the kernel's
// ("\Device\VCP0").
std::vector<PortEntry> listComPorts();
std::string comDevice(int n);

}  // namespace vt::link::win
