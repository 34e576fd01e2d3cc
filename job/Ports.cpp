#include "job/Ports.h"

#include <QString>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "link/qt/PortList.h"
#include "link/qt/PortNames.h"
#include "scan/AutoScan.h"
#include "util/Utf8.h"

namespace vt::job {

std::optional<PortSpec> parsePortSpec(const std::string& text, std::string& error) {
  PortSpec p;
  p.given = text;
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
      if (n >= 1 && n <= link::qt::kMaxComPort) return comPort(n);
    }
    error = text + ": a port is COM1 to COM" + std::to_string(link::qt::kMaxComPort) + " or a device path";
    return std::nullopt;
  }
  if (text.find('/') == std::string::npos) {
    error = text + ": a port is COMn or a device path (/dev/ttyUSB0)";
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

std::string scanRangeName() {
  return "COM" + std::to_string(scan::kFirstPort) + "-COM" + std::to_string(scan::kLastPort);
}

std::string scanRangeText() {
  return "COM" + std::to_string(scan::kFirstPort) + " to COM" + std::to_string(scan::kLastPort);
}

const char kNoPorts[] = "no serial ports found";

bool noSerialPorts() { return link::qt::listComPorts().empty(); }

std::string deviceOf(const PortSpec& port) {
  return port.com ? link::qt::comDevice(port.com) : link::qt::canonicalDevice(QString::fromStdString(port.path));
}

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
  return "no permission to use " + device +
         "; on Debian, join the dialout group: sudo usermod -aG dialout $USER, then log in again";
}

std::string openErrorText(const PortSpec& port, const std::string& linkError) {
  std::string text = linkError.empty() ? port.given + ": the port could not be opened" : linkError;
  const std::string hint = permissionHint(deviceOf(port));
  if (!hint.empty()) text += " (" + hint + ")";
  return text;
}

}  // namespace vt::job
