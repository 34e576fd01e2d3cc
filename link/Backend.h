#pragma once
// The platform under the serial link: the port a name is opened on, timers,
// the millisecond tick count and the step that lets pending events run.
// Implemented on Linux (link/qt), on Windows (link/win) and in virtual time
// (link/sim); PlatformBackend.h picks this machine's.

#include <cstdint>
#include <memory>
#include <string>

#include "link/Port.h"
#include "link/Timer.h"

namespace vt::link {

class Backend {
 public:
  virtual ~Backend() = default;

  // The port that serves `name` (a serial port, a device server's
  // connection). The same name always gives the same port object.
  virtual Port& port(const std::string& name) = 0;
  virtual std::unique_ptr<Timer> createTimer() = 0;
  // Milliseconds since an arbitrary start; wraps modulo 2^32.
  virtual std::uint32_t tickCount() = 0;
  // Lets every pending event run once. Must not spin a core: when nothing is
  // pending it may sleep until something arrives or a short bound passes.
  virtual void yield() = 0;
  // The same, for a wait that a timer's tick or arriving bytes end (the
  // reply and give-up timers run): the backend need not wake on its own as
  // soon as for a wait on the tick count.
  virtual void yieldToEvents() { yield(); }
  // Lets every pending event run once and returns at once, for work that is
  // busy rather than waiting (summing a large image between blocks).
  virtual void processEvents() = 0;
  // The link wrote bytes or read some: the next yield should not sleep, so
  // that the next frame goes out at once.
  virtual void noteActivity() {}
};

}  // namespace vt::link
