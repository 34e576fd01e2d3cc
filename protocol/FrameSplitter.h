#pragma once
// FrameSplitter: the device's side of the framing, one byte at a time.
// Bytes are skipped until '$'; the command character (and for items and the
// pin output the length character) fixes the frame's length (frameLength in
// Protocol.h). A command or length character the protocol does not have
// drops the frame start, and a '$' in its place starts a new frame.

#include <cstdint>

#include "util/Bytes.h"

namespace vt::protocol {

class FrameSplitter {
 public:
  // Takes one byte; true when it completes a frame, which frame() then
  // holds until the next push.
  bool push(std::uint8_t b);
  const Bytes& frame() const { return done_; }
  // Drops the frame being received (a byte lost on the way).
  void reset();

 private:
  Bytes cur_;
  Bytes done_;
  std::size_t want_ = 0;  // the length, 0 while it is not known
};

}  // namespace vt::protocol
