#pragma once
// The option-parsing kit of the commands: one parser per command with its
// --help and usage errors, the options several commands share, the trace
// file and the one port of a port command.

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <optional>
#include <string>
#include <vector>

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

  // True to go on; otherwise `code` is the exit code (0 after --help).
  bool parse(const QStringList& args, int& code);
  // Prints why (and where to look) and returns the usage exit code.
  int usage(const std::string& why);

 private:
  std::string command_;
  QCommandLineParser p_;
};

extern const QCommandLineOption kJson;
extern const QCommandLineOption kTrace;
extern const QCommandLineOption kPort;
// The records: --record TARGET, --station NAME, --operator NAME.
extern const QCommandLineOption kRecord;
extern const QCommandLineOption kStationName;
extern const QCommandLineOption kOperator;

// The program's arguments as text that keeps every byte: a byte that is not
// part of valid UTF-8 becomes the lone surrogate U+DC80..U+DCFF (Qt's own
// arguments() would turn it into U+FFFD, and the file could not be opened).
QStringList argumentsOf(int argc, char** argv);
// The bytes an argument came as: what open() is given.
std::string bytesOf(const QString& argument);

// Opens the trace file when one is asked for; false (after the message) when
// it cannot be written or may not be (not a regular file, a new file or
// /dev/null; the file of one of `notThese`, the image; in use as another
// process's trace).
bool openTrace(QCommandLineParser& p, link::TraceFile& trace, const std::vector<std::string>& notThese = {});
// After the command: a trace that could not be written completely is said
// once on standard error, and a command that succeeded then ends with
// kExitIncomplete; any other code stays.
int traceEnd(const link::TraceFile& trace, int code);
// ", trace incomplete: REASON" for a result line ("" while the trace is whole).
std::string traceNote(const link::TraceFile& trace);

// The one port a port command is given.
std::optional<job::PortSpec> onePort(Parser& parser, int& code);

// The exit-code table of --help and the README.
const char* exitCodeHelp();

}  // namespace vt::cli
