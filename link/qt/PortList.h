#pragma once
// The COMn ports of a Linux machine as a listing (link/PortList.h): each with
// the system device it stands for now, what the system knows of that device,
// and its stable name under /dev/serial (by-id or by-path). Opens nothing.

#include <string>
#include <vector>

#include <QString>

#include "link/PortList.h"

namespace vt::link::qt {

// The canonical path of a device ("ttyUSB0" means /dev/ttyUSB0; a symbolic
// link is followed); "" for an empty name.
std::string canonicalDevice(QString path);
// The system device COMn stands for now ("" when there is none).
std::string comDevice(int n);

// COM1 and up, as far as they go: without a port folder the system's
// numbering has no gaps and the listing ends at the first missing number;
// with VELTRANE_COM_DIR the numbers present are listed, gaps left out.
std::vector<PortEntry> listComPorts();

}  // namespace vt::link::qt
