#pragma once
// The frame every port command shares (pins, device-id, send70): --port,
// --json and --trace; the one port and the argument checked first; the trace
// file; the port opened as the scan leaves it (receive events off, waiting
// input dropped); the command; a stop request ends it with 130.

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/Options.h"
#include "job/Ports.h"
#include "link/SerialLink.h"
#include "link/TraceFile.h"
#include "job/Job.h"
#include "link/PlatformBackend.h"

namespace vt::cli {

// A port command's session on the main thread: its own backend and link,
// the trace and the stop flag.
struct Session {
  std::unique_ptr<link::Backend> backend = link::makePlatformBackend();
  link::SerialLink link{*backend};
  link::TraceFile& traceFile;
  std::optional<link::PortTrace> trace;

  Session(link::TraceFile& file, const job::PortSpec& port);
  ~Session();
  void outcome(const char* name) { job::traceOutcome(link, name); }
  // ", trace incomplete: REASON" for the result line ("" while it is whole).
  std::string traceNote() const;
  // The link's text when the port was lost on the way (nullopt while it is
  // open), after the events that report a loss have run.
  std::optional<std::string> lost();
};

// What a port command is given and what it does once its port is open.
struct PortCommand {
  // The one argument the command takes (nullptr: none), for --help.
  const char* argument = nullptr;
  const char* argumentHelp = nullptr;
  // Reads the argument before anything is opened; the reason when it is
  // not usable.
  std::function<std::optional<std::string>(const QString&)> check;
  // Runs on the open port; returns the exit code.
  std::function<int(Session&, const job::PortSpec&, bool json)> body;
};

int runPortCommand(Parser& parser, const QStringList& args, const PortCommand& c);

// "ok" / "not_confirmed" in the trace, and the exit code. A command that was
// not confirmed because the port was lost is a link failure: "link_failed"
// and kExitLink, with the link's text in `lostText`.
int confirmed(Session& s, bool ok, std::string* lostText = nullptr);

}  // namespace vt::cli
