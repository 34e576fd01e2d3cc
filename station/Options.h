#pragma once
// The options of a station, defined once: `veltrane-flash station` and a
// station window list the same names, values and help texts from this
// table, and read what was given into one Settings with the same checks and
// the same words for a usage error.
//
//   QCommandLineParser p;
//   for (const station::Option& o : station::options()) p.addOption(station::commandLineOption(o));
//   p.process(app);
//   std::string why;
//   const auto s = station::readSettings(p, p.values("port").toVector()..., why);

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/AttemptRecord.h"
#include "job/PortFilter.h"
#include "job/Ports.h"
#include "serial/Setup.h"
#include "station/ImageSource.h"

namespace vt::station {

struct Option {
  const char* name;       // the long name: "port"
  const char* shortName;  // "p", or "" for none
  const char* valueName;  // "P", or "" for a switch
  const char* help;       // {formats} and {fields}: the image formats' table fills them in (commandLineOption)
  bool hidden = false;    // accepted but not listed (--verify: refused with its reason)
};

// Every option of a station, in the order --help lists them.
std::span<const Option> options();
// The option named `name` (its long name); nullptr when there is none.
const Option* option(std::string_view name);
// The option for QCommandLineParser.
QCommandLineOption commandLineOption(const Option& o);
QCommandLineOption commandLineOption(std::string_view name);

// What a station runs with, as given.
struct Settings {
  std::string image;
  ImageSource source;                    // the image with --format and its fields
  std::vector<job::PortSpec> ports;      // --port, in the order given
  bool all = false;                      // --all (and no --port)
  std::vector<job::PortFilter> filters;  // --port-filter (with --all)
  int count = 0;                         // --count (0: no end)
  int retries = 0;                       // --retries
  std::string recordTarget;              // --record, the default target, or "none" (--no-record)
  std::string spool;                     // --spool
  job::RecordContext context;            // --station (the host name by default), --operator
  bool json = false;                     // --json
  bool quiet = false;                    // -q/--quiet
  bool bell = false;                     // --bell: the bell on every FAIL
  std::string trace;                     // --trace FILE ("" none)
  serial::Args serial;                   // --serial-at and the rest, as given
};

// The text of an argument as the bytes a file name is opened with.
using Bytes = std::function<std::string(const QString&)>;

// The serial options of `p` (station or write: the names of this table)
// into `args`; false with `why` when they are given with a record target
// that keeps no serial numbers (none, JSON lines, or no --record at all).
bool readSerialArgs(const QCommandLineParser& p, serial::Args& args, const std::string& recordTarget,
                    std::string& why, const std::function<std::string(const QString&)>& bytes = {});

// Names are text in every record (JSON, the databases), so a station or
// operator name must be UTF-8: why the value of `option` ("station",
// "operator"), as its bytes, is refused: "--station st\uFFFD: a station name
// must be valid UTF-8"; "" when it is taken. Every way a name comes in (a
// command line of either program, the configuration file) asks this.
std::string nameProblem(std::string_view option, std::string_view bytes);
// The same for the --station and --operator that a parsed command line gives
// (`bytes`: the argument's bytes, as for file names); "" when none is refused.
std::string namesProblem(const QCommandLineParser& p, const Bytes& bytes);

// Reads a parsed command line: the positional arguments (one IMAGE) and the
// ports given (the caller may add one from the environment). nullopt with
// `why`, the usage error ("give --port P (once or more) or --all").
std::optional<Settings> readSettings(const QCommandLineParser& p, const QStringList& positional,
                                     const QStringList& ports, std::string& why, const Bytes& bytes = {});

}  // namespace vt::station
