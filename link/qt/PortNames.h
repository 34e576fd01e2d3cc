#pragma once
// How COMn is found on this machine.
//
// On Windows COMn is the system's own COMn. Elsewhere:
//  - when the environment variable VELTRANE_COM_DIR names a folder, COMn is
//    the entry "COMn" in that folder (usually a symbolic link to a device
//    such as /dev/ttyUSB0, or to a pseudo-terminal of the simulator);
//  - otherwise the system's serial ports are numbered 1, 2, ... in this
//    order: USB adapters (ttyUSB*), then ACM devices (ttyACM*), then every
//    other port, each group sorted by name with numbers compared as numbers
//    (ttyUSB2 before ttyUSB10).

#include <QString>
#include <QStringList>

namespace vt::link::qt {

// The path or name to open for COMn; empty when there is no such port.
QString resolveComPort(int n);

// The numbering rule without a port folder, applied to the given system
// port names (e.g. "ttyS0", "ttyUSB0"); exposed for tests.
QStringList orderSystemPorts(QStringList names);

// Line settings parsed from a text such as "115200,n,8,1".
struct LineSettings {
  int baud = 0;
  char parity = 'n';  // n, e, o, m, s
  int dataBits = 8;
  double stopBits = 1;  // 1, 1.5, 2
};
// False for a malformed text.
bool parseSettings(const QString& text, LineSettings& out);

}  // namespace vt::link::qt
