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
  // Restarting a timer before every wait costs a registration each time;
  // this one runs on while waits go on.
  eventWaitWake_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&eventWaitWake_, &QTimer::timeout, [this] {
    if (!std::exchange(eventWaited_, false)) eventWaitWake_.stop();
  });
}

QtBackend::~QtBackend() = default;

std::uint32_t QtBackend::tickCount() {
  return base_ + static_cast<std::uint32_t>(clock_.elapsed());
}

void QtBackend::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// Runs what is pending. Right after the program wrote or read bytes a yield
// does not sleep, so the next frame goes out at once; otherwise, with
// nothing pending, it sleeps until something arrives (serial data, a timer
// tick, input) or its wake-up timer bounds the sleep.
bool QtBackend::runIfActive() {
  if (!std::exchange(activity_, false)) return false;
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  return true;
}

void QtBackend::sleepForEvents() {
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void QtBackend::yield() {
  if (runIfActive()) return;
  if (!wake_.isActive()) wake_.start(boundMs_);
  sleepForEvents();
}

// A wait of an exchange ends on a tick of the reply or give-up timer, or on
// arriving bytes, each of which wakes the loop by itself: waking every
// millisecond besides would cost a pass through the event loop each time
// (with eight ports writing, most of the program's CPU).
void QtBackend::yieldToEvents() {
  if (runIfActive()) return;
  eventWaited_ = true;
  if (!eventWaitWake_.isActive()) eventWaitWake_.start(kEventWaitBoundMs);
  sleepForEvents();
}

}  // namespace vt::link::qt
