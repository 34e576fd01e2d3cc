/*
 * Joins three sources into one entry per COM number: the device the number resolves to, Qt's port
 * details and the links under /dev/serial. The key is the canonical device path, so listComPorts
 * first gets it from comDevice, then matches the other two against it.
 */
#include "link/qt/PortList.h"

#include <QDir>
#include <QFileInfo>

#include <cstdio>

#include "link/qt/PortNames.h"

#include <QSerialPortInfo>

namespace vt::link::qt {

namespace {

// The by-id folder is searched first, so a device linked in both gets its by-id name. Links are
// compared by their target, so the device passed in must already be canonical.
QString stableNameOf(const QString& device) {
  for (const char* dir : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
    const QDir d(QString::fromLatin1(dir));
    for (const QFileInfo& f : d.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
      if (f.canonicalFilePath() == device) return f.absoluteFilePath();
  }
  return QString();
}

std::optional<std::string> text(const QString& s) {
  return s.isEmpty() ? std::nullopt : std::optional<std::string>(s.toStdString());
}

std::optional<std::string> idText(bool has, quint16 v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return has ? std::optional<std::string>(buf) : std::nullopt;
}

}  // namespace

// A path that does not exist has no canonical form and comes back as it stands, after any /dev/
// prefix.
std::string canonicalDevice(QString path) {
  if (path.isEmpty()) return {};
  if (!path.startsWith(QLatin1Char('/'))) path = QStringLiteral("/dev/") + path;
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return (canonical.isEmpty() ? path : canonical).toStdString();
}

std::string comDevice(int n) { return canonicalDevice(resolveComPort(n)); }

std::vector<PortEntry> listComPorts() {
  const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
  const bool folder = !qgetenv("VELTRANE_COM_DIR").isEmpty();
  std::vector<PortEntry> ports;
  for (int n = 1; n <= kMaxComPort; ++n) {
    PortEntry e;
    e.com = n;
    e.device = comDevice(n);
    // In a port folder a missing COM2 must not hide COM3, so the scan goes on to kMaxComPort.
    if (e.device.empty()) {
      if (folder) continue;
      break;
    }
    const QString dev = QString::fromStdString(e.device);
    for (const auto& i : infos) {
      if (QFileInfo(i.systemLocation()).canonicalFilePath() != dev && i.systemLocation() != dev) continue;
      e.description = text(i.description());
      e.manufacturer = text(i.manufacturer());
      e.serialNumber = text(i.serialNumber());
      e.vendorId = idText(i.hasVendorIdentifier(), i.vendorIdentifier());
      e.productId = idText(i.hasProductIdentifier(), i.productIdentifier());
    }
    e.stableName = text(stableNameOf(dev));
    ports.push_back(std::move(e));
  }
  return ports;
}

}  // namespace vt::link::qt
