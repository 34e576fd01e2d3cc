#pragma once
// The COMn ports of a machine as a listing: each with the system device it
// stands for now, what the system knows of that device, and its stable name.
// The platform fills it (PlatformBackend.h); it opens nothing.

#include <optional>
#include <string>
#include <vector>

#include "link/PortNames.h"

namespace vt::link {

struct PortEntry {
  int com = 0;
  std::string device;
  std::optional<std::string> description, manufacturer, serialNumber, vendorId, productId, stableName;
};

}  // namespace vt::link
