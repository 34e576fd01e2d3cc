/*
 * Runs a port command from its arguments to its exit code. runPortCommand() checks the line, opens
 * the trace and then the port, and hands a Session to the command's body, which can use
 * confirmed() to turn its result into a trace entry and a code. The trace file is created before
 * the Session that refers to it and so outlives it.
 */
#include "cli/PortCommand.h"

#include "cli/Commands.h"
#include "cli/Json.h"
#include "job/Hints.h"
#include "cli/Output.h"
#include "job/Result.h"

namespace vt::cli {

Session::Session(link::TraceFile& file, const job::PortSpec& port) : traceFile(file) {
  if (file.isOpen()) {
    trace.emplace(file, port.given);
    link.setTrace(&*trace);
  }
  link.setStopFlag(&stopRequested());
}

// The port closes while the trace is still attached. The trace is then detached because it is
// declared after the link and destroyed first, which would leave the link with a dangling pointer.
Session::~Session() {
  link.closePort();
  link.setTrace(nullptr);
}

std::string Session::traceNote() const { return cli::traceNote(traceFile); }

std::optional<std::string> Session::lost() {
  try {
    // A loss is seen when the port's events run.
    link.processEvents();
    (void)link.bytesWaiting();
  } catch (const link::LinkError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

namespace {

// Opens the port of a port command; on failure prints why and gives 4.
bool openForCommand(Session& s, const job::PortSpec& port, bool json, int& code) {
  std::string why;
  if (job::open(s.link, port, why)) {
    link::suppressed([&] { s.link.discardInput(); });
    return true;
  }
  const job::Outcome o = job::Outcome::PortUnavailable;
  s.outcome(job::outcomeName(o));
  // The permission hint is in the text already.
  const std::string hint = job::permissionHint(job::deviceOf(port)).empty() ? job::openHint(port, why) : "";
  if (json) {
    JsonObject j;
    j.add("port", port.given).addNull("device").add("outcome", job::outcomeName(o)).add("exit_code", job::exitCode(o));
    j.add("detail", why);
    if (hint.empty())
      j.addNull("hint");
    else
      j.add("hint", hint);
    out(j.str());
  } else {
    err(job::detailWithHint(why, hint));
  }
  code = job::exitCode(o);
  return false;
}

}  // namespace

int runPortCommand(Parser& parser, const QStringList& args, const PortCommand& c) {
  if (c.argument) parser->addPositionalArgument(QString::fromUtf8(c.argument), QString::fromUtf8(c.argumentHelp));
  parser->addOption(kPort);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  parser->addOption(kBaud);
  int code = 0;
  if (!parser.parse(args, code)) return code;
  const auto port = onePort(parser, code);
  if (!port) return code;
  const QStringList pos = parser->positionalArguments();
  if (!c.argument && !pos.isEmpty()) return parser.usage("it takes no arguments");
  if (c.argument && pos.size() != 1) return parser.usage(std::string("give ") + c.argument);
  // The check is called only for a command with an argument, but the body always; an empty
  // function would throw std::bad_function_call.
  if (c.argument)
    if (const auto why = c.check(pos.first())) return parser.usage(*why);
  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile)) return job::kExitUsage;

  Session s(traceFile, *port);
  if (!openForCommand(s, *port, parser->isSet(kJson), code)) return traceEnd(traceFile, code);
  try {
    const int rc = c.body(s, *port, parser->isSet(kJson));
    // Closed before traceEnd() asks for failures, so that one met while closing still counts. The
    // destructor's second close follows later.
    s.link.closePort();
    return traceEnd(traceFile, rc);
  } catch (const link::StopRequested&) {
    s.outcome(job::outcomeName(job::Outcome::Interrupted));
    err("interrupted");
    return job::kExitInterrupted;
  }
}

int confirmed(Session& s, bool ok, std::string* lostText) {
  // The port is asked about only after a failure, so a confirmed command stays "ok" even if the
  // port goes away afterwards.
  if (!ok) {
    if (auto why = s.lost()) {
      s.outcome(job::outcomeName(job::Outcome::LinkFailed));
      if (lostText) *lostText = *why;
      return job::kExitLink;
    }
  }
  s.outcome(ok ? "ok" : "not_confirmed");
  return ok ? job::kExitOk : job::kExitNotConfirmed;
}

}  // namespace vt::cli
