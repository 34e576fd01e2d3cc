// veltrane-flash scan: the Auto Scan probe, the first port that answers or
// (--all) every one, all probed at the same time.

#include <optional>
#include <set>

#include "cli/Commands.h"
#include "cli/Json.h"
#include "cli/Options.h"
#include "cli/Output.h"
#include "job/Hints.h"
#include "job/Job.h"
#include "link/PlatformBackend.h"

namespace vt::cli {

int runScan(const QStringList& args) {
  Parser parser("scan", "The Auto Scan probe over COM1 to COM15, as the window does it, then over the present "
                        "ports above COM15 (which the window does not try): prints the first port that answers "
                        "(--all: every one). Exit 0 on a find, 4 on none.");
  const QCommandLineOption all(QStringLiteral("all"), QStringLiteral("Probe every port and print each that answers."));
  parser->addOption(all);
  parser->addOption(kPort);
  parser->addOption(kPortFilter);
  parser->addOption(kBaud);
  parser->addOption(kJson);
  parser->addOption(kTrace);
  parser.setExamples("  veltrane-flash scan\n"
                     "  veltrane-flash scan --all --json\n"
                     "  veltrane-flash scan --port COM3 --port socket://10.0.0.7:4001   (just these, in this order)");
  int code = 0;
  if (!parser.parse(args, code)) return code;
  if (!parser->positionalArguments().isEmpty()) return parser.usage("scan takes no arguments");
  const auto filters = portFilters(parser, code);
  if (!filters) return code;
  // --port: just the ports given, in the order given.
  std::vector<job::PortSpec> given;
  {
    std::set<std::string> seen;
    for (const QString& text : parser->values(kPort)) {
      std::string why;
      auto spec = job::parsePortSpec(bytesOf(text), why);
      if (!spec) return parser.usage(why);
      if (!seen.insert(spec->given).second) return parser.usage(spec->given + " given twice");
      given.push_back(*spec);
    }
  }
  if (!given.empty() && !filters->empty())
    return parser.usage("--port-filter picks among the scanned ports, not those of --port");
  const auto candidates = given.empty() ? filteredScanPorts(*filters, code) : std::optional(given);
  if (!candidates) return code;
  link::TraceFile traceFile;
  if (!openTrace(*parser, traceFile)) return job::kExitUsage;
  const bool json = parser->isSet(kJson);
  if (given.empty() && job::noSerialPorts()) {
    // Nothing to walk: said as `ports` says it, not as fifteen silent ports.
    if (!json) out("No Device Detected");
    err("scan: " + std::string(job::kNoPorts) + "; " + job::noPortsHint());
    return traceEnd(traceFile, job::kExitNoDevice);
  }

  auto found = [&](const job::Probe& p) {
    if (json)
      out(JsonObject().add("port", p.port.given).add("device", p.device).str());
    else
      out("Device Detected on " + p.port.given + " (" + p.device + ")");
  };
  std::vector<job::Probe> finds;
  bool interrupted = false;
  if (parser->isSet(all)) {
    job::Hooks hooks;
    hooks.stop = &stopRequested();
    if (traceFile.isOpen()) hooks.trace = &traceFile;
    for (const job::Probe& p : job::probeAll(*candidates, hooks)) {
      interrupted = interrupted || p.interrupted;
      if (p.answered) finds.push_back(p);
    }
  } else {
    const std::unique_ptr<link::Backend> backend = link::makePlatformBackend();
    link::SerialLink link(*backend);
    std::optional<link::LinkTrace> trace;
    if (traceFile.isOpen()) {
      trace.emplace(traceFile, link);
      link.setTrace(&*trace);
    }
    link.setStopFlag(&stopRequested());
    try {
      link::suppressed([&] { link.discardInput(); });
      // COM1 to COM15 as Auto Scan walks them, or the filtered candidates
      // and the present ports above COM15.
      const bool scanRangeOnly =
          given.empty() && filters->empty() && candidates->size() == job::scanPorts().size();
      const job::Probe p = scanRangeOnly ? job::findFirst(link) : job::findFirst(link, *candidates);
      if (p.answered) finds.push_back(p);
    } catch (const link::StopRequested&) {
      interrupted = true;
    }
    link.closePort();
    link.setTrace(nullptr);
  }
  for (const auto& p : finds) found(p);
  if (interrupted || stopRequested()) {
    err("scan interrupted");
    return job::kExitInterrupted;
  }
  if (finds.empty() && !json) {
    out("No Device Detected");
    err("scan: " + std::string(job::kNoAnswer) + "; " + job::noAnswerHint());
  }
  return traceEnd(traceFile, finds.empty() ? job::kExitNoDevice : job::kExitOk);
}

}  // namespace vt::cli
