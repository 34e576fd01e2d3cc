#pragma once
// The COMn ports of this machine as a listing: each with the system device
// it stands for now, what the system knows of that device, and its stable
// name under /dev/serial (by-id or by-path). Opens nothing.

#include <optional>
#include <string>
#include <vector>

#include <QString>

namespace vt::link::qt {

// The highest COMn a port name may have.
inline constexpr int kMaxComPort = 255;

// The canonical path of a device ("ttyUSB0" means /dev/ttyUSB0; a symbolic
// link is followed); "" for an empty name.
std::string canonicalDevice(QString path);
// The system device COMn stands for now ("" when there is none).
std::string comDevice(int n);

struct PortEntry {
  int com = 0;
  std::string device;
  std::optional<std::string> description, manufacturer, serialNumber, vendorId, productId, stableName;
};

// COM1 and up, as far as they go: without a port folder the system's
// numbering has no gaps and the listing ends at the first missing number;
// with VELTRANE_COM_DIR the numbers present are listed, gaps left out.
std::vector<PortEntry> listComPorts();

}  // namespace vt::link::qt
