// The stop requests of SIGINT, SIGTERM and SIGHUP and the pipe that wakes the loop.

#include "cli/Commands.h"

#include <QObject>

#ifdef _WIN32
#include <QTimer>
#else
#include <QSocketNotifier>
#include <unistd.h>
#endif

namespace vt::cli {

// The flag is a function-local static, so callers in every source file share one object, and C++
// initialises it on first use even when threads race for it.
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

#ifdef _WIN32
struct StopNotifier::Impl {
  QTimer timer;
  bool stop = false, soft = false;
};

// A timer compares both stop flags with the values last seen every 100 ms and calls onSignal only
// when one has changed. A flag that stays set therefore causes one call, not ten a second.
StopNotifier::StopNotifier(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  QObject::connect(&d->timer, &QTimer::timeout, [d, onSignal = std::move(onSignal)] {
    const bool stop = stopRequested().load(), soft = softStopRequested().load();
    if (stop == d->stop && soft == d->soft) return;
    d->stop = stop;
    d->soft = soft;
    onSignal();
  });
  d->timer.start(100);
  ok_ = true;
}

StopNotifier::~StopNotifier() = default;
#else
struct StopNotifier::Impl {
  int fds[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier;
};

StopNotifier::StopNotifier(std::function<void()> onSignal) : impl_(std::make_unique<Impl>()) {
  Impl* d = impl_.get();
  if (::pipe(d->fds) != 0) return;
  signalPipe() = d->fds[1];
  d->notifier = std::make_unique<QSocketNotifier>(d->fds[0], QSocketNotifier::Read);
  QObject::connect(d->notifier.get(), &QSocketNotifier::activated, [d, onSignal = std::move(onSignal)] {
    // One read takes up to 16 waiting bytes, so several signals can end in a single onSignal call;
    // the callback cannot count signals by its calls.
    char c[16];
    (void)!::read(d->fds[0], c, sizeof c);
    onSignal();
  });
  ok_ = true;
}

StopNotifier::~StopNotifier() {
  if (!ok_) return;
  // The shared descriptor goes back to -1 before the pipe closes, so signalPipe() never names a
  // closed descriptor.
  signalPipe() = -1;
  impl_->notifier.reset();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}
#endif

}  // namespace vt::cli
