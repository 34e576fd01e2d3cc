#pragma once
// The link on Qt: the platform's serial control (QSerialPort; on Windows the
// Win32 control of link/win), precise QTimers, a monotonic millisecond clock,
// and a yield that runs pending events and otherwise sleeps until one arrives
// (serial data, a timer tick, input) or a short bound passes, so that the
// waits never spin a core.

#include <QElapsedTimer>
#include <QTimer>
#include <QtGlobal>
#include <memory>
#include <utility>

#include "link/Backend.h"

#ifdef Q_OS_WIN
#include "link/win/WinCommControl.h"
#else
#include "link/qt/QtCommControl.h"
#endif

namespace vt::link::qt {

#ifdef Q_OS_WIN
using PortControl = win::WinCommControl;
#else
using PortControl = QtCommControl;
#endif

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

  CommControl& comm() override { return *comm_; }
  std::unique_ptr<Timer> createTimer() override { return std::make_unique<QtTimer>(); }
  std::uint32_t tickCount() override;
  void yield() override;
  void yieldToEvents() override;
  void processEvents() override;

 private:
  // One yield: `wake` (started with boundMs unless running) bounds the
  // sleep, `waited` tells its tick that a wait went on.
  void runOrSleep(QTimer& wake, bool& waited, int boundMs);

  std::unique_ptr<PortControl> comm_;
  QElapsedTimer clock_;
  std::uint32_t base_;
  QTimer wake_;
  bool waited_ = false;  // a yield slept since the wake-up's last tick
  int boundMs_;
#ifdef Q_OS_WIN
  QTimer eventWaitWake_;       // the wake-up of yieldToEvents
  bool eventWaited_ = false;   // a yieldToEvents slept since its last tick
#endif
};

}  // namespace vt::link::qt
