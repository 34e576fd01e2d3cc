#pragma once
// Ports as the command line names them: COMn (resolved as the window does)
// or a device path.

#include <optional>
#include <string>

#include "link/SerialLink.h"
#include "scan/PortProbe.h"

namespace vt::cli {

struct PortSpec {
  std::string given;  // as written: "COM3" or "/dev/ttyUSB0"
  int com = 0;        // n of COMn; 0 for a device path
  std::string path;   // the device path, for a path
};

// "COM3" (any case) or a path; nullopt with the reason for anything else.
std::optional<PortSpec> parsePortSpec(const std::string& text, std::string& error);

// The system device a port stands for now ("" when there is none).
std::string deviceOf(const PortSpec& port);

// Opens the port for the protocol and probes it, as Auto Scan does on one port.
scan::PortProbe probe(link::SerialLink& link, const PortSpec& port);
// Opens the port for the protocol without a probe; the reason when it cannot.
bool open(link::SerialLink& link, const PortSpec& port, std::string& error);

// The open error in words, with how to get access when the cause is a
// missing permission.
std::string openErrorText(const PortSpec& port, const std::string& linkError);

// The hint for a device this user may not open ("" when access is not the problem).
std::string permissionHint(const std::string& device);

}  // namespace vt::cli
