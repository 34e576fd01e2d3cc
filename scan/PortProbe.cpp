#include "scan/PortProbe.h"

#include "protocol/Commands.h"

namespace vt::scan {

namespace {

template <typename Open>
PortProbe probeWith(link::SerialLink& link, Open&& open) {
  PortProbe r;
  link.closePort();
  try {
    open();
  } catch (const link::LinkError& e) {
    r.openError = e.what();
  }
  r.opened = link.portOpen();
  if (!r.opened) {
    if (r.openError.empty()) r.openError = link.portName() + ": the port did not open";
    return r;
  }
  try {
    r.answered = protocol::probeDevice(link);
  } catch (const link::LinkError& e) {
    r.probeError = e.what();
  }
  return r;
}

}  // namespace

PortProbe probePort(link::SerialLink& link, int commPort) {
  return probeWith(link, [&] { link.openPort(commPort); });
}

PortProbe probePort(link::SerialLink& link, const std::string& devicePath) {
  return probeWith(link, [&] { link.openPort(devicePath); });
}

}  // namespace vt::scan
