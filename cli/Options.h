#pragma once
// The option-parsing kit of the commands: one parser per command with its
// --help and usage errors, the options several commands share, the trace
// file and the one port of a port command.

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <optional>
#include <string>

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

// Opens the trace file when one is asked for; false (after the message) when
// it cannot be written.
bool openTrace(QCommandLineParser& p, link::TraceFile& trace);

// The one port a port command is given.
std::optional<job::PortSpec> onePort(Parser& parser, int& code);

// The exit-code table of --help and the README.
const char* exitCodeHelp();

}  // namespace vt::cli
