#pragma once
// Where the wire trace goes: every byte written, every byte that arrives from
// the driver (whether or not a wait then reads it) and the events that
// matter. A front end implements it to record a session (link/TraceFile.h
// writes the lines); the link and the operations only report to it.

#include <string>

#include "util/Bytes.h"

namespace vt::link {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void written(ByteView bytes) = 0;
  virtual void arrived(ByteView bytes) = 0;
  // One event ("resend", "outcome ok", ...; the list is in the manual page).
  virtual void event(const std::string& text) = 0;
};

}  // namespace vt::link
