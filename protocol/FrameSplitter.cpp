/*
 * Collects a frame byte by byte in cur_, settling its length from the second or third byte, and
 * hands it over whole once that length is reached.
 */
#include "protocol/FrameSplitter.h"

#include "protocol/Frame.h"
#include "protocol/Protocol.h"

namespace vt::protocol {

void FrameSplitter::reset() {
  cur_.clear();
  want_ = 0;
}

bool FrameSplitter::push(std::uint8_t b) {
  if (cur_.empty()) {
    if (b == kFrameStart) cur_.push_back(b);
    return false;
  }
  auto restartOrDrop = [&] {
    reset();
    if (b == kFrameStart) cur_.push_back(b);
    return false;
  };
  if (cur_.size() == 1) {
    const std::size_t len = frameLength(b);
    if (len == kNotAFrame) return restartOrDrop();
    cur_.push_back(b);
    want_ = len;
    return false;
  }
  if (cur_.size() == 2 && want_ == kLengthFromLengthChar) {
    const std::size_t len = frameLength(cur_[1], b);
    if (len == kNotAFrame) return restartOrDrop();
    want_ = len;
  }
  cur_.push_back(b);
  if (cur_.size() < want_) return false;
  // The swap publishes the frame and leaves the previous one in cur_, which reset() then clears
  // for the next '$'.
  done_.swap(cur_);
  reset();
  return true;
}

}  // namespace vt::protocol
