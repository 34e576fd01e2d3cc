#pragma once
// The option-parsing kit of the commands: one parser per command with its
// --help and usage errors, the options several commands share, the trace
// file and the one port of a port command.

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <optional>
#include <string>
#include <vector>

#include "job/PortFilter.h"
#include "job/Ports.h"
#include "link/TraceFile.h"

namespace vt::cli {

// One command's parser: its options, --help, and a usage line that names
// the command.
class Parser {
 public:
  Parser(const char* command, const char* description);
  QCommandLineParser& operator*() { return p_; }
  QCommandLineParser* operator->() { return &p_; }

  // One or two command lines shown under "Examples:" in --help.
  void setExamples(const char* examples) { examples_ = examples; }

  // True to go on; otherwise `code` is the exit code (0 after --help).
  // Also refuses what the peers' tools take and this one cannot do: a baud
  // rate other than the boot loader's (-b/--baud) and --verify.
  bool parse(const QStringList& args, int& code);
  // Prints why (and where to look) and returns the usage exit code.
  int usage(const std::string& why);

 private:
  std::string command_;
  std::string examples_;
  QCommandLineParser p_;
};

extern const QCommandLineOption kJson;
extern const QCommandLineOption kTrace;
extern const QCommandLineOption kPort;
extern const QCommandLineOption kPortFilter;
// -b/--baud: accepted with the boot loader's rate, refused with any other.
extern const QCommandLineOption kBaud;
// --verify (hidden from the help): refused with the reason.
extern const QCommandLineOption kVerify;

// The ports given with --port; without any, and unless the command chooses
// its ports another way (--scan, --all), the one VELTRANE_PORT names.
QStringList givenPorts(QCommandLineParser& p, bool chosenOtherwise);

// The arguments with the command first: options common to the commands may
// stand before it (`veltrane-flash -p COM3 write x.bin`). nullopt (after the
// message) for an option no command takes.
std::optional<QStringList> commandFirst(const QStringList& args);
// The records: --record TARGET, --station NAME, --operator NAME.
extern const QCommandLineOption kRecord;
extern const QCommandLineOption kStationName;
extern const QCommandLineOption kOperator;
// --spool FILE.db: the local spool of a PostgreSQL target.
extern const QCommandLineOption kSpool;

// The program's arguments as text that keeps every byte: a byte that is not
// part of valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF (Qt's own
// arguments() would turn it into U+FFFD, and the file could not be opened).
QStringList argumentsOf(int argc, char** argv);
// Overwrites, in the program's own argument list, the password of every
// postgresql:// URL (an argument of its own, or --record=URL) with 'x', as
// database clients do, so that other users of the machine (ps,
// /proc/PID/cmdline) do not see it. Call it once argumentsOf() has the
// arguments.
void hidePasswords(int argc, char** argv);
// The bytes an argument came as: what open() is given.
std::string bytesOf(const QString& argument);

// Opens the trace file when one is asked for; false (after the message) when
// it cannot be written or may not be (not a regular file, a new file or
// /dev/null; the file of one of `notThese`, the image; in use as another
// process's trace).
bool openTrace(QCommandLineParser& p, link::TraceFile& trace, const std::vector<std::string>& notThese = {});
// The files a run writes beside its image: the record target (when it is a
// file) and the spool may not be the image itself, by any name (a link, a
// hard link); false after the message. The trace is checked by openTrace,
// given the image. write and station both ask this.
bool recordsBesideImage(const std::string& image, const std::string& recordTarget, const std::string& spool);
// The same for the --trace given (nothing is opened): asked before the store
// is opened, so that a trace that is the image is refused first.
bool traceBesideImage(QCommandLineParser& p, const std::string& image);
// After the command: a trace that could not be written completely is said
// once on standard error, and a command that succeeded then ends with
// kExitIncomplete; any other code stays. With `say` false only the code
// (what a JSON result line says the program will end with).
int traceEnd(const link::TraceFile& trace, int code, bool say = true);
// ", trace incomplete: REASON" for a result line ("" while the trace is whole).
std::string traceNote(const link::TraceFile& trace);

// The one port a port command is given.
std::optional<job::PortSpec> onePort(Parser& parser, int& code);

// The --port-filter options given (none: an empty list); nullopt after the
// usage message when one is not a filter.
std::optional<std::vector<job::PortFilter>> portFilters(Parser& parser, int& code);
// The scan's ports (COM1 to COM15) that match the filters; with filters that
// no port matches, nullopt after saying so (code: no device).
std::optional<std::vector<job::PortSpec>> filteredScanPorts(const std::vector<job::PortFilter>& filters, int& code);

// The exit-code table of the top-level --help (the manual page holds the same).
const char* exitCodeHelp();

}  // namespace vt::cli
