#include "link/win/WinBackend.h"

#include <QCoreApplication>
#include <QDateTime>
#include <cstdio>
#include <utility>

#include "link/win/WinPorts.h"

namespace vt::link::win {

namespace {
// The waits wake on the port's completions and the timers' ticks; the
// periodic wake-up only bounds the tick-counted waits (the probe, the
// delays), and each wake costs a pass through the system's message loop:
// under Wine about 4 % of a core every 10 ms (the system's own timer steps
// are 15.6 ms), 22 % every 1 ms.
constexpr int kMinBoundMs = 10;
// The waits that the link's timers end wake on their own only to see a
// stop request (another thread's flag) in time.
constexpr int kEventWaitBoundMs = 100;
}  // namespace

WinTimer::WinTimer() {
  timer_.setTimerType(Qt::PreciseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    if (onTick) onTick();
  });
}

void WinTimer::setEnabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  rearm();
}

void WinTimer::setInterval(int ms) {
  interval_ = ms;
  if (enabled_) rearm();
}

void WinTimer::rearm() {
  timer_.stop();
  if (enabled_ && interval_ > 0) timer_.start(interval_);
}

// ---------------------------------------------------------------------------

WinBackend::WinBackend(int boundMs)
    : serial_(std::make_unique<WinSerialPort>()),
      // The tick count, like the system's, does not start at 0.
      base_(static_cast<std::uint32_t>(QDateTime::currentMSecsSinceEpoch())),
      boundMs_(boundMs < kMinBoundMs ? kMinBoundMs : boundMs) {
  clock_.start();
  wake_.setTimerType(Qt::PreciseTimer);
  // Under Wine a single-shot wake-up restarted before every wait stops
  // waking the loop after a few uses, and a wait then hangs. The wake-up
  // ticks periodically instead, and only while waits go on: a tick that
  // finds no wait since the one before stops it, so an idle program has no
  // timer running.
  QObject::connect(&wake_, &QTimer::timeout, [this] {
    if (!std::exchange(waited_, false)) wake_.stop();
  });
  eventWaitWake_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&eventWaitWake_, &QTimer::timeout, [this] {
    if (!std::exchange(eventWaited_, false)) eventWaitWake_.stop();
  });
}

WinBackend::~WinBackend() = default;

std::uint32_t WinBackend::tickCount() {
  return base_ + static_cast<std::uint32_t>(clock_.elapsed());
}

void WinBackend::processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

void WinBackend::runOrSleep(QTimer& wake, bool& waited, int boundMs) {
  // Runs what is pending. Right after the program wrote or read bytes it
  // does not sleep, so the next frame goes out at once; otherwise, with
  // nothing pending, it sleeps until something arrives or the wake-up timer
  // bounds the sleep.
  if (std::exchange(activity_, false)) {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return;
  }
  waited = true;
  if (!wake.isActive()) wake.start(boundMs);
  QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void WinBackend::yield() { runOrSleep(wake_, waited_, boundMs_); }

void WinBackend::yieldToEvents() { runOrSleep(eventWaitWake_, eventWaited_, kEventWaitBoundMs); }

// ---------------------------------------------------------------------------

std::string comDevice(int n) { return deviceOf(n).toStdString(); }

std::vector<PortEntry> listComPorts() {
  auto text = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<std::string>(s.toStdString()); };
  auto idText = [](const std::optional<quint16>& v) {
    char buf[8];
    if (v) std::snprintf(buf, sizeof buf, "%04x", *v);
    return v ? std::optional<std::string>(buf) : std::nullopt;
  };
  std::vector<PortEntry> ports;
  for (const PortInfo& p : listPorts()) {
    PortEntry e;
    e.com = p.com;
    e.device = p.device.toStdString();
    e.description = text(p.description);
    e.manufacturer = text(p.manufacturer);
    e.serialNumber = text(p.serialNumber);
    e.vendorId = idText(p.vendorId);
    e.productId = idText(p.productId);
    e.stableName = text(p.instanceId);
    ports.push_back(std::move(e));
  }
  return ports;
}

}  // namespace vt::link::win
