#pragma once
// The one rule for how often a front end sees a job's progress: the job
// reports after every acknowledged block and every resend, a front end
// shows at most ten updates a second per port. Every front end (the
// window's status panel, the command line's lines, the station's slots)
// thins its statuses through this class.

#include <cstdint>
#include <functional>

#include "job/Result.h"
#include "link/SerialLink.h"

namespace vt::job {

class ProgressThrottle {
 public:
  // At most ten block updates a second.
  static constexpr std::uint32_t kEveryMs = 100;

  // Whether `s`, reported at `nowMs` (any millisecond clock, modulo 2^32),
  // is to be shown. A phase ("probing", "configuring") and the start of the
  // blocks always are, and so is the last block; the blocks between them
  // at most every kEveryMs. A status held back loses nothing: its resends
  // are counted (resends()) and carried by the next one shown.
  bool admit(const Status& s, std::uint32_t nowMs);

  // The resends of the last status seen, shown or not.
  int resends() const { return resends_; }
  // Statuses held back so far.
  int held() const { return held_; }

 private:
  bool shown_ = false;
  std::uint32_t shownAt_ = 0;
  int resends_ = 0;
  int held_ = 0;
};

// `deliver` behind a throttle on the link's clock (for a job's Hooks::onStatus).
std::function<void(const Status&)> throttled(link::SerialLink& link, std::function<void(const Status&)> deliver);

}  // namespace vt::job
