#pragma once
// How COMn is found on Linux (on Windows COMn is the system's own COMn):
//  - when the environment variable VELTRANE_COM_DIR names a folder, COMn is
//    the entry "COMn" in that folder (usually a symbolic link to a device
//    such as /dev/ttyUSB0, or to a pseudo-terminal of the simulator);
//  - otherwise the system's serial ports are numbered 1, 2, ... in this
//    order: USB adapters (ttyUSB*), then ACM devices (ttyACM*), then every
//    other port, each group sorted by name with numbers compared as numbers
//    (ttyUSB2 before ttyUSB10). On Linux the active system console(s), as
//    the kernel lists them in /sys/class/tty/console/active, are left out
//    of the numbering, so that a scan never writes into the console.

#include <QString>
#include <QStringList>

namespace vt::link::qt {

// The path or name to open for COMn; empty when there is no such port.
QString resolveComPort(int n);

// A relative VELTRANE_COM_DIR names a folder under the working directory:
// each program calls this once at its start, which writes the variable back
// as an absolute path (a bare name would otherwise be taken as a device under
// /dev).
void makeComDirAbsolute();

// The numbering rule without a port folder, applied to the given system
// port names (e.g. "ttyS0", "ttyUSB0"): the names in `consoles` are left
// out, the rest ordered. Exposed for tests.
QStringList orderSystemPorts(QStringList names, const QStringList& consoles = {});

// The device names in a console list such as the kernel's (names separated
// by blanks or line ends, e.g. "tty0 ttyS0"); empty when the file cannot be
// read.
QStringList readConsoleList(const QString& listFile);

// The console list that the numbering reads: /sys/class/tty/console/active. A test points it at a file of its own; an
// empty path restores the default.
void setConsoleListFile(const QString& listFile);
QString consoleListFile();

}  // namespace vt::link::qt
