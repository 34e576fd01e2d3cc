/*
 * Runs the info, ports, scan, write, pins, device-id and send70 commands: each reads its own
 * arguments and returns the process exit code. A command declares its options on a Parser and
 * returns early when parse() gives false, so bad arguments end it before a port is opened. The
 * three single-port commands hand a check and a body to runPortCommand, which keeps a Session
 * around them; scan drives a link itself, and write gives a job to Gang and runs the event loop
 * until Gang ends it. Results go out through out(), messages through err(), and stopRequested() is
 * the stop flag they share.
 */
#include "cli/Commands.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#ifdef _WIN32
#include "link/win/WinPorts.h"
#else
#include <QSerialPortInfo>
#include <QSocketNotifier>
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <functional>
#include <optional>
#include <set>

#include "cli/Gang.h"
#include "cli/ImageInfo.h"
#include "cli/Json.h"
#include "cli/Outcome.h"
#include "cli/Ports.h"
#include "link/TraceFile.h"
#include "link/qt/PortNames.h"
#include "link/qt/QtBackend.h"
#include "protocol/Commands.h"
#include "scan/AutoScan.h"
#include "scan/PortProbe.h"

namespace vt::cli {

// The static lives inside the function, so it is set up on first use whichever source file asks
// first. Session and runScan hand its address to their link, and runWrite reads it directly before
// it starts the gang.
std::atomic<bool>& stopRequested() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Starts at -1 and holds a real descriptor only while runWrite has its pipe open.
std::atomic<int>& signalPipe() {
  static std::atomic<int> fd{-1};
  return fd;
}

namespace {

// --- Output ------------------------------------------------------------------

void out(const std::string& line) {
  // The line and its newline go out in one call and are flushed at once, so a program reading the
  // output through a pipe gets each result when it happens and not when a buffer fills.
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Standard error keeps messages out of the result lines, so --json output stays parseable while
// errors are reported.
void err(const std::string& line) {
  std::fputs(("veltrane-flash: " + line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Pads to eight digits: 0x1A2B becomes "00001A2B". The "0x" is left to the caller.
std::string hex8(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(v));
  return buf;
}

// Prints the bytes in array order, not as a number, so the text does not depend on the byte order
// of the machine: {0x01, 0x02, 0xA0, 0xFF} gives "0102A0FF".
std::string hexBytes(const std::array<std::uint8_t, 4>& b) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
  return buf;
}

// --- Parsing -----------------------------------------------------------------

// One command's parser: its options, --help, and a usage line that names
// the command.
class Parser {
 public:
  Parser(const char* command, const char* description) : command_(command) {
    p_.setApplicationDescription(QString::fromUtf8(description));
    p_.addHelpOption();
    // With this mode -port COM3 means the same as --port COM3. It also means that letters after a
    // single dash are read as one long name, so short options cannot be run together.
    p_.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  }
  QCommandLineParser& operator*() { return p_; }
  QCommandLineParser* operator->() { return &p_; }

  // 0 to go on; otherwise the exit code (help printed: 0 via `done`).
  bool parse(const QStringList& args, int& code) {
    // parse() is used and not process(), because process() would print and exit by itself, while
    // here the caller must get an exit code back. Qt takes the first list entry as the program
    // name and skips it, so one is put in front; without it the first real argument would be lost.
    if (!p_.parse(QStringList{QStringLiteral("veltrane-flash")} + args)) {
      err(command_ + ": " + p_.errorText().toStdString() + " (see veltrane-flash " + command_ + " --help)");
      code = kExitUsage;
      return false;
    }
    // This comes before the callers count their arguments, so "info --help" works without an
    // IMAGE. An unknown option next to --help is still an error, since the parse has failed by
    // then.
    if (p_.isSet(QStringLiteral("help"))) {
      QString text = p_.helpText();
      // The usage line names the program as it was started; name the command.
      const qsizetype opts = text.indexOf(QStringLiteral(" [options]"));
      // "Usage: /opt/x [options] IMAGE" becomes "Usage: veltrane-flash info [options] IMAGE": the
      // text from " [options]" on is kept. If the text does not have this form, for example
      // because Qt translated it, it is printed unchanged.
      if (text.startsWith(QStringLiteral("Usage: ")) && opts > 0)
        text = QStringLiteral("Usage: veltrane-flash ") + QString::fromStdString(command_) + text.mid(opts);
      std::fputs((text + QStringLiteral("\n") + QString::fromUtf8(exitCodeHelp())).toLocal8Bit().constData(), stdout);
      code = kExitOk;
      return false;
    }
    return true;
  }
  // Prints the reason and returns the usage exit code, so that a caller can report and leave in
  // one return statement.
  int usage(const std::string& why) {
    err(command_ + ": " + why + " (see veltrane-flash " + command_ + " --help)");
    return kExitUsage;
  }

 private:
  std::string command_;
  QCommandLineParser p_;
};

const QCommandLineOption kJson(QStringLiteral("json"), QStringLiteral("One JSON object per line on standard output."));
const QCommandLineOption kTrace(QStringLiteral("trace"),
                                QStringLiteral("Write every byte written and arrived, and the events, to FILE."),
                                QStringLiteral("FILE"));
// The same option object is used to declare the option and to query it; values(kPort) then gathers
// the uses of -p and --port together.
const QCommandLineOption kPort(QStringList{QStringLiteral("p"), QStringLiteral("port")},
                               QStringLiteral("The port: COMn or a device path (/dev/ttyUSB0)."), QStringLiteral("P"));

// Opens the trace file when one is asked for; false (after the message) when
// it cannot be written.
bool openTrace(QCommandLineParser& p, link::TraceFile& trace) {
  // No --trace counts as success: the file simply stays closed, and callers test isOpen() before
  // they attach a trace.
  if (!p.isSet(kTrace)) return true;
  std::string why;
  if (trace.open(p.value(kTrace).toStdString(), why)) return true;
  err("cannot write the trace file " + why);
  return false;
}

// The one port a port command is given.
std::optional<PortSpec> onePort(QCommandLineParser& p, Parser& parser, int& code) {
  // values() returns each use of the option, where value() would quietly keep only the last. A
  // missing port and a repeated one therefore both end as a usage error.
  const QStringList given = p.values(kPort);
  if (given.size() != 1) {
    code = parser.usage("give the port once: --port COMn or --port /dev/ttyUSB0");
    return std::nullopt;
  }
  std::string why;
  // An empty result means that code is already set and the message printed; the caller only has to
  // return code.
  auto spec = parsePortSpec(given.first().toStdString(), why);
  if (!spec) code = parser.usage(why);
  return spec;
}

// A port command's session on the main thread: its own backend and link,
// the trace, the stop flag, the port opened for the protocol as the scan
// leaves it (receive events off, waiting input dropped).
struct Session {
  // The order of these members matters. The link refers to the backend, so the backend must be
  // built first and destroyed last.
  link::qt::QtBackend backend;
  link::SerialLink link{backend};
  std::optional<link::PortTrace> trace;

  // The trace object is made only for an open trace file; otherwise the link runs with none. The
  // file must outlive the session, which is why runPortCommand declares it first.
  Session(link::TraceFile& file, const PortSpec& port) {
    if (file.isOpen()) {
      trace.emplace(file, port.given);
      link.setTrace(&*trace);
    }
    link.setStopFlag(&stopRequested());
  }
  ~Session() {
    // The trace is declared after the link and so destroyed before it. Detaching it here keeps the
    // link from holding a pointer to a dead object while the link itself is taken down.
    link.closePort();
    link.setTrace(nullptr);
  }
  // Adds the result to the trace as an event, for example "outcome ok", next to the traffic that
  // led to it.
  void outcome(const char* name) { link.traceEvent(std::string("outcome ") + name); }
};

// Opens the port of a port command; on failure prints why and gives 4.
bool openForCommand(Session& s, const PortSpec& port, bool json, int& code) {
  std::string why;
  if (open(s.link, port, why)) {
    // Reached only when the open succeeded, so the body of a command can rely on an open port in
    // this state.
    s.link.PCMasterChange(true);
    return true;
  }
  // The failed open is put in the trace too, so a trace file without traffic still says why. With
  // --json the reason goes into the "detail" field on standard output instead of to standard
  // error.
  s.outcome("no_device");
  if (json)
    out(JsonObject()
            .add("port", port.given)
            .addNull("device")
            .add("outcome", "no_device")
            .add("exit_code", kExitNoDevice)
            .add("detail", why)
            .str());
  else
    err(why);
  code = kExitNoDevice;
  return false;
}

// A silent view of Auto Scan: the command line prints the result itself.
class QuietScanView : public scan::ScanView {
 public:
  void setStatusText(const std::string&) override {}
  void messageBox(const std::string&, const std::string&, Icon) override {}
  void selectComPort(int) override {}
  void showDownloadCode() override {}
};

// --- Pins --------------------------------------------------------------------

// P0.15 to P0.17 cannot be set from the window (their boxes are disabled).
constexpr std::uint32_t kLockedPins = 0x00038000;

// Accepts two forms and returns the 32-bit pattern, with bit n standing for pin n. On bad text it
// returns nothing and sets why. Locked pins are not looked at here; runPins tests them on the
// finished pattern.
std::optional<std::uint32_t> parsePins(const std::string& text, std::string& why) {
  // A bare "0x" is too short for this branch; it falls through to the list form and is rejected
  // there because x is not a digit.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    const std::string digits = text.substr(2);
    // The limit of eight digits keeps the value within 32 bits, and the digit test comes before
    // stoul, which would otherwise stop at the first bad character or throw.
    if (digits.size() > 8 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      why = text + ": a pattern is 0x and up to 8 hexadecimal digits";
      return std::nullopt;
    }
    return static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
  }
  std::uint32_t pattern = 0;
  std::size_t pos = 0;
  // The test is <= and not <, so that empty text and a trailing comma each give one more, empty
  // item, which is then rejected. With < the text "0," would pass as pin 0.
  while (pos <= text.size()) {
    const std::size_t comma = text.find(',', pos);
    const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // The tests run left to right: only one or two digits reach stoi, so it can neither throw nor
    // overflow, and the shift below stays under 32.
    if (item.empty() || item.size() > 2 || item.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(item) > 31) {
      why = text + ": PINS is a list of pin numbers 0 to 31 (0,5,31) or a pattern (0x80000021)";
      return std::nullopt;
    }
    // For "0,5,31" the pattern grows from 0x1 to 0x21 to 0x80000021. A pin named twice changes
    // nothing, because the bits are combined with OR.
    pattern |= std::uint32_t{1} << std::stoi(item);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return pattern;
}

}  // namespace

// --- info ----------------------------------------------------------------------

int runInfo(const QStringList& args) {
  Parser parser("info", "The header of an image, its slice, the information line, and whether Download Code "
                        "would refuse it. Exit 0, or 3 when it would be refused.");
  parser->addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  parser->addOption(kJson);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one IMAGE");

  const ImageInfo info = inspectImage(pos.first().toStdString());
  // The code follows from the refusal alone and is the same for both output forms, so a script can
  // test an image without reading the text.
  const int rc = info.refused.empty() ? kExitOk : kExitImage;
  if (parser->isSet(kJson)) {
    JsonObject o;
    o.add("image", info.path);
    if (info.opened) {
      const auto& h = info.header;
      o.add("check_word1", hexBytes(h.CheckWord1)).add("check_word2", hexBytes(h.CheckWord2));
      o.add("range_low", h.RangeLow).add("range_high", h.RangeHigh);
      o.add("start_address", h.StartAddress).add("end_address", h.EndAddress);
      o.add("start", info.startText).add("end", info.endText).add("checksum", info.checksumText);
      o.add("information", info.informationLine);
      o.add("file_bytes", static_cast<std::int64_t>(info.fileSize));
      o.add("slice_bytes", static_cast<std::int64_t>(info.sliceLength));
      o.add("blocks_total", info.blocksTotal);
    } else {
      // An image that could not be opened still gives the full set of keys, each null, so a reader
      // of the JSON need not test whether a key is there. A key added to the branch above must be
      // added to this list as well.
      for (const char* k : {"check_word1", "check_word2", "range_low", "range_high", "start_address", "end_address",
                            "start", "end", "checksum", "information", "file_bytes", "slice_bytes", "blocks_total"})
        o.addNull(k);
    }
    if (info.refused.empty())
      o.addNull("refused");
    else
      o.add("refused", info.refused);
    out(o.str());
    return rc;
  }
  out("Image:          " + info.path);
  if (info.opened) {
    const auto& h = info.header;
    char buf[200];
    out("Check word 1:   " + hexBytes(h.CheckWord1));
    out("Check word 2:   " + hexBytes(h.CheckWord2));
    std::snprintf(buf, sizeof buf, "Range:          0x%s .. 0x%s", hex8(h.RangeLow).c_str(), hex8(h.RangeHigh).c_str());
    out(buf);
    // %06X is a minimum width: a larger address prints with more digits and is not cut.
    std::snprintf(buf, sizeof buf, "Start address:  0x%06X", static_cast<unsigned>(h.StartAddress));
    out(buf);
    std::snprintf(buf, sizeof buf, "End address:    0x%06X", static_cast<unsigned>(h.EndAddress));
    out(buf);
    std::snprintf(buf, sizeof buf, "Slice:          %llu bytes, %u blocks of 128 bytes (file %llu bytes)",
                  static_cast<unsigned long long>(info.sliceLength), static_cast<unsigned>(info.blocksTotal),
                  static_cast<unsigned long long>(info.fileSize));
    out(buf);
    out("Information:    " + info.informationLine);
  }
  // This line is printed even when the image could not be opened, so the reason for a refusal is
  // shown in each case.
  out(info.refused.empty() ? "Download Code:  sends it" : "Download Code:  refuses it: " + info.refused);
  return rc;
}

// --- ports -----------------------------------------------------------------------

int runPorts(const QStringList& args) {
  Parser parser("ports", "COM1 and up with the system device each stands for and what the system knows of "
                         "it. Opens nothing.");
  parser->addOption(kJson);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("ports takes no arguments");
  const bool json = parser->isSet(kJson);

#ifdef _WIN32
  // The system's own COM ports: the registry lists them with their kernel
  // devices, SetupAPI knows the adapters.
  int listed = 0;
  for (const link::win::PortInfo& p : link::win::listPorts()) {
    ++listed;
    // Turns an empty string into "no value", so that the text line can leave the field out.
    auto text = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<std::string>(s.toStdString()); };
    // The buffer is written and read only when there is an ID. Four hexadecimal digits cover the
    // 16-bit range, so 0x403 becomes "0403".
    auto idText = [](const std::optional<quint16>& v) {
      char buf[8];
      if (v) std::snprintf(buf, sizeof buf, "%04x", *v);
      return v ? std::optional<std::string>(buf) : std::nullopt;
    };
    const std::string port = "COM" + std::to_string(p.com);
    const auto description = text(p.description), manufacturer = text(p.manufacturer), serial = text(p.serialNumber);
    const auto vendor = idText(p.vendorId), product = idText(p.productId);
    if (json) {
      out(JsonObject()
              .add("port", port)
              .add("device", p.device.toStdString())
              .add("description", description)
              .add("manufacturer", manufacturer)
              .add("serial_number", serial)
              .add("vendor_id", vendor)
              .add("product_id", product)
              .add("stable_name", text(p.instanceId))
              .str());
    } else {
      std::string line = port + "  " + p.device.toStdString();
      for (const auto& f : {description, manufacturer, serial}) if (f) line += "  " + *f;
      // The pair is shown when at least one ID is known, with dashes for the other, as in
      // "0403:----".
      if (vendor || product) line += "  " + vendor.value_or("----") + ":" + product.value_or("----");
      out(line);
    }
  }
  // Finding no port is not a failure: the exit code stays 0. With --json nothing is printed at
  // all, so an empty output means an empty list.
  if (!listed && !json) err("no serial ports found");
  return kExitOk;
#else
  const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
  // Finds a link under /dev/serial that leads to this device, by comparing the resolved target of
  // each link with the device path. by-id is searched first, so by-path is used only when by-id
  // has no match. An empty string means that there is none.
  auto stableName = [](const QString& device) {
    for (const char* dir : {"/dev/serial/by-id", "/dev/serial/by-path"}) {
      const QDir d(QString::fromLatin1(dir));
      // QDir::System is needed because the links point to device nodes, which Qt does not count as
      // regular files.
      for (const QFileInfo& f : d.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
        if (f.canonicalFilePath() == device) return f.absoluteFilePath();
    }
    return QString();
  };
  // With a port folder the numbers may have gaps; the system numbering has none.
  const bool folder = !qgetenv("VELTRANE_COM_DIR").isEmpty();
  int shown = 0;
  // Asks deviceOf for each number instead of walking the list from Qt, so the numbers shown here
  // are the ones that COMn has in the other commands. The Qt list only adds the description and
  // the IDs.
  for (int n = 1; n <= 255; ++n) {
    const PortSpec spec{"COM" + std::to_string(n), n, {}};
    const std::string device = deviceOf(spec);
    if (device.empty()) {
      // With a port folder COM2 may be missing while COM7 exists, so the search goes on to 255.
      // Without one the first empty number is the end.
      if (folder) continue;
      break;
    }
    ++shown;
    const QString dev = QString::fromStdString(device);
    // Stays empty when Qt does not list the device; the port is then still shown, only without a
    // description or IDs. The match accepts both the plain and the resolved path, since the system
    // location may itself be a link.
    std::optional<QSerialPortInfo> info;
    for (const auto& i : infos)
      if (QFileInfo(i.systemLocation()).canonicalFilePath() == dev || i.systemLocation() == dev) info = i;
    const QString stable = stableName(dev);
    // The flag is passed separately because the value alone cannot tell an absent ID from one that
    // is 0.
    auto idText = [](bool has, quint16 v) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "%04x", v);
      return has ? std::optional<std::string>(buf) : std::nullopt;
    };
    auto text = [](const QString& s) { return s.isEmpty() ? std::nullopt : std::optional<std::string>(s.toStdString()); };
    std::optional<std::string> description, manufacturer, serial, vendor, product;
    if (info) {
      description = text(info->description());
      manufacturer = text(info->manufacturer());
      serial = text(info->serialNumber());
      vendor = idText(info->hasVendorIdentifier(), info->vendorIdentifier());
      product = idText(info->hasProductIdentifier(), info->productIdentifier());
    }
    if (json) {
      out(JsonObject()
              .add("port", spec.given)
              .add("device", device)
              .add("description", description)
              .add("manufacturer", manufacturer)
              .add("serial_number", serial)
              .add("vendor_id", vendor)
              .add("product_id", product)
              .add("stable_name", text(stable))
              .str());
    } else {
      std::string line = spec.given + "  " + device;
      for (const auto& f : {description, manufacturer, serial}) if (f) line += "  " + *f;
      if (vendor || product) line += "  " + vendor.value_or("----") + ":" + product.value_or("----");
      if (!stable.isEmpty()) line += "  " + stable.toStdString();
      out(line);
    }
  }
  if (!shown && !json) err("no serial ports found");
  return kExitOk;
#endif
}

// --- scan ---------------------------------------------------------------------------

int runScan(const QStringList& args) {
  Parser parser("scan", "The Auto Scan probe over COM1 to COM15, as the window does it: prints the first port "
                        "that answers (--all: every one). Exit 0 on a find, 4 on none.");
  const QCommandLineOption all(QStringLiteral("all"), QStringLiteral("Probe every port and print each that answers."));
  parser->addOption(all);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("scan takes no arguments");
  link::TraceFile traceFile;
  // A trace file that cannot be written ends the command before any port is probed.
  if (!openTrace(*parser, traceFile)) return kExitUsage;
  const bool json = parser->isSet(kJson);

  link::qt::QtBackend backend;
  link::SerialLink link(backend);
  // Declared after the link, so it is destroyed first. Both ways out below therefore detach it
  // from the link before they return.
  std::optional<link::ControlTrace> trace;
  if (traceFile.isOpen()) {
    trace.emplace(traceFile, link.MSComm1());
    link.setTrace(&*trace);
  }
  link.setStopFlag(&stopRequested());
  // Must run while the port that answered is still open, because it asks the control for the
  // opened device.
  auto found = [&](int n) {
    const std::string port = "COM" + std::to_string(n);
    const std::string device = link.MSComm1().openedDevice();
    if (json)
      out(JsonObject().add("port", port).add("device", device).str());
    else
      out("Device Detected on " + port + " (" + device + ")");
  };
  int finds = 0;
  try {
    // Each find is printed as soon as it is made, so finds from before an interruption have
    // already been written. The range includes both ends.
    if (parser->isSet(all)) {
      link.PCMasterChange(true);
      for (int n = scan::kFirstPort; n <= scan::kLastPort; ++n)
        if (scan::probePort(link, n).answered) {
          found(n);
          ++finds;
        }
    } else {
      QuietScanView view;
      // AutoScan sets this number; it is read only when the call returns true.
      std::int16_t port = 0;
      if (scan::AutoScan(link, view, port, false)) {
        found(port);
        ++finds;
      }
    }
  } catch (const link::StopRequested&) {
    // A stop request arrives here as an exception out of the probe, so the clean-up after the try
    // block is repeated on this path.
    link.closePort();
    link.setTrace(nullptr);
    err("scan interrupted");
    return kExitInterrupted;
  }
  link.closePort();
  link.setTrace(nullptr);
  // With --json an empty result prints nothing, and only the exit code tells that no device
  // answered.
  if (!finds && !json) out("No Device Detected");
  return finds ? kExitOk : kExitNoDevice;
}

// --- write ------------------------------------------------------------------------------

int runWrite(const QStringList& args) {
  Parser parser("write",
                "Checks the image, then on each port opens it, probes it as Auto Scan does and runs the whole "
                "Download Code. Several ports run at the same time, each on its own. One result line per port "
                "on standard output; progress on standard error.");
  parser->addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image file."));
  parser->addOption(kPort);
  const QCommandLineOption scanOpt(QStringLiteral("scan"), QStringLiteral("Use the first of COM1 to COM15 that answers the probe."));
  const QCommandLineOption allOpt(QStringLiteral("all"), QStringLiteral("Use every one of COM1 to COM15 that answers the probe."));
  const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")},
                                 QStringLiteral("No progress; only the results."));
  parser->addOption(scanOpt);
  parser->addOption(allOpt);
  parser->addOption(quiet);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const QStringList pos = parser->positionalArguments();
  if (pos.size() != 1) return parser.usage("give one IMAGE");

  WriteJob job;
  job.image = pos.first().toStdString();
  const QStringList ports = parser->values(kPort);
  // Counts the kinds of selection, not the ports: two --port options count as one way, --port with
  // --scan as two, and no option as none. Only exactly one is accepted, so the three can never
  // contradict each other.
  const int ways = (ports.isEmpty() ? 0 : 1) + (parser->isSet(scanOpt) ? 1 : 0) + (parser->isSet(allOpt) ? 1 : 0);
  if (ways != 1) return parser.usage("give --port P (once or more), --scan or --all");
  if (parser->isSet(scanOpt)) job.select = Select::ScanFirst;
  if (parser->isSet(allOpt)) job.select = Select::Candidate;
  std::set<std::string> seen;
  for (const QString& p : ports) {
    std::string why;
    auto spec = parsePortSpec(p.toStdString(), why);
    if (!spec) return parser.usage(why);
    // insert() reports whether the name was new. A repeated port is refused because each entry
    // gets its own worker, and two of them would compete for one port.
    if (!seen.insert(spec->given).second) return parser.usage(spec->given + " given twice");
    job.ports.push_back(*spec);
  }
  job.json = parser->isSet(kJson);
  job.progress = ProgressBoard::detect(parser->isSet(quiet));
  // Declared before the gang, so it is destroyed after it: the job carries only a pointer to this
  // file, and the workers use it until the gang has waited for them.
  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile)) return kExitUsage;
  if (traceFile.isOpen()) job.trace = &traceFile;

#ifdef _WIN32
  // Ctrl-C sets the flag on a thread of its own (main.cpp); the loop looks
  // at it ten times a second and tells the workers through their stop flags.
  Gang gang(std::move(job));
  QTimer stopCheck;
  QObject::connect(&stopCheck, &QTimer::timeout, [&] {
    if (stopRequested()) gang.interrupt();
  });
  stopCheck.start(100);
  // Catches a stop request that came before the timer's first tick. It must precede start(), which
  // copies the interrupted state into each worker, so that they begin with the stop flag set.
  if (stopRequested()) gang.interrupt();
  gang.start();
  // Returns the code that Gang hands to QCoreApplication::exit() once the last port has finished.
  return QCoreApplication::exec();
#else
  // SIGINT and SIGTERM reach the loop through a pipe; the workers are told
  // through their stop flags.
  int fds[2];
  // A signal handler may do very little, and writing to a pipe is one of the things allowed. The
  // work itself is then done by the notifier in the event loop.
  if (::pipe(fds) != 0) {
    err("cannot create a pipe");
    return kExitLink;
  }
  // Published before the stopRequested() test below, so no signal is missed: one that came earlier
  // is seen by that test, and a later one wakes the notifier.
  signalPipe() = fds[1];
  Gang gang(std::move(job));
  QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    // One read can take up to 16 wake-ups at once. Their number does not matter, since interrupt()
    // may be called repeatedly with the same effect.
    char c[16];
    (void)!::read(fds[0], c, sizeof c);
    gang.interrupt();
  });
  if (stopRequested()) gang.interrupt();
  gang.start();
  const int rc = QCoreApplication::exec();
  // Cleared before the descriptors are closed, so that a late signal does not write to a closed
  // number or to one the system has given out again.
  signalPipe() = -1;
  ::close(fds[0]);
  ::close(fds[1]);
  return rc;
#endif
}

// --- pins, device-id, send70 ----------------------------------------------------------------

// What a port command is given and what it does once its port is open.
struct PortCommand {
  // The one argument the command takes (nullptr: none), for --help.
  const char* argument = nullptr;
  const char* argumentHelp = nullptr;
  // Reads the argument before anything is opened; the reason when it is
  // not usable.
  std::function<std::optional<std::string>(const QString&)> check;
  // Runs on the open port; returns the exit code.
  std::function<int(Session&, const PortSpec&, bool json)> body;
};

// The frame every port command shares: --port, --json and --trace; the one
// port and the argument checked first; the trace file; the port opened as
// the scan leaves it; the command; a stop request ends it with 130.
int runPortCommand(Parser& parser, const QStringList& args, const PortCommand& c) {
  if (c.argument) parser->addPositionalArgument(QString::fromUtf8(c.argument), QString::fromUtf8(c.argumentHelp));
  parser->addOption(kPort);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const auto port = onePort(*parser, parser, code);
  if (!port) return code;
  const QStringList pos = parser->positionalArguments();
  // The argument count is judged against c.argument: none allowed when it is null, exactly one
  // otherwise.
  if (!c.argument && !pos.isEmpty()) return parser.usage("it takes no arguments");
  if (c.argument && pos.size() != 1) return parser.usage(std::string("give ") + c.argument);
  // A bad argument is reported before the trace file is created and before the port is opened, so
  // a typing error has no side effects.
  if (c.argument)
    if (const auto why = c.check(pos.first())) return parser.usage(*why);
  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile)) return kExitUsage;

  // The session is outside the try block, so it still exists in the handler below and can put the
  // interruption into the trace. Its destructor closes the port on each way out from here.
  Session s(traceFile, *port);
  if (!openForCommand(s, *port, parser->isSet(kJson), code)) return code;
  try {
    return c.body(s, *port, parser->isSet(kJson));
  } catch (const link::StopRequested&) {
    // The stop request reaches this point as an exception thrown during the body, so the bodies
    // need no checks of their own.
    s.outcome("interrupted");
    err("interrupted");
    return kExitInterrupted;
  }
}

// "ok" / "not_confirmed" in the trace, and the exit code.
int confirmed(Session& s, bool ok) {
  s.outcome(ok ? "ok" : "not_confirmed");
  return ok ? kExitOk : kExitNotConfirmed;
}

int runPins(const QStringList& args) {
  Parser parser("pins", "The pin output command: sets the pins given, clears the others, and prints \"IO Set OK\" "
                        "or \"IO Set Fail\" (exit 12). P0.15 to P0.17 cannot be set.");
  // Written by check and read by body. Both capture it by reference, which works because
  // runPortCommand calls them before this function returns.
  std::uint32_t pattern = 0;
  PortCommand c;
  c.argument = "PINS";
  c.argumentHelp = "Pin numbers 0 to 31, comma-separated (0,5,31), or a pattern (0x80000021).";
  c.check = [&](const QString& text) -> std::optional<std::string> {
    std::string why;
    const auto p = parsePins(text.toStdString(), why);
    if (!p) return why;
    // One locked pin refuses the whole request instead of being dropped: "0,15" gives 0x8001,
    // which overlaps the mask in bit 15, and nothing is sent.
    if (*p & kLockedPins) return std::string("P0.15, P0.16 and P0.17 cannot be set");
    pattern = *p;
    return std::nullopt;
  };
  c.body = [&](Session& s, const PortSpec& port, bool json) {
    // The answer decides the text and the exit code together; "pattern" in the JSON is the value
    // sent, whichever form the user typed.
    const bool ok = protocol::SetLedIO(s.link, pattern);
    const char* text = ok ? protocol::kIoSetOk : protocol::kIoSetFail;
    const int rc = confirmed(s, ok);
    if (json)
      out(JsonObject()
              .add("port", port.given)
              .add("device", s.link.MSComm1().openedDevice())
              .add("pattern", "0x" + hex8(pattern))
              .add("result", text)
              .add("exit_code", rc)
              .str());
    else
      out(port.given + ": " + text);
    return rc;
  };
  return runPortCommand(parser, args, c);
}

int runDeviceId(const QStringList& args) {
  Parser parser("device-id", "Sends the device ID and prints whether the device acknowledged it (exit 12 when not).");
  int id = 0;
  PortCommand c;
  c.argument = "ID";
  c.argumentHelp = "0 to 200: 0 to 9 go as '0' to '9', 10 and above as 'A' on.";
  c.check = [&](const QString& text) -> std::optional<std::string> {
    bool num = false;
    id = text.toInt(&num);
    // toInt() gives 0 for text that is not a number, and 0 is a valid ID, so num has to be tested
    // as well as the range.
    if (!num || id < 0 || id > 200) return std::string("the ID is a number from 0 to 200");
    return std::nullopt;
  };
  c.body = [&](Session& s, const PortSpec& port, bool json) {
    // A missing acknowledgement is an ordinary result here: it is printed like a success and
    // differs by its text and exit code.
    const bool ok = protocol::SendDeviceID(s.link, {}, id);
    const int rc = confirmed(s, ok);
    if (json)
      out(JsonObject()
              .add("port", port.given)
              .add("device", s.link.MSComm1().openedDevice())
              .add("id", id)
              .add("acknowledged", ok)
              .add("exit_code", rc)
              .str());
    else
      out(port.given + ": device ID " + std::to_string(id) + (ok ? " acknowledged" : " not acknowledged"));
    return rc;
  };
  return runPortCommand(parser, args, c);
}

int runSend70(const QStringList& args) {
  Parser parser("send70", "Sends the '70' command; nothing is awaited.");
  PortCommand c;
  // Captures nothing, as there is no argument to carry over. The outcome "ok" says only that the
  // command was sent, because no reply is read that could confirm it.
  c.body = [](Session& s, const PortSpec& port, bool json) {
    protocol::Send70AndQuit(s.link, {});
    s.outcome("ok");
    if (json)
      out(JsonObject().add("port", port.given).add("device", s.link.MSComm1().openedDevice()).add("sent", true).str());
    else
      out(port.given + ": '70' sent");
    return kExitOk;
  };
  return runPortCommand(parser, args, c);
}

// The exit code table comes from exitCodeHelp(), which Parser also adds to the help of each
// command, so the two texts stay the same.
QString mainHelp() {
  return QStringLiteral(
             "Usage: veltrane-flash COMMAND [options] [arguments]\n"
             "Writes a firmware image into a device through its UART boot loader, from a terminal or a script.\n"
             "\n"
             "Commands:\n"
             "  info IMAGE                      the image's header, slice and information line\n"
             "  ports                           COM1 and up with the system device of each\n"
             "  scan [--all]                    the Auto Scan probe over COM1 to COM15\n"
             "  write IMAGE (--port P [--port P ...] | --scan | --all)\n"
             "                                  probe and Download Code, on several ports at once\n"
             "  pins --port P PINS              the pin output command (\"IO Set OK\" / \"IO Set Fail\")\n"
             "  device-id --port P ID           sends the device ID\n"
             "  send70 --port P                 sends the '70' command\n"
             "\n"
             "Each command has --help. Common options: --json (one JSON object per line on\n"
             "standard output), --trace FILE (the wire trace).\n"
             "\n"
             "Ports are COMn or a device path. COMn is the entry COMn of the folder named by\n"
             "VELTRANE_COM_DIR when it is set, otherwise the n-th serial port of the system\n"
             "(USB adapters first, then ACM devices, then the others).\n"
             "\n"
             "  -h, --help     this text\n"
             "  -v, --version  the version\n"
             "\n") +
         QString::fromUtf8(exitCodeHelp());
}

}  // namespace vt::cli
