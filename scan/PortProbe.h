#pragma once
// One port of Auto Scan: open it for the protocol and ask whether a boot
// loader answers the probe. Auto Scan runs it for COM1 to COM15; a front end
// that is given a port runs it once, so the wire carries the same bytes.

#include <string>

#include "link/SerialLink.h"

namespace vt::scan {

struct PortProbe {
  bool opened = false;     // the port is open (and stays open)
  bool answered = false;   // a boot loader answered the probe
  std::string openError;   // why it could not be opened
  std::string probeError;  // a failure of the control during the probe
};

// Closes whatever port is open, opens COM `commPort` (or the named port: a
// device path, socket://HOST:PORT) for the protocol and probes it
// (probeDevice). Failures of the port are caught and reported, never thrown; ProgramEnding and
// StopRequested pass. The port is left open when it could be opened.
PortProbe probePort(link::SerialLink& link, int commPort);
PortProbe probePort(link::SerialLink& link, const std::string& devicePath);

}  // namespace vt::scan
