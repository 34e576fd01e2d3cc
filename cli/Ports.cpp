#include "cli/Ports.h"

#include <QFileInfo>
#ifdef _WIN32
#include "link/win/WinPorts.h"
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>

#include "link/qt/PortNames.h"

namespace vt::cli {

std::optional<PortSpec> parsePortSpec(const std::string& text, std::string& error) {
  PortSpec p;
  p.given = text;
  if (text.size() > 3 && (text[0] == 'C' || text[0] == 'c') && (text[1] == 'O' || text[1] == 'o') &&
      (text[2] == 'M' || text[2] == 'm')) {
    const std::string digits = text.substr(3);
    bool allDigits = !digits.empty() && digits.size() <= 3;
    for (char c : digits) allDigits = allDigits && std::isdigit(static_cast<unsigned char>(c));
    if (allDigits) {
      const int n = std::stoi(digits);
      if (n >= 1 && n <= 255) {
        p.com = n;
        p.given = "COM" + std::to_string(n);
        return p;
      }
    }
    error = text + ": a port is COM1 to COM255 or a device path";
    return std::nullopt;
  }
#ifdef _WIN32
  if (text.find('/') == std::string::npos && text.find('\\') == std::string::npos) {
#else
  if (text.find('/') == std::string::npos) {
#endif
    error = text + ": a port is COMn or a device path (/dev/ttyUSB0)";
    return std::nullopt;
  }
  p.path = text;
  return p;
}

std::string deviceOf(const PortSpec& port) {
#ifdef _WIN32
  // The kernel device the registry names for COMn ("\Device\VCP0"), else
  // the name the control opens.
  if (!port.com) return port.path;
  const QString device = link::win::deviceOf(port.com);
  return device.isEmpty() ? "\\\\.\\COM" + std::to_string(port.com) : device.toStdString();
#else
  QString path = port.com ? link::qt::resolveComPort(port.com) : QString::fromStdString(port.path);
  if (path.isEmpty()) return {};
  if (!path.startsWith(QLatin1Char('/'))) path = QStringLiteral("/dev/") + path;
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return (canonical.isEmpty() ? path : canonical).toStdString();
#endif
}

scan::PortProbe probe(link::SerialLink& link, const PortSpec& port) {
  return port.com ? scan::probePort(link, port.com) : scan::probePort(link, port.path);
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
#ifdef _WIN32
  // A Windows user may open every COM port; a refusal means another program
  // has it, which the link says itself.
  (void)device;
  return {};
#else
  if (device.empty() || ::access(device.c_str(), F_OK) != 0) return {};
  if (::access(device.c_str(), R_OK | W_OK) == 0 || errno != EACCES) return {};
  return "no permission to use " + device +
         "; on Debian, join the dialout group: sudo usermod -aG dialout $USER, then log in again";
#endif
}

std::string openErrorText(const PortSpec& port, const std::string& linkError) {
  std::string text = linkError.empty() ? port.given + ": the port could not be opened" : linkError;
  const std::string hint = permissionHint(deviceOf(port));
  if (!hint.empty()) text += " (" + hint + ")";
  return text;
}

}  // namespace vt::cli
