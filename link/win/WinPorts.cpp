/*
 * Lists the COM ports by joining two sources on the COM number: the registry's port map decides
 * which ports appear, and SetupAPI adds the names and USB identity it knows. The latency lookup is
 * a separate walk through the FTDI branch of the registry, and its result feeds the hint text.
 * Failed system calls surface as empty strings, shorter lists or no value, not as errors. No port
 * data is kept between calls.
 */
#include "link/win/WinPorts.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h.
#include <setupapi.h>

#include <QRegularExpression>
#include <algorithm>
#include <map>

namespace vt::link::win {

namespace {

// The pointer leads into the string's own storage, so `s` must outlive its use and stay unchanged;
// the cast relies on wchar_t being 16 bits wide on Windows.
const wchar_t* w(const QString& s) { return reinterpret_cast<const wchar_t*>(s.utf16()); }

// The COM number of "COM3" (1 to 255); 0 for any other text.
int comNumber(const QString& name) {
  // Three digits let 256 to 999 through the pattern, so the limit below turns COM256 into 0; COM0
  // gives 0 too, which the port lists take as no port.
  static const QRegularExpression re(QStringLiteral("^COM([0-9]{1,3})$"), QRegularExpression::CaseInsensitiveOption);
  const auto m = re.match(name.trimmed());
  const int n = m.hasMatch() ? m.captured(1).toInt() : 0;
  return n <= 255 ? n : 0;  // the numbers a program can name
}

// A string value of an open key; empty when absent or not a string.
QString stringValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {};
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) return {};
  // Registry strings need not be stored with a terminator, so one zeroed character is added:
  // "COM3" stored with its terminator is 10 bytes, giving 5 + 1 characters. A value that has grown
  // since its size was asked fails the second read and comes back empty.
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &size) != ERROR_SUCCESS)
    return {};
  return QString::fromWCharArray(buf.c_str());
}

std::optional<DWORD> dwordValue(HKEY key, const wchar_t* name) {
  DWORD type = 0, value = 0, size = sizeof value;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return value;
}

std::vector<QString> subkeys(HKEY key) {
  std::vector<QString> names;
  wchar_t name[256];
  for (DWORD i = 0;; ++i) {
    // Reset on each turn: the call replaces it with the name's length, which would otherwise be
    // taken as the next buffer size.
    DWORD len = 256;
    if (RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.push_back(QString::fromWCharArray(name, static_cast<qsizetype>(len)));
  }
  return names;
}

// COM number -> kernel device, from HARDWARE\DEVICEMAP\SERIALCOMM (value
// name: the device, data: "COM3").
std::map<int, QString> serialComm() {
  std::map<int, QString> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  wchar_t name[512];
  wchar_t data[64];
  for (DWORD i = 0;; ++i) {
    DWORD nameLen = 512, dataSize = sizeof data, type = 0;
    const LONG rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    // The data size is in bytes and may count the terminator: 10 bytes for "COM3" make 5
    // characters, and the zero must go or the pattern would not match.
    const int n = comNumber(QString::fromWCharArray(data, static_cast<qsizetype>(dataSize / sizeof(wchar_t))).remove(QChar(0)));
    if (n) ports.emplace(n, QString::fromWCharArray(name, static_cast<qsizetype>(nameLen)));
  }
  RegCloseKey(key);
  return ports;
}

QString deviceProperty(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
  wchar_t buf[512];
  DWORD type = 0;
  if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE*>(buf), sizeof buf, nullptr) ||
      type != REG_SZ)
    return {};
  return QString::fromWCharArray(buf);
}

// VID, PID and serial number from an instance id such as
// USB\VID_0403&PID_6001\A50285BI or FTDIBUS\VID_0403+PID_6001+A50285BIA\0000.
void parseInstanceId(PortInfo& p) {
  static const QRegularExpression vid(QStringLiteral("VID_([0-9A-Fa-f]{4})"));
  static const QRegularExpression pid(QStringLiteral("PID_([0-9A-Fa-f]{4})"));
  // Searching anywhere in the id covers both the '&' and the '+' form; an id without the field
  // leaves the optional empty.
  if (const auto m = vid.match(p.instanceId); m.hasMatch()) p.vendorId = static_cast<quint16>(m.captured(1).toUInt(nullptr, 16));
  if (const auto m = pid.match(p.instanceId); m.hasMatch()) p.productId = static_cast<quint16>(m.captured(1).toUInt(nullptr, 16));
  const QStringList parts = p.instanceId.split(QLatin1Char('\\'));
  if (parts.size() < 3) return;
  if (parts[0].compare(QLatin1String("FTDIBUS"), Qt::CaseInsensitive) == 0) {
    // The adapter's serial number with the channel letter after it.
    const QStringList ids = parts[1].split(QLatin1Char('+'));
    // "A50285BIA" becomes "A50285BI"; a one-character part is skipped, as nothing would remain of
    // it.
    if (ids.size() >= 3 && ids[2].size() > 1) p.serialNumber = ids[2].left(ids[2].size() - 1);
  } else if (parts[0].compare(QLatin1String("USB"), Qt::CaseInsensitive) == 0 && !parts[2].contains(QLatin1Char('&'))) {
    // Without '&' the last part is the device's own serial number; with
    // one, the system made it up.
    p.serialNumber = parts[2];
  }
}

// What SetupAPI knows of the devices of the class Ports, by COM number.
std::map<int, PortInfo> setupApiPorts() {
  std::map<int, PortInfo> found;
  // GUID_DEVCLASS_PORTS
  static const GUID kPortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
  HDEVINFO set = SetupDiGetClassDevsW(&kPortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return found;
  SP_DEVINFO_DATA info{};
  info.cbSize = sizeof info;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
    HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    const int n = comNumber(stringValue(key, L"PortName"));
    RegCloseKey(key);
    // The class also holds printer ports; a name such as "LPT1" gives 0 and is passed over.
    if (!n) continue;
    PortInfo p;
    p.com = n;
    p.description = deviceProperty(set, info, SPDRP_FRIENDLYNAME);
    if (p.description.isEmpty()) p.description = deviceProperty(set, info, SPDRP_DEVICEDESC);
    p.manufacturer = deviceProperty(set, info, SPDRP_MFG);
    wchar_t id[512];
    if (SetupDiGetDeviceInstanceIdW(set, &info, id, 512, nullptr)) p.instanceId = QString::fromWCharArray(id);
    parseInstanceId(p);
    found.emplace(n, p);
  }
  SetupDiDestroyDeviceInfoList(set);
  return found;
}

}  // namespace

// The map is ordered by number, so the result is too. A device that only SetupAPI knows is left
// out, and a port that only the registry knows keeps its descriptive fields empty.
std::vector<PortInfo> listPorts() {
  const auto devices = serialComm();
  auto known = setupApiPorts();
  std::vector<PortInfo> ports;
  for (const auto& [n, device] : devices) {
    PortInfo p;
    if (auto it = known.find(n); it != known.end()) p = it->second;
    p.com = n;
    p.device = device;
    ports.push_back(p);
  }
  return ports;
}

QString deviceOf(int com) {
  const auto devices = serialComm();
  const auto it = devices.find(com);
  return it == devices.end() ? QString() : it->second;
}

// Goes through the device keys and the instances below each until one has the wanted PortName and
// a LatencyTimer; a match without the timer does not end the search. `com` must be a real port
// number, since an unreadable name counts as 0.
std::optional<LatencyTimer> ftdiLatencyTimer(int com) {
  const QString base = QStringLiteral("SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS");
  HKEY bus = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, w(base), 0, KEY_READ, &bus) != ERROR_SUCCESS) return std::nullopt;
  std::optional<LatencyTimer> result;
  for (const QString& device : subkeys(bus)) {
    HKEY dev = nullptr;
    if (RegOpenKeyExW(bus, w(device), 0, KEY_READ, &dev) != ERROR_SUCCESS) continue;
    for (const QString& instance : subkeys(dev)) {
      const QString rel = instance + QStringLiteral("\\Device Parameters");
      HKEY params = nullptr;
      if (RegOpenKeyExW(dev, w(rel), 0, KEY_READ, &params) != ERROR_SUCCESS) continue;
      if (comNumber(stringValue(params, L"PortName")) == com) {
        if (const auto ms = dwordValue(params, L"LatencyTimer"))
          result = LatencyTimer{base + QLatin1Char('\\') + device + QLatin1Char('\\') + rel, static_cast<int>(*ms)};
      }
      // Closed before the break, so that a hit still releases the key of each level on the way
      // out.
      RegCloseKey(params);
      if (result) break;
    }
    RegCloseKey(dev);
    if (result) break;
  }
  RegCloseKey(bus);
  return result;
}

// At 2 ms or less there is no remark; at 16 ms the text names 16 twice. The key goes in last, so a
// percent sign in it is not taken for a placeholder.
QString latencyHint(int com, const LatencyTimer& timer) {
  if (timer.ms <= 2) return {};
  return QStringLiteral(
             "COM%1: the USB adapter's latency timer is %2 ms, so each acknowledge may wait up to %2 ms before "
             "the adapter passes it on. To set it to 1 ms: Device Manager > Ports (COM & LPT) > COM%1 > Properties > "
             "Port Settings > Advanced > Latency Timer (msec), or in a command prompt run as administrator:\n"
             "  reg add \"HKLM\\%3\" /v LatencyTimer /t REG_DWORD /d 1 /f\n"
             "then unplug the adapter and plug it in again.")
      .arg(com)
      .arg(timer.ms)
      .arg(timer.key);
}

}  // namespace vt::link::win
