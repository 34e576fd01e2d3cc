#pragma once
// A timer: enabled flag, interval in milliseconds, tick handler.
//
// It ticks every interval while enabled and the interval is above 0;
// enabling it, or setting its interval while enabled, starts the count
// afresh. A tick does not disable it.

#include <functional>

namespace vt::link {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool enabled() const = 0;
  virtual void setEnabled(bool on) = 0;
  virtual int interval() const = 0;
  virtual void setInterval(int ms) = 0;

  std::function<void()> onTick;
};

}  // namespace vt::link
