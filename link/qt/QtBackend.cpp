#include "link/qt/QtBackend.h"

#include <QCoreApplication>
#include <QDateTime>

namespace vt::link::qt {

namespace {
#ifdef Q_OS_WIN
// On Windows the waits wake on the port's completions and the timers' ticks;
// the periodic wake-up only bounds the tick-counted waits (the probe, the
// delays), and each wake costs a pass through the system's message loop:
// under Wine about 4 % of a core every 10 ms (the system's own timer steps
// are 15.6 ms), 22 % every 1 ms.
constexpr int kMinBoundMs = 10;
// The waits that the link's timers end wake on their own only to see a
// stop request (another thread's flag) in time.
constexpr int kEventWaitBoundMs = 100;
#else
constexpr int kMinBoundMs = 1;
#endif
}  // namespace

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
    : comm_(std::make_unique<PortControl>()),
      // The tick count, like the system's, does not start at 0.
      base_(static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch())),
      boundMs_(boundMs < kMinBoundMs ? kMinBoundMs : boundMs) {
  clock_.start();
  wake_.setTimerType(Qt::PreciseTimer);
#ifdef Q_OS_WIN
  // On Windows (and under Wine) a single-shot wake-up restarted before every
  // wait stops waking the loop after a few uses, and a wait then hangs. The
  // wake-up ticks periodically instead, and only while waits go on: a tick
  // that finds no wait since the one before stops it, so an idle program
  // has no timer running.
  QObject::connect(&wake_, &QTimer::timeout, [this] {
    if (!std::exchange(waited_, false)) wake_.stop();
  });
  eventWaitWake_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&eventWaitWake_, &QTimer::timeout, [this] {
    if (!std::exchange(eventWaited_, false)) eventWaitWake_.stop();
  });
#else
  wake_.setSingleShot(true);
#endif
}

QtBackend::~QtBackend() = default;

std::uint32_t QtBackend::tickCount() {
  return base_ + static_cast<std::uint32_t>(clock_.elapsed());
}

void QtBackend::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void QtBackend::runOrSleep(QTimer& wake, bool& waited, int boundMs) {
  // Runs what is pending. Right after the program wrote or read bytes it
  // does not sleep, so the next frame goes out at once; otherwise, with
  // nothing pending, it sleeps until something arrives (serial data, a timer
  // tick, input) or the wake-up timer bounds the sleep.
  if (comm_->takeActivity()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  waited = true;
  if (!wake.isActive()) wake.start(boundMs);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void QtBackend::yield() { runOrSleep(wake_, waited_, boundMs_); }

void QtBackend::yieldToEvents() {
#ifdef Q_OS_WIN
  runOrSleep(eventWaitWake_, eventWaited_, kEventWaitBoundMs);
#else
  // On Linux a wake-up costs little: every wait keeps the short bound.
  yield();
#endif
}

}  // namespace vt::link::qt
