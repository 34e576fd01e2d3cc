#include "link/qt/QtBackend.h"

#include <QCoreApplication>
#include <QDateTime>
#include <utility>

namespace vt::link::qt {

QtTimer::QtTimer() {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTick) onTick();
  });
}

void QtTimer::setEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  rearm();
}

void QtTimer::setInterval(int ms) {
  interval_ = ms;
  if (enabled_) rearm();
}

void QtTimer::rearm() {
  timer_.stop();
  if (enabled_ && interval_ > 0) timer_.start(interval_);
}

// ---------------------------------------------------------------------------

QtBackend::QtBackend(int boundMs)
    : serial_(std::make_unique<QtSerialPort>()),
      // The tick count, like the system's, does not start at 0.
      base_(static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch())),
      boundMs_(boundMs < 1 ? 1 : boundMs) {
  clock_.start();
  wake_.setTimerType(Qt::PreciseTimer);
  wake_.setSingleShot(true);
}

QtBackend::~QtBackend() = default;

std::uint32_t QtBackend::tickCount() {
  return base_ + static_cast<std::uint32_t>(clock_.elapsed());
}

void QtBackend::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtBackend::yield() {
  // Runs what is pending. Right after the program wrote or read bytes it
  // does not sleep, so the next frame goes out at once; otherwise, with
  // nothing pending, it sleeps until something arrives (serial data, a timer
  // tick, input) or the wake-up timer bounds the sleep.
  if (std::exchange(activity_, false)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  if (!wake_.isActive()) wake_.start(boundMs_);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

}  // namespace vt::link::qt
