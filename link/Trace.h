#pragma once
// A wire trace: every byte written, every byte that arrives from the driver
// (whether or not a wait then reads it) and the events that matter (open,
// close, discard, resend, give-up, lost, outcome). A front end implements it
// to record a session; the link and the operations only report to it.

#include <string>

#include "util/Bytes.h"

namespace vt::link {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void written(ByteView bytes) = 0;
  virtual void arrived(ByteView bytes) = 0;
  // One event: "open /dev/ttyUSB0", "close", "discard 3", "resend",
  // "give-up", "lost TEXT", "outcome NAME".
  virtual void event(const std::string& text) = 0;
};

}  // namespace vt::link
