#pragma once
// The link on Linux: serial ports on QSerialPort, precise QTimers, a
// monotonic millisecond clock, and a yield that runs pending events and
// otherwise sleeps until one arrives (serial data, a timer tick, input) or a
// bound passes, so that the waits never spin a core: a short bound for the
// waits on the tick count, a long one for the waits that the link's timers
// and arriving bytes end.

#include <QElapsedTimer>
#include <QTimer>
#include <memory>

#include "link/Backend.h"
#include "link/qt/QtSerialPort.h"

namespace vt::link::qt {

class QtTimer : public Timer {
 public:
  QtTimer();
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

class QtBackend : public Backend {
 public:
  // boundMs: the longest a yield sleeps when no event arrives.
  explicit QtBackend(int boundMs = 1);
  ~QtBackend() override;

  // Every name is a serial port here: COMn or a device path.
  Port& port(const std::string&) override { return *serial_; }
  QtSerialPort& serialPort() { return *serial_; }
  std::unique_ptr<Timer> createTimer() override { return std::make_unique<QtTimer>(); }
  std::uint32_t tickCount() override;
  void yield() override;
  void yieldToEvents() override;
  void processEvents() override;
  void noteActivity() override { activity_ = true; }

  // The waits that the link's timers end wake on their own only this often,
  // to see a stop request (another thread's flag) in time; well below the
  // poll gap that counts as a stalled host (update::kHostStallMs).
  static constexpr int kEventWaitBoundMs = 40;

 private:
  // Runs what is pending without sleeping when the link just wrote or read;
  // otherwise true, and the caller sleeps.
  bool runIfActive();
  void sleepForEvents();

  std::unique_ptr<QtSerialPort> serial_;
  QElapsedTimer clock_;
  std::uint32_t base_;
  QTimer wake_;
  int boundMs_;
  // The wake-up of yieldToEvents: it ticks every kEventWaitBoundMs while
  // such waits go on; a tick that finds none since the one before stops it.
  QTimer eventWaitWake_;
  bool eventWaited_ = false;
  bool activity_ = false;  // the link wrote or read since the last yield
};

}  // namespace vt::link::qt
