#include "job/ProgressThrottle.h"

#include <memory>

namespace vt::job {

bool ProgressThrottle::admit(const Status& s, std::uint32_t nowMs) {
  resends_ = s.resends;
  const bool block = s.phase.empty() && s.blocksDone > 0;
  const bool last = s.blocksTotal > 0 && s.blocksDone >= s.blocksTotal;
  if (block && !last && shown_ && static_cast<std::uint32_t>(nowMs - shownAt_) < kEveryMs) {
    ++held_;
    return false;
  }
  if (block) {
    shown_ = true;
    shownAt_ = nowMs;
  }
  return true;
}

std::function<void(const Status&)> throttled(link::SerialLink& link, std::function<void(const Status&)> deliver) {
  auto throttle = std::make_shared<ProgressThrottle>();
  return [&link, throttle, deliver = std::move(deliver)](const Status& s) {
    if (throttle->admit(s, link.tickCount())) deliver(s);
  };
}

}  // namespace vt::job
