#pragma once
// Ports as a job names them: COMn (resolved by the platform's numbering), a
// device path, or a serial device server (socket://HOST:PORT); the ports the scan walks; opening a port for the protocol and
// the open error in words, with the permission hint.

#include <optional>
#include <string>
#include <vector>

#include "link/SerialLink.h"

namespace vt::job {

struct PortSpec {
  std::string given;  // as written: "COM3", "/dev/ttyUSB0" or "socket://host:4001"
  int com = 0;        // n of COMn; 0 for a device path or a socket name
  std::string path;   // the device path or the socket name
};

// "COM3" (any case, COM1 to COM255), a path or socket://HOST:PORT; nullopt
// with the reason for anything else, a path that is not valid UTF-8 among
// them. On Windows "COM3:" and "\\.\COM3" (any case) are COM3 too, and the
// reason names those forms.
std::optional<PortSpec> parsePortSpec(const std::string& text, std::string& error);
// The rule of either system (`windows`: the Windows forms), for tests.
std::optional<PortSpec> parsePortSpecFor(const std::string& text, std::string& error, bool windows);
// Ports given one after another (--port, a configuration file's `port`):
// each as parsePortSpec takes it, none twice ("COM3 given twice").
std::optional<std::vector<PortSpec>> parsePortSpecs(const std::vector<std::string>& texts, std::string& error);

PortSpec comPort(int n);

// The ports the scan walks, in its order: COM1 to COM15 (the window's Auto
// Scan, which never tries a higher one).
std::vector<PortSpec> scanPorts();
// The present ports above COM15, in the order of their numbers: on Windows
// those the system lists, elsewhere the ports the program numbers above 15.
std::vector<int> portsAboveScan();
// The ports the command line walks (write --scan and --all, scan, station
// --all): COM1 to COM15 in order, then the present ports above.
std::vector<PortSpec> candidatePorts();
// Those in words: "COM1 to COM15", or "COM1 to COM15 and COM16, COM23" while
// ports above are present.
std::string candidatesText();
// Ports in words, COM1 to COM15 (all of them, in order) as a range:
// "COM4, COM5", "COM1 to COM15 and COM23".
std::string portsText(const std::vector<PortSpec>& ports);
// The window's note when its Auto Scan found nothing while COMn (above
// COM15) is present.
std::string notScannedText(int com);
// How results name the scan's range before a port is known: "COM1-COM15".
std::string scanRangeName();
// The range in words: "COM1 to COM15".
std::string scanRangeText();

// True when the system has no serial port at all (`veltrane-flash ports`
// lists none): a scan then says kNoPorts instead of walking COM1 to COM15.
bool noSerialPorts();
// "no serial ports found"
extern const char kNoPorts[];

// The system device a port stands for now ("" when there is none).
std::string deviceOf(const PortSpec& port);

// Opens the port for the protocol without a probe; false with the reason
// (openErrorText) when it cannot.
bool open(link::SerialLink& link, const PortSpec& port, std::string& error);

// The open error in words, with how to get access when the cause is a
// missing permission.
std::string openErrorText(const PortSpec& port, const std::string& linkError);

// The hint for a device this user may not open ("" when access is not the problem).
std::string permissionHint(const std::string& device);

}  // namespace vt::job
