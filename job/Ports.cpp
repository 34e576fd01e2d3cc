#include "job/Ports.h"

#include <QString>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>

#include "link/PlatformBackend.h"
#include "link/PortNames.h"
#include "scan/AutoScan.h"
#include "util/Utf8.h"

namespace vt::job {

std::optional<PortSpec> parsePortSpec(const std::string& text, std::string& error) {
  return parsePortSpecFor(text, error, link::windowsPortNames());
}

std::optional<PortSpec> parsePortSpecFor(const std::string& given, std::string& error, bool windows) {
  PortSpec p;
  p.given = given;
  std::string text = given;
  if (windows) {
    // The device namespace's name and the old form with a colon.
    if (text.size() > 4 && (text.compare(0, 4, "\\\\.\\") == 0 || text.compare(0, 4, "//./") == 0)) text = text.substr(4);
    else if (text.size() > 4 && text.back() == ':') text.pop_back();
  }
  if (!util::isValidUtf8(text)) {
    // The serial port takes its name as text: such a name cannot be opened.
    error = util::displayText(text) + ": a port path must be valid UTF-8";
    return std::nullopt;
  }
  if (text.size() > 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
      (text[2] == 'M' || text[2] == 'm')) {
    const std::string digits = text.substr(3);
    bool allDigits = !digits.empty() && digits.size() <= 3;
    for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
    if (allDigits) {
      const int n = std::stoi(digits);
      if (n >= 1 && n <= link::kMaxComPort) {
        PortSpec c = comPort(n);
        if (text != given) c.given = given;  // named as typed: "\\.\COM3", "COM3:"
        return c;
      }
    }
    error = given + ": a port is COM1 to COM" + std::to_string(link::kMaxComPort) +
            (windows ? " (COMn, COMn: or \\\\.\\COMn)" : " or a device path");
    return std::nullopt;
  }
  if (link::isSocketName(text)) {
    if (!link::parseSocketName(text, error)) return std::nullopt;
    p.path = text;
    return p;
  }
  if (windows && text.find('/') == std::string::npos && text.find('\\') == std::string::npos) {
    error = given + ": a port is COMn, COMn: or \\\\.\\COMn (COM3, COM3:, \\\\.\\COM3)";
    return std::nullopt;
  }
  if (!windows && text.find('/') == std::string::npos) {
    error = given + ": a port is COMn or a device path (/dev/ttyUSB0)";
    return std::nullopt;
  }
  p.path = text;
  return p;
}

PortSpec comPort(int n) { return PortSpec{"COM" + std::to_string(n), n, {}}; }

std::vector<PortSpec> scanPorts() {
  std::vector<PortSpec> ports;
  for (int n = scan::kFirstPort; n <= scan::kLastPort; ++n) ports.push_back(comPort(n));
  return ports;
}

std::vector<int> portsAboveScan() {
  std::vector<int> above;
  for (const auto& e : link::listComPorts())
    if (e.com > scan::kLastPort) above.push_back(e.com);
  return above;
}

std::vector<PortSpec> candidatePorts() {
  std::vector<PortSpec> ports = scanPorts();
  for (int n : portsAboveScan()) ports.push_back(comPort(n));
  return ports;
}

std::string candidatesText() { return portsText(candidatePorts()); }

std::string portsText(const std::vector<PortSpec>& ports) {
  const std::vector<PortSpec> range = scanPorts();
  bool fullRange = ports.size() >= range.size();
  for (std::size_t i = 0; fullRange && i < range.size(); ++i) fullRange = ports[i].given == range[i].given;
  std::string text = fullRange ? scanRangeText() : std::string();
  std::string rest;
  for (std::size_t i = fullRange ? range.size() : 0; i < ports.size(); ++i)
    rest += (rest.empty() ? "" : ", ") + ports[i].given;
  if (text.empty()) return rest;
  return rest.empty() ? text : text + " and " + rest;
}

std::string notScannedText(int com) {
  return comPort(com).given + " is not scanned (Auto Scan tries " + scanRangeText() +
         "): give the adapter a number up to " + std::to_string(scan::kLastPort) +
         " in Device Manager, or use Veltrane Station or veltrane-flash";
}

std::string scanRangeName() {
  return "COM" + std::to_string(scan::kFirstPort) + "-COM" + std::to_string(scan::kLastPort);
}

std::string scanRangeText() {
  return "COM" + std::to_string(scan::kFirstPort) + " to COM" + std::to_string(scan::kLastPort);
}

const char kNoPorts[] = "no serial ports found";

bool noSerialPorts() { return link::listComPorts().empty(); }

std::string deviceOf(const PortSpec& port) {
  if (port.com) return link::comDevice(port.com);
  // A device server has no device of this machine.
  if (link::isSocketName(port.path)) return port.path;
  return link::canonicalDevice(port.path);
}

// Only a LinkError becomes false with a text; other exceptions pass to the caller.
bool open(link::SerialLink& link, const PortSpec& port, std::string& error) {
  try {
    if (port.com)
      link.openPort(port.com);
    else
      link.openPort(port.path);
  } catch (const link::LinkError& e) {
    error = openErrorText(port, e.what());
    return false;
  }
  return true;
}

std::string permissionHint(const std::string& device) {
  if (device.empty() || ::access(device.c_str(), F_OK) != 0) return {};
  if (::access(device.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return {};
  // The page of the documentation about the failures users meet (as the
  // hints of job/Hints.cpp name it).
  return "no permission to use " + device +
         "; on Debian, join the dialout group: sudo usermod -aG dialout $USER, then log in again; see "
         "docs/troubleshooting.md";
}

std::string openErrorText(const PortSpec& port, const std::string& linkError) {
  std::string text = linkError.empty() ? port.given + ": the port could not be opened" : linkError;
  // Looked up on the device, not the given name, because the permissions belong to the file behind
  // COMn.
  const std::string hint = permissionHint(deviceOf(port));
  if (!hint.empty()) text += " (" + hint + ")";
  return text;
}

std::optional<std::vector<PortSpec>> parsePortSpecs(const std::vector<std::string>& texts, std::string& error) {
  std::vector<PortSpec> specs;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    auto spec = parsePortSpec(text, error);
    if (!spec) return std::nullopt;
    if (!seen.insert(spec->given).second) {
      error = spec->given + " given twice";
      return std::nullopt;
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

}  // namespace vt::job
