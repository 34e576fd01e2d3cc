#pragma once
// The serial ports of a Windows machine, as the system lists them: the
// registry's HARDWARE\DEVICEMAP\SERIALCOMM (every COM port with the kernel
// device behind it), and what SetupAPI knows of each (the adapter's name,
// maker, USB identity). Also the latency timer of an FTDI adapter, which
// holds received bytes back for that long before handing them on.

#include <QString>
#include <optional>
#include <vector>

namespace vt::link::win {

struct PortInfo {
  int com = 0;            // 3 for COM3
  QString device;         // the kernel device: "\Device\VCP0", "\Device\Serial0"
  QString description;    // "USB Serial Port (COM3)"; empty when unknown
  QString manufacturer;   // "FTDI"
  QString serialNumber;   // from the USB instance id: "A50285BI"
  std::optional<quint16> vendorId, productId;
  QString instanceId;     // "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000"
};

// Every COM port the registry lists, in the order of their numbers.
std::vector<PortInfo> listPorts();

// The kernel device of COMn from the registry; empty when it lists none.
QString deviceOf(int com);

// The registry key (under HKEY_LOCAL_MACHINE) of the FTDI adapter that
// serves COMn and its latency timer in milliseconds; nothing when COMn is
// no FTDI port or the value is not set.
struct LatencyTimer {
  QString key;  // "SYSTEM\CurrentControlSet\Enum\FTDIBUS\...\Device Parameters"
  int ms = 0;
};
std::optional<LatencyTimer> ftdiLatencyTimer(int com);

// The remark for an FTDI port whose latency timer is above 2 ms: what it
// costs and how to set it to 1 ms. Empty otherwise.
QString latencyHint(int com, const LatencyTimer& timer);

}  // namespace vt::link::win
